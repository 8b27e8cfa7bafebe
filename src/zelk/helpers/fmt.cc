/*
 * Turns Value objects into text for two template languages that share the number code at the top.
 * percent_format scans a %-template, fills a PercentSpec for each conversion and hands it to
 * percent_one with the value. BraceTemplate::parse splits a {}-template into pieces once; format
 * then walks them and sends plain values with a spec through format_value. That picks the integer,
 * float or text formatter by the value's kind, and the number forms meet in finish_number for
 * grouping and padding. Template faults raise InternalError on the % side and
 * std::invalid_argument on the {} side.
 */
#include "zelk/helpers/fmt.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"

namespace zelk {

namespace {

// ---------------------------------------------------------------------------
// Shared number pieces

std::string digits_of(uint64_t mag, int base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are reversed at the end: 26 in base 16 fills the buffer with
  // 'a', '1' and returns "1a". The longest result is 64 digits, for a full uint64_t in base 2. The
  // do loop runs at least once, which gives "0" for zero.
  char buf[72];
  size_t n = 0;
  do {
    buf[n++] = set[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
  } while (mag);
  std::string out(n, '0');
  for (size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return out;
}

// An integer as sign and magnitude, so that INT64_MIN and values above INT64_MAX both fit.
struct Integer {
  bool neg = false;
  uint64_t mag = 0;
};

bool to_integer(const Value& v, Integer& out) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      out = {false, v.as_bool() ? 1u : 0u};
      return true;
    case Value::Kind::Int: {
      int64_t i = v.as_int();
      out.neg = i < 0;
      // Negating as uint64_t wraps by definition, whereas -i would overflow for INT64_MIN. There
      // the cast gives 2^63, and 0 minus 2^63 is again 2^63, the right magnitude.
      out.mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return true;
    }
    case Value::Kind::UInt:
      out = {false, v.as_uint()};
      return true;
    default:
      return false;
  }
}

bool to_double(const Value& v, double& out) {
  Integer i;
  if (v.kind() == Value::Kind::Float) {
    out = v.as_float();
    return true;
  }
  if (!to_integer(v, i)) return false;
  out = i.neg ? -static_cast<double>(i.mag) : static_cast<double>(i.mag);
  return true;
}

// Marks a non-negative number only for '+' and ' '. A '-' from a format spec therefore acts like
// no sign at all.
std::string sign_text(bool neg, char sign) {
  if (neg) return "-";
  if (sign == '+') return "+";
  if (sign == ' ') return " ";
  return "";
}

// printf of one non-negative finite double with conversion f, e or E.
std::string printf_double(double x, char conv, int prec, bool alt) {
  char f[8] = "%";
  size_t k = 1;
  if (alt) f[k++] = '#';
  f[k++] = '.';
  f[k++] = '*';
  f[k++] = conv;
  f[k] = 0;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f, prec, x);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // snprintf returns the length the full text needs, so a text that did not fit is printed again
  // at that size. Large values with 'f' get here: 1e300 has 301 digits before the point. The extra
  // byte takes the terminating null and is cut off again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f, prec, x);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The magnitude of a non-negative finite double in the form of conversion
// f/F/e/E/g/G. The g forms are built from the e form, so that the rounding
// decides the layout (printf's "%#.2g" of 99.95 loses a digit).
std::string float_body(double x, char conv, int prec, bool alt) {
  bool upper = conv == 'E' || conv == 'F' || conv == 'G';
  char lower = static_cast<char>(conv | 0x20);
  std::string out;
  if (lower == 'f' || lower == 'e') {
    out = printf_double(x, lower, prec, alt);
  } else {
    int p = prec == 0 ? 1 : prec;
    // The exponent is read after rounding. 99.95 with precision 2 prints as "1.0e+02" here; the
    // exponent 2 is not below p, so the exponent form is kept and trimmed to "1e+02".
    std::string e = printf_double(x, 'e', p - 1, alt);
    size_t epos = e.find('e');
    int exp = std::atoi(e.data() + epos + 1);
    if (exp < -4 || exp >= p) {
      out = e;
      if (!alt) {
        size_t end = epos;
        if (e.find('.') < epos) {
          while (e[end - 1] == '0') --end;
          if (e[end - 1] == '.') --end;
        }
        out = e.substr(0, end) + e.substr(epos);
      }
    } else {
      // Precision counts significant digits, hence p - 1 - exp decimals: 0.00012 with p 6 has
      // exponent -4, is printed with 9 decimals and trimmed to "0.00012". The test for a point
      // protects whole numbers, as "100" with p 3 would otherwise shrink to "1".
      out = printf_double(x, 'f', p - 1 - exp, alt);
      if (!alt && out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
      }
    }
  }
  if (upper)
    for (char& c : out)
      if (c == 'e') c = 'E';
  return out;
}

// ---------------------------------------------------------------------------
// %-templates

struct PercentSpec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int prec = -1;
  char conv = 0;
};

[[noreturn]] void bad_percent(std::string_view tmpl, const std::string& what) {
  throw InternalError("bad %-template " + repr_text(tmpl) + ": " + what);
}

// Pads a formatted number: spaces on the left or right, or zeros after the
// sign and prefix (`lead` bytes) with the 0 flag.
std::string pad_number(const PercentSpec& ps, std::string body, size_t lead) {
  // Sizes in bytes are enough because number text is ASCII. "%06d" of -42 has the body "-42" and
  // lead 1, so three zeros go in after the sign: "-00042".
  if (ps.width < 0 || body.size() >= static_cast<size_t>(ps.width)) return body;
  size_t n = static_cast<size_t>(ps.width) - body.size();
  if (ps.left) return body + std::string(n, ' ');
  if (ps.zero) return body.insert(lead, n, '0');
  return std::string(n, ' ') + body;
}

std::string percent_one(std::string_view tmpl, const PercentSpec& ps, const Value& v) {
  char c = ps.conv;
  if (c == 's' || c == 'r' || c == 'a' || c == 'c') {
    std::string text;
    if (c == 's') {
      text = str(v);
    } else if (c == 'r') {
      text = repr(v);
    } else if (c == 'a') {
      text = ascii(v);
    } else {
      Integer i;
      // Takes a text of exactly one code point or an integer from 0 to 0x10FFFF. The range test
      // must come before the cast to 32 bits, which would cut a larger value down to some other
      // character.
      if (v.is_str() && cp_length(v.as_str()) == 1) {
        text = v.as_str();
      } else if (to_integer(v, i) && !i.neg && i.mag <= 0x10FFFF) {
        append_code_point(text, static_cast<uint32_t>(i.mag));
      } else {
        bad_percent(tmpl, "%c needs a character or a code point, got " + repr(v));
      }
    }
    if (ps.prec >= 0 && c != 'c') text = std::string(cp_prefix(text, static_cast<size_t>(ps.prec)));
    if (ps.width < 0) return text;
    return pad_text(text, static_cast<size_t>(ps.width), ps.left ? '<' : '>');
  }
  if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o') {
    Integer i;
    if (!to_integer(v, i)) {
      // %d truncates a float; the hexadecimal and octal forms take integers only.
      double d;
      if (v.kind() != Value::Kind::Float || c == 'x' || c == 'X' || c == 'o')
        bad_percent(tmpl, std::string("%") + c + " format: an integer is required, not " + type_name(v));
      d = std::trunc(v.as_float());
      if (!std::isfinite(d)) bad_percent(tmpl, "cannot convert float " + repr(v) + " to integer");
      // Tested on the truncated value: -0.5 becomes -0.0, which is not below zero, and so prints
      // as "0" rather than "-0".
      i.neg = d < 0;
    }
    int base = (c == 'x' || c == 'X') ? 16 : (c == 'o' ? 8 : 10);
    // A float is integral here; "%.0f" spells any such double exactly.
    std::string digits = v.kind() == Value::Kind::Float ? printf_double(std::fabs(std::trunc(v.as_float())), 'f', 0, false)
                                                        : digits_of(i.mag, base, c == 'X');
    if (ps.prec > 0 && digits.size() < static_cast<size_t>(ps.prec))
      digits.insert(0, static_cast<size_t>(ps.prec) - digits.size(), '0');
    std::string lead = sign_text(i.neg, ps.plus ? '+' : (ps.space ? ' ' : 0));
    if (ps.alt && base == 16) lead += c == 'X' ? "0X" : "0x";
    if (ps.alt && base == 8) lead += "0o";
    // lead covers both sign and prefix, so zeros go in behind them: "%#06x" of 255 gives "0x00ff".
    size_t n = lead.size();
    return pad_number(ps, lead + digits, n);
  }
  if (c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G') {
    double d;
    if (!to_double(v, d)) bad_percent(tmpl, std::string("%") + c + " format: a real number is required, not " + type_name(v));
    bool upper = c == 'F' || c == 'E' || c == 'G';
    if (!std::isfinite(d)) {
      std::string lead = sign_text(std::signbit(d) && !std::isnan(d), ps.plus ? '+' : (ps.space ? ' ' : 0));
      std::string body = std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
      size_t n = lead.size();
      return pad_number(ps, lead + body, n);
    }
    // signbit also sees the sign of -0.0, which d < 0 would miss. float_body then gets the
    // magnitude alone, since it needs a non-negative number.
    std::string lead = sign_text(std::signbit(d), ps.plus ? '+' : (ps.space ? ' ' : 0));
    size_t n = lead.size();
    return pad_number(ps, lead + float_body(std::fabs(d), c, ps.prec >= 0 ? ps.prec : 6, ps.alt), n);
  }
  bad_percent(tmpl, std::string("unsupported format character ") + repr_text(std::string(1, c)));
}

const Value* find_key(const Value::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

}  // namespace

std::string percent_format(std::string_view t, const std::vector<Value>& args) {
  // Nothing is parsed in this case, so "%%" keeps both signs as well.
  if (args.empty()) return std::string(t);
  // A lone map serves keyed fields but also stays an ordinary positional value, so a plain "%s"
  // prints the map itself.
  const Value::Map* mapping = args.size() == 1 && args[0].kind() == Value::Kind::Map ? &args[0].as_map() : nullptr;
  bool used_mapping = false;
  size_t next = 0;
  auto next_arg = [&]() -> const Value& {
    if (next >= args.size()) bad_percent(t, "not enough arguments");
    return args[next++];
  };
  std::string out;
  out.reserve(t.size() + 16 * args.size());
  size_t i = 0;
  while (i < t.size()) {
    size_t pct = t.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, pct - i));
    i = pct + 1;
    if (i >= t.size()) bad_percent(t, "incomplete format");
    if (t[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    const Value* keyed = nullptr;
    if (t[i] == '(') {
      if (!mapping) bad_percent(t, "format requires a mapping");
      // Parentheses nest within a key, so "%(a(b))s" looks up "a(b)". i ends one past the closing
      // parenthesis, hence the i - 1 below.
      int depth = 1;
      size_t start = ++i;
      while (i < t.size() && depth > 0) {
        if (t[i] == '(') ++depth;
        if (t[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) bad_percent(t, "incomplete format key");
      std::string_view key = t.substr(start, i - 1 - start);
      keyed = find_key(*mapping, key);
      if (!keyed) bad_percent(t, "no value for key " + repr_text(key));
      used_mapping = true;
    }
    PercentSpec ps;
    for (; i < t.size(); ++i) {
      char f = t[i];
      if (f == '-') ps.left = true;
      else if (f == '+') ps.plus = true;
      else if (f == ' ') ps.space = true;
      else if (f == '#') ps.alt = true;
      else if (f == '0') ps.zero = true;
      else break;
    }
    // Reads a width or precision from digits, or from the next argument for '*'. This happens
    // before the value is fetched, so "%*d" with 5 and 42 prints 42 in five columns. When neither
    // is there, dst keeps its value, which is how "%.f" gets precision 0. A keyed field has no
    // argument list to draw from, so '*' fails there.
    auto read_number = [&](int& dst) {
      if (i < t.size() && t[i] == '*') {
        Integer n;
        if (keyed || !to_integer(next_arg(), n)) bad_percent(t, "* wants an integer argument");
        // A negative * width means left-justified, as in C.
        if (n.neg) ps.left = true;
        dst = static_cast<int>(std::min<uint64_t>(n.mag, 100000));
        ++i;
        return;
      }
      if (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        dst = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
          dst = dst * 10 + (t[i] - '0');
          if (dst > 100000) bad_percent(t, "width or precision too big");
          ++i;
        }
      }
    };
    read_number(ps.width);
    if (i < t.size() && t[i] == '.') {
      ++i;
      ps.prec = 0;
      read_number(ps.prec);
    }
    while (i < t.size() && (t[i] == 'h' || t[i] == 'l' || t[i] == 'L')) ++i;
    if (i >= t.size()) bad_percent(t, "incomplete format");
    ps.conv = t[i++];
    if (ps.conv == '%') {
      out.push_back('%');
      continue;
    }
    if (ps.left) ps.zero = false;
    if (ps.plus) ps.space = false;
    out += percent_one(t, ps, keyed ? *keyed : next_arg());
  }
  // Surplus arguments are an error, except that a lone map may go unused or be used in part.
  if (!used_mapping && !mapping && next < args.size()) bad_percent(t, "not all arguments converted");
  return out;
}

// ---------------------------------------------------------------------------
// The format mini-language

FormatSpec parse_format_spec(std::string_view spec) {
  FormatSpec s;
  size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '=' || c == '^'; };
  if (!spec.empty()) {
    size_t after = 0;
    // The fill is looked for first and is a whole code point, so after may exceed 1. In "*^10" the
    // second character is an alignment, so '*' is the fill and parsing goes on at index 2. In
    // "<10" it is not, so '<' itself is the alignment.
    uint32_t first = next_code_point(spec, after);
    if (after < spec.size() && is_align(spec[after])) {
      s.fill = first;
      s.fill_given = true;
      s.align = spec[after];
      i = after + 1;
    } else if (is_align(spec[0])) {
      s.align = spec[0];
      i = 1;
    }
  }
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) s.sign = spec[i++];
  if (i < spec.size() && spec[i] == 'z') {
    s.z = true;
    ++i;
  }
  if (i < spec.size() && spec[i] == '#') {
    s.alt = true;
    ++i;
  }
  if (i < spec.size() && spec[i] == '0') {
    s.zero = true;
    ++i;
  }
  auto read_int = [&](size_t& dst) {
    size_t start = i;
    dst = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') {
      dst = dst * 10 + static_cast<size_t>(spec[i] - '0');
      if (dst > 1000000) throw std::invalid_argument("Too many decimal digits in format string");
      ++i;
    }
    return i > start;
  };
  s.has_width = read_int(s.width);
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) {
    s.grouping = spec[i++];
    if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) throw std::invalid_argument("Cannot specify both ',' and '_'.");
  }
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    size_t p;
    if (!read_int(p)) throw std::invalid_argument("Format specifier missing precision");
    s.precision = static_cast<int>(p);
  }
  // Only the type letter may be left by now. Parts in the wrong order end here too: ".2,f" leaves
  // ",f" because grouping must come before the precision.
  if (spec.size() - i > 1) throw std::invalid_argument("Invalid format specifier " + repr_text(spec));
  if (i < spec.size()) {
    s.type = spec[i];
    const std::string_view types = "sdxXobeEfFgGn%c";
    if (types.find(s.type) == std::string_view::npos)
      throw std::invalid_argument("Invalid format specifier " + repr_text(spec));
  }
  // ',' goes with decimal forms, whereas '_' is also allowed for x, X, o and b, which
  // format_integer groups by four.
  if (s.grouping && s.type) {
    bool ok = s.type != 'n' && s.type != 'c' && s.type != 's' &&
              (s.grouping == '_' || !(s.type == 'x' || s.type == 'X' || s.type == 'o' || s.type == 'b'));
    if (!ok)
      throw std::invalid_argument(std::string("Cannot specify '") + s.grouping + "' with '" + s.type + "'.");
  }
  return s;
}

namespace {

[[noreturn]] void bad_spec(const std::string& what) { throw std::invalid_argument(what); }

// Inserts `sep` every `every` digits from the right.
std::string group_digits(std::string_view digits, int every, char sep) {
  std::string out;
  size_t n = digits.size();
  out.reserve(n + n / static_cast<size_t>(every));
  for (size_t k = 0; k < n; ++k) {
    // n - k digits are still to come, so a separator goes in where that count is a multiple of
    // every: "1234567" by 3 gives "1,234,567". Testing k keeps a separator off the front.
    if (k && (n - k) % static_cast<size_t>(every) == 0) out.push_back(sep);
    out.push_back(digits[k]);
  }
  return out;
}

// Assembles sign, prefix, integer digits and the rest (fraction, exponent, "%")
// under the spec's grouping, fill, alignment and width.
std::string finish_number(const FormatSpec& s, const std::string& sign, const std::string& prefix,
                          std::string intdigits, const std::string& rest, int every) {
  uint32_t fill = s.fill;
  char align = s.align ? s.align : '>';
  // An explicit fill or alignment beats the 0 flag, each on its own: "<05" keeps '<' but still
  // fills with zeros, so 42 becomes "42000".
  if (s.zero && !s.fill_given) fill = '0';
  if (s.zero && !s.align) align = '=';
  std::string grouped = every ? group_digits(intdigits, every, s.grouping) : intdigits;
  size_t fixed = sign.size() + prefix.size() + rest.size();
  // With "010,d", 1234 grows zero by zero to "00,001,234", which is ten wide. A new zero can bring
  // a separator along and pass the width by one: "08,d" gives "0,001,234".
  if (every && fill == '0' && align == '=' && s.width > fixed + grouped.size()) {
    // Zero padding belongs to the number, so it is grouped as well.
    while (grouped.size() + fixed < s.width) {
      intdigits.insert(0, 1, '0');
      grouped = group_digits(intdigits, every, s.grouping);
    }
  }
  std::string body = grouped + rest;
  if (align == '=') {
    // fixed counts rest in bytes. This swaps that share for code points, because for type 'c' rest
    // is a character that may take several bytes.
    size_t len = fixed + cp_length(grouped) - rest.size() + cp_length(rest);
    if (len >= s.width) return sign + prefix + body;
    std::string f;
    append_code_point(f, fill);
    std::string out = sign + prefix;
    for (size_t k = len; k < s.width; ++k) out += f;
    return out + body;
  }
  return pad_text(sign + prefix + body, s.width, align, fill);
}

std::string format_text(std::string_view text, const FormatSpec& s) {
  if (s.type && s.type != 's') bad_spec(std::string("Unknown format code '") + s.type + "' for object of type 'str'");
  if (s.sign) bad_spec("Sign not allowed in string format specifier");
  if (s.z) bad_spec("Negative zero coercion (z) not allowed in string format specifier");
  if (s.alt) bad_spec("Alternate form (#) not allowed in string format specifier");
  if (s.align == '=') bad_spec("'=' alignment not allowed in string format specifier");
  if (s.grouping) bad_spec(std::string("Cannot specify '") + s.grouping + "' with 's'.");
  std::string_view t = s.precision >= 0 ? cp_prefix(text, static_cast<size_t>(s.precision)) : text;
  // For text the 0 flag changes only the fill, not the alignment: "05" turns "ab" into "ab000".
  uint32_t fill = (s.zero && !s.fill_given) ? '0' : s.fill;
  return pad_text(t, s.width, s.align ? s.align : '<', fill);
}

std::string format_float(double d, const FormatSpec& s) {
  char type = s.type;
  if (type && std::string_view("eEfFgGn%").find(type) == std::string_view::npos)
    bad_spec(std::string("Unknown format code '") + type + "' for object of type 'float'");
  if (type == 'n' && s.grouping) bad_spec(std::string("Cannot specify '") + s.grouping + "' with 'n'.");
  bool upper = type == 'E' || type == 'F' || type == 'G';
  bool neg = std::signbit(d) && !std::isnan(d);
  std::string mag;
  if (!std::isfinite(d)) {
    mag = std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    if (type == '%') mag += '%';
    return finish_number(s, sign_text(neg, s.sign), "", "", mag, 0);
  }
  double x = std::fabs(d);
  if (type == 0 && s.precision < 0) {
    mag = repr_float(x);
  } else if (type == 0) {
    // Like 'g', but with at least one digit after the point, and switching to
    // the exponent form one digit earlier.
    int p = s.precision == 0 ? 1 : s.precision;
    // With precision 3, 100.0 gives "1.00e+02". The digits shrink to "1", decpt is 3 (the digits
    // before the point), and 3 > 2 asks for the exponent form, where 'g' would still print "100".
    std::string e = printf_double(x, 'e', p - 1, s.alt);
    size_t epos = e.find('e');
    int exp = std::atoi(e.data() + epos + 1);
    std::string digits;
    for (size_t k = 0; k < epos; ++k)
      if (e[k] != '.') digits.push_back(e[k]);
    if (!s.alt)
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int decpt = exp + 1;
    mag = layout_float_digits(digits, decpt, decpt <= -4 || decpt > p - 1);
  } else if (type == '%') {
    x *= 100;
    mag = printf_double(x, 'f', s.precision >= 0 ? s.precision : 6, s.alt) + "%";
  } else {
    mag = float_body(x, type == 'n' ? 'g' : type, s.precision >= 0 ? s.precision : 6, s.alt);
  }
  // True when no nonzero digit stands before the exponent or percent sign. -0.001 with "z.2f" has
  // mag "0.00", both searches give npos, and the sign goes; -0.05 has "0.05" and keeps it.
  if (neg && s.z && mag.find_first_of("123456789") >= mag.find_first_of("eE%") ) {
    // Negative zero after rounding: shown without the sign.
    neg = false;
  }
  // Only the integer digits may be grouped, so mag is split at the first character that is no
  // digit: "1234567.5" yields "1234567" and ".5".
  size_t intlen = mag.find_first_not_of("0123456789");
  if (intlen == std::string::npos) intlen = mag.size();
  return finish_number(s, sign_text(neg, s.sign), "", mag.substr(0, intlen), mag.substr(intlen),
                       s.grouping ? 3 : 0);
}

std::string format_integer(const Integer& i, const FormatSpec& s) {
  char type = s.type;
  // Float types leave before the precision test below, so 3 with ".2f" gives "3.00" while ".2d"
  // throws. Integers beyond 2^53 may be rounded by the conversion to double.
  if (std::string_view("eEfFgG%").find(type) != std::string_view::npos && type) {
    double d = i.neg ? -static_cast<double>(i.mag) : static_cast<double>(i.mag);
    return format_float(d, s);
  }
  if (type == 's') bad_spec("Unknown format code 's' for object of type 'int'");
  if (s.precision >= 0) bad_spec("Precision not allowed in integer format specifier");
  if (s.z) bad_spec("Negative zero coercion (z) not allowed in integer format specifier");
  if (type == 'c') {
    if (s.sign) bad_spec("Sign not allowed with integer format specifier 'c'");
    if (s.alt) bad_spec("Alternate form (#) not allowed with integer format specifier 'c'");
    if (i.neg || i.mag > 0x10FFFF) bad_spec("%c arg not in range(0x110000)");
    std::string ch;
    append_code_point(ch, static_cast<uint32_t>(i.mag));
    return finish_number(s, "", "", "", ch, 0);
  }
  int base = 10;
  std::string prefix;
  if (type == 'x' || type == 'X') {
    base = 16;
    prefix = type == 'x' ? "0x" : "0X";
  } else if (type == 'o') {
    base = 8;
    prefix = "0o";
  } else if (type == 'b') {
    base = 2;
    prefix = "0b";
  }
  if (!s.alt) prefix.clear();
  int every = 0;
  // 0xdeadbeef with "_x" becomes "dead_beef", while decimal digits go in threes.
  if (s.grouping) every = (base == 10 || s.grouping == ',') ? 3 : 4;
  return finish_number(s, sign_text(i.neg, s.sign), prefix, digits_of(i.mag, base, type == 'X'), "", every);
}

}  // namespace

std::string format_value(const Value& v, const FormatSpec& s) {
  Integer i;
  if (v.kind() == Value::Kind::Float) return format_float(v.as_float(), s);
  // A bool counts as an integer here, so true with the spec "3" is formatted as the number 1.
  if (to_integer(v, i)) return format_integer(i, s);
  // Text, and values without a number form (None, lists, bytes), format as their text.
  if (v.is_str()) return format_text(v.as_str(), s);
  return format_text(str(v), s);
}

std::string format_value(const Value& v, std::string_view spec) {
  if (spec.empty()) return str(v);
  return format_value(v, parse_format_spec(spec));
}

// ---------------------------------------------------------------------------
// {}-templates

BraceTemplate BraceTemplate::parse(std::string_view t) {
  // cur collects literal text until a field completes it. Escaped braces join the same literal, so
  // "a{{b}}{x}" makes one piece: the literal "a{b}" and the field x.
  BraceTemplate bt;
  Piece cur;
  int auto_count = 0;
  bool any_auto = false, any_manual = false;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        cur.literal.push_back('}');
        i += 2;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    }
    if (c != '{') {
      size_t next = t.find_first_of("{}", i);
      if (next == std::string_view::npos) next = t.size();
      cur.literal.append(t.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      cur.literal.push_back('{');
      i += 2;
      continue;
    }
    size_t close = t.find_first_of("{}", i + 1);
    if (close == std::string_view::npos) throw std::invalid_argument("Single '{' encountered in format string");
    if (t[close] == '{') throw std::invalid_argument("Nested replacement fields are not supported");
    std::string_view field = t.substr(i + 1, close - i - 1);
    i = close + 1;
    // The first '!' or ':' ends the name, so a '!' after the colon belongs to the spec. "{0!r:>5}"
    // gives the name "0", the conversion 'r' and, once name_end has moved to the colon, the spec
    // ">5".
    size_t name_end = field.find_first_of("!:");
    cur.has_field = true;
    cur.name = std::string(field.substr(0, name_end));
    if (name_end != std::string_view::npos && field[name_end] == '!') {
      if (name_end + 1 >= field.size())
        throw std::invalid_argument("end of string while looking for conversion specifier");
      cur.conversion = field[name_end + 1];
      if (cur.conversion != 'r' && cur.conversion != 's' && cur.conversion != 'a')
        throw std::invalid_argument(std::string("Unknown conversion specifier ") + repr_text(std::string(1, cur.conversion)));
      name_end += 2;
      if (name_end < field.size() && field[name_end] != ':')
        throw std::invalid_argument("expected ':' after conversion specifier");
    }
    if (name_end != std::string_view::npos && name_end < field.size()) cur.spec = std::string(field.substr(name_end + 1));
    if (cur.name.empty()) {
      any_auto = true;
      cur.index = auto_count++;
    } else if (cur.name.find_first_not_of("0123456789") == std::string::npos) {
      any_manual = true;
      // Nine digits fit an int, while std::stoi would throw std::out_of_range for a number that
      // does not. INT32_MAX stands in for longer ones and fails later in format as an index out of
      // range.
      cur.index = cur.name.size() > 9 ? INT32_MAX : std::stoi(cur.name);
    }
    if (any_auto && any_manual)
      throw std::invalid_argument("cannot switch between automatic field numbering and manual field specification");
    // The spec is parsed now, but a bad one only fails when a plain value meets
    // it: a custom argument (a time) reads the spec in its own way.
    try {
      cur.parsed = parse_format_spec(cur.spec);
    } catch (const std::invalid_argument& e) {
      cur.spec_error = e.what();
    }
    // Moving does not reset members such as has_field and conversion, so a fresh Piece must
    // follow.
    bt.pieces_.push_back(std::move(cur));
    cur = Piece();
  }
  // Text after the last field becomes a piece without a field. An empty template gets one too, so
  // a parsed template has at least one piece.
  if (!cur.literal.empty() || bt.pieces_.empty()) bt.pieces_.push_back(std::move(cur));
  return bt;
}

// Numbered fields have an index of 0 or more and are left out. A name used twice is listed twice.
std::vector<std::string> BraceTemplate::field_names() const {
  std::vector<std::string> names;
  for (const auto& p : pieces_)
    if (p.has_field && p.index < 0) names.push_back(p.name);
  return names;
}

// Arguments that no field uses are ignored here, unlike surplus ones in percent_format.
std::string BraceTemplate::format(const std::vector<FormatArg>& args, const FormatKwargs& kwargs) const {
  std::string out;
  for (const auto& p : pieces_) {
    out += p.literal;
    if (!p.has_field) continue;
    const FormatArg* arg = nullptr;
    if (p.index >= 0) {
      if (static_cast<size_t>(p.index) >= args.size())
        throw std::invalid_argument("Replacement index " + std::to_string(p.index) + " out of range for positional args tuple");
      arg = &args[static_cast<size_t>(p.index)];
    } else {
      for (const auto& [k, a] : kwargs)
        if (k == p.name) {
          arg = &a;
          break;
        }
      if (!arg) throw std::invalid_argument("no value for the field " + repr_text(p.name));
    }
    // Comes before the spec_error test, so a time pattern that is no valid format spec still
    // reaches its formatter.
    if (arg->custom && !p.conversion) {
      out += arg->custom(p.spec);
      continue;
    }
    const Value* v = &arg->value;
    Value converted;
    // With a conversion, the object is first turned into text with an empty spec, and the
    // conversion then works on that text.
    if (arg->custom) {
      converted = Value(arg->custom(""));
      v = &converted;
    }
    if (p.conversion == 'r') {
      // v may already point at converted. That works because repr finishes its result before the
      // assignment replaces the old value.
      converted = Value(repr(*v));
      v = &converted;
    } else if (p.conversion == 's') {
      converted = Value(str(*v));
      v = &converted;
    } else if (p.conversion == 'a') {
      converted = Value(ascii(*v));
      v = &converted;
    }
    if (p.spec.empty()) {
      out += v->is_str() ? v->as_str() : str(*v);
      continue;
    }
    if (!p.spec_error.empty()) throw std::invalid_argument(p.spec_error);
    // After a conversion the value is text, so the spec must suit text: "{!r:>8}" works, while
    // "{!r:.2f}" throws.
    out += format_value(*v, p.parsed);
  }
  return out;
}

std::string brace_format(std::string_view tmpl, const std::vector<FormatArg>& args, const FormatKwargs& kwargs) {
  return BraceTemplate::parse(tmpl).format(args, kwargs);
}

}  // namespace zelk
