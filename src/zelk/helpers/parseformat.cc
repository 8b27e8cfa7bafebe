/*
 * Turns option strings into checked values, and turns sizes, modes, names and raw bytes into text
 * for display or JSON. Number parsing is layered: file sizes go through parse_decimal, while
 * counts, intervals and chunker fields go through parse_int. These two report a refusal as an
 * empty optional, and their callers turn it into a ValueError or ArgumentTypeError that quotes the
 * input. Chunker parameters are split into fields, matched by algorithm name and field count, and
 * written back in a fixed order by to_value. No function keeps mutable state: the static tables
 * and validators are only read once built.
 */
#include "zelk/helpers/parseformat.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "zelk/constants.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/posix.h"

namespace zelk {

// --- encoding helpers -------------------------------------------------------

std::string bin_to_hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // The byte must be unsigned: as a negative char, 0xE9 would index before the table. Here it
  // gives digits 14 and 9, "e9".
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hex_to_bin(std::string_view hex) {
  // Empty text passes this test and yields an empty string, which callers can tell apart from the
  // refusal value.
  if (hex.size() % 2) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> safe_encode(const std::optional<std::string>& s) { return s; }

std::string base64_encode(std::string_view b) {
  // Every started group of three bytes takes four characters. The extra byte is for the NUL that
  // EVP_EncodeBlock writes after them; the resize below cuts it off again.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > size_t(INT_MAX)) return std::nullopt;
  // At most two "=" count as padding. A third one stays in the part checked below and is refused
  // there, as is a "=" in the middle.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock skips blanks at the ends of its input by itself, so the strict alphabet has to
  // be enforced before the call.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" returns n = 3 with pad = 2, which
  // leaves the single byte 'A'.
  if (n < 0 || size_t(n) < pad) return std::nullopt;
  out.resize(size_t(n) - pad);
  return out;
}

Value text_to_json(std::string_view key, std::string_view text) {
  Value::Map m;
  if (is_valid_utf8(text)) {
    m.emplace_back(Value(key), Value(text));
  } else {
    // This form is for reading and may differ from the input; the Base64 entry beside it carries
    // the exact bytes. The extra key appears only for text that is not valid UTF-8.
    m.emplace_back(Value(key), Value(remove_surrogates(text)));
    m.emplace_back(Value(std::string(key) + "_b64"), Value(base64_encode(text)));
  }
  return Value(std::move(m));
}

namespace {
// True when no character needs quoting; bytes outside ASCII do need it. An empty string also
// returns true, so join_cmd has to test for that case first.
bool shell_safe(std::string_view a) {
  for (unsigned char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("@%+=:,./-_").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string join_cmd(const std::vector<std::string>& args, bool rs) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    const std::string& a = args[i];
    // Without the quotes an empty argument would vanish from the command line and shift the ones
    // after it.
    if (a.empty()) {
      out += "''";
    } else if (shell_safe(a)) {
      out += a;
    } else {
      out.push_back('\'');
      // Nothing can be escaped inside single quotes, so a quote closes the string, adds itself in
      // double quotes and opens a new string: it's becomes 'it'"'"'s'.
      for (char c : a) {
        if (c == '\'')
          out += "'\"'\"'";
        else
          out.push_back(c);
      }
      out.push_back('\'');
    }
  }
  return rs ? remove_surrogates(out) : out;
}

std::string eval_escapes(std::string_view s) {
  std::string out;
  auto hexval = hex_digit_value;
  // Never returns normally. The code after each call relies on that, for example when it reads the
  // character behind a backslash.
  auto fail = [&](const char* why) -> void {
    throw ValueError(std::string("Invalid escape sequence in ") + repr_text(s) + ": " + why);
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) fail("\\ at end of string");
    char e = s[i + 1];
    // From here on i points behind the escape letter, so the numeric cases read their digits from
    // s[i].
    i += 2;
    switch (e) {
      case '\n': break;  // line continuation
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Eight hexadecimal digits fill 32 bits exactly, so v cannot overflow before the range
        // check.
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = i + k < s.size() ? hexval(s[i + k]) : -1;
          if (h < 0) fail(e == 'x' ? "truncated \\xXX escape" : e == 'u' ? "truncated \\uXXXX escape"
                                                                      : "truncated \\UXXXXXXXX escape");
          v = v * 16 + uint32_t(h);
        }
        i += n;
        if (v > 0x10FFFF) fail("illegal Unicode character");
        // The value is a code point, not a raw byte, for \x as well: \xe9 means U+00E9.
        append_code_point(out, v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = uint32_t(e - '0');
          // Takes up to two more octal digits and stops early at any other character. "\101" goes
          // 1, 8, 65 and gives 'A'; "\0" alone gives NUL.
          for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + uint32_t(s[i++] - '0');
          append_code_point(out, v);
        } else {
          // Unknown escapes stay as written.
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  return out;
}

// --- sizes ------------------------------------------------------------------

std::string format_file_size(double v, int precision, bool sign, bool iec) {
  static const char* dec_units[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
  static const char* iec_units[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
  const char** units = iec ? iec_units : dec_units;
  const double step = iec ? 1024.0 : 1000.0;
  const double scale = std::pow(10.0, precision);
  // Stays 0 until the first division, so plain bytes are shown without decimals.
  int prec = 0;
  int u = 0;
  for (; u < 8; ++u) {
    // Tests the value as it will be printed, not as it is. With precision 2, 999.999 rounds to
    // 1000.00 and so moves on to "1.00 kB" instead of showing "1000 B". The loop ends at u = 8,
    // the last unit, however large the value is.
    if (std::fabs(std::nearbyint(v * scale) / scale) < step) break;
    v /= step;
    prec = precision;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, sign && v > 0 ? "%+.*f %sB" : "%.*f %sB", prec, v, units[u]);
  return buf;
}

// The spec sees the finished text with its unit, so a width pads "1.50 kB" as a whole.
std::string FileSize::format(std::string_view spec) const { return format_value(Value(str()), spec); }

FormatArg FileSize::to_format_arg() const {
  // The formatter holds its own copy, so it stays valid after this object is gone.
  FileSize self = *this;
  return FormatArg::custom_formatter([self](std::string_view spec) { return self.format(spec); });
}

namespace {
bool is_py_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// A finite decimal number: [sign] digits [. digits] [e [sign] digits], blanks around allowed.
std::optional<double> parse_decimal(std::string_view s) {
  // The grammar is checked by hand because strtod alone would also accept "inf", "nan",
  // hexadecimal numbers and trailing text.
  s = strip(s, kStrBlanks);
  size_t i = 0;
  std::string clean;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') clean.push_back(s[i++]), ++digits;
  if (i < s.size() && s[i] == '.') {
    clean.push_back(s[i++]);
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') clean.push_back(s[i++]), ++digits;
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, "." and a lone sign do not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') clean.push_back(s[i++]), ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = std::strtod(clean.c_str(), nullptr);
  // An exponent too large for a double, as in "1e999", becomes infinity and is refused here.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}
}  // namespace

int64_t parse_file_size(std::string_view s) {
  if (s.empty()) throw ValueError("file size is empty");
  double factor = 1;
  std::string_view num = s;
  switch (s.back()) {
    case 'K': factor = 1e3; break;
    case 'M': factor = 1e6; break;
    case 'G': factor = 1e9; break;
    case 'T': factor = 1e12; break;
    case 'P': factor = 1e15; break;
    default: break;
  }
  // A bare "K" leaves an empty number, which parse_decimal refuses.
  if (factor != 1) num.remove_suffix(1);
  auto d = parse_decimal(num);
  if (!d) throw ValueError("invalid file size: " + repr_text(s));
  // The fraction is dropped after scaling, not before: "1.5K" is 1500, while "1.9" is 1.
  double r = std::trunc(*d * factor);
  // The limit lies just below INT64_MAX (about 9.22e18), so the cast is always defined. Negative
  // sizes pass.
  if (!(std::fabs(r) < 9.2e18)) throw ValueError("file size out of range: " + repr_text(s));
  return int64_t(r);
}

int64_t parse_storage_quota(std::string_view s) {
  int64_t v = parse_file_size(s);
  // The limit is parsed like user input, so it is 10,000,000 bytes, and exactly that much is
  // accepted.
  if (v < parse_file_size("10M"))
    throw ArgumentTypeError("quota is too small (" + std::string(s) + "). At least 10M are required.");
  return v;
}

// --- option value parsers ---------------------------------------------------

std::optional<int64_t> parse_int(std::string_view s) {
  s = strip(s, kStrBlanks);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  bool prev_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An underscore must follow a digit and must not end the text; otherwise it falls through to
    // the digit test and is refused. "1_000" is 1000, while "_1", "1__0" and "1_" fail.
    if (c == '_' && prev_digit && i + 1 < s.size()) {
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so v * 10 + digit never exceeds 2^63. That is one more than
    // INT64_MAX, which lets the smallest negative value through; the positive case is narrowed
    // after the loop.
    if (v > (uint64_t(INT64_MAX) + 1 - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;
  if (!neg && v > uint64_t(INT64_MAX)) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow for 2^63, which becomes INT64_MIN.
  return neg ? int64_t(0 - v) : int64_t(v);
}

int64_t positive_int_validator(std::string_view s) {
  auto v = parse_int(s);
  if (!v) throw ValueError("invalid int value: " + repr_text(s));
  if (*v <= 0) throw ArgumentTypeError("A positive integer is required: " + std::string(s));
  return *v;
}

int64_t interval(std::string_view s) {
  if (s.empty()) throw ValueError("interval string is empty");
  // The unit is the last character (a code point, not a byte).
  auto cps = decode_code_points(s);
  std::string unit;
  append_code_point(unit, cps.back());
  // Cuts as many bytes as the unit takes when encoded, so a multi-byte last character is quoted
  // whole in the error.
  std::string_view number = s.substr(0, s.size() - unit.size());
  static const std::vector<std::pair<std::string, int64_t>> mult = {
      {"H", 1}, {"d", 24}, {"w", 24 * 7}, {"m", 24 * 31}, {"y", 24 * 365}};
  auto it = std::find_if(mult.begin(), mult.end(), [&](auto& p) { return p.first == unit; });
  if (it == mult.end())
    throw ArgumentTypeError("Unexpected interval time unit \"" + unit +
                            "\": expected one of ['H', 'd', 'w', 'm', 'y']");
  auto n = parse_int(number);
  int64_t hours = -1;
  // Dividing the limit first keeps the product from overflowing. Text that is no integer, a number
  // below 1 and a too large one all leave -1 and share one message. "3m" gives 3 * 744 = 2232
  // hours.
  if (n && *n > 0 && *n <= INT64_MAX / it->second) hours = *n * it->second;
  if (hours <= 0)
    throw ArgumentTypeError("Unexpected interval number \"" + std::string(number) +
                            "\": expected an integer greater than 0");
  return hours;
}

Value ChunkerParams::to_value() const {
  // Field order is the format here, since the list carries no field names. Any algo other than
  // fail or fixed, even an empty one, takes the buzhash layout.
  Value::List l{Value(algo)};
  if (algo == CH_FAIL) {
    l.emplace_back(block_size);
    l.emplace_back(fail_map);
  } else if (algo == CH_FIXED) {
    l.emplace_back(block_size);
    l.emplace_back(header_size);
  } else {
    l.emplace_back(min_exp);
    l.emplace_back(max_exp);
    l.emplace_back(mask_bits);
    l.emplace_back(window_size);
  }
  return Value(std::move(l));
}

ChunkerParams::ChunkerParams(std::string_view text) { *this = parse_chunker_params(text); }

namespace {
ChunkerParams buzhash_params(const ChunkerParamsConst& c) {
  ChunkerParams p;
  p.algo = std::string(c.algo);
  p.min_exp = c.min_exp;
  p.max_exp = c.max_exp;
  p.mask_bits = c.mask_bits;
  p.window_size = c.window_size;
  return p;
}
}  // namespace

ChunkerParams default_chunker_params() { return buzhash_params(CHUNKER_PARAMS); }
ChunkerParams items_chunker_params() { return buzhash_params(ITEMS_CHUNKER_PARAMS); }

namespace {
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Yields one item more than there are separators, so the result is never empty and params[0]
  // below always exists. Empty fields are kept: "a,,b" gives three items.
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

int64_t chunker_int(const std::string& field) {
  auto v = parse_int(field);
  if (!v) throw ValueError("invalid literal for int() with base 10: " + repr_text(field));
  return *v;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}
}  // namespace

ChunkerParams parse_chunker_params(std::string_view text) {
  auto params = split(strip(text, kStrBlanks), ',');
  size_t count = params.size();
  std::string algo = ascii_lower(params[0]);
  ChunkerParams p;
  // A known name with the wrong number of fields does not stop here but falls through to the later
  // cases. "fixed,1,2,3" has four fields, so it is read as buzhash numbers and fails on "fixed".
  if (algo == CH_FAIL && count == 3) {
    p.algo = algo;
    p.block_size = chunker_int(params[1]);
    p.fail_map = params[2];
    return p;
  }
  if (algo == CH_FIXED && (count == 2 || count == 3)) {
    p.algo = algo;
    p.block_size = chunker_int(params[1]);
    p.header_size = count == 3 ? chunker_int(params[2]) : 0;
    if (p.block_size < 64) throw ValueError("block_size must not be less than 64 Bytes");
    if (p.block_size > MAX_DATA_SIZE || p.header_size > MAX_DATA_SIZE)
      throw ValueError("block_size and header_size must not exceed MAX_DATA_SIZE [" +
                       std::to_string(MAX_DATA_SIZE) + "]");
    // A negative header would make the chunker read backwards.
    if (p.header_size < 0) throw ValueError("header_size must not be negative");
    return p;
  }
  if (algo == "default" && count == 1) return default_chunker_params();
  // The name may be left out, so the fields are counted from the end: "10,23,16,4095" and
  // "buzhash,10,23,16,4095" give the same result.
  if ((algo == CH_BUZHASH && count == 5) || count == 4) {
    p.algo = std::string(CH_BUZHASH);
    p.min_exp = chunker_int(params[count - 4]);
    p.max_exp = chunker_int(params[count - 3]);
    p.mask_bits = chunker_int(params[count - 2]);
    p.window_size = chunker_int(params[count - 1]);
    // This order together with the two bounds below keeps all three exponents within 6 to 23.
    if (!(p.min_exp <= p.mask_bits && p.mask_bits <= p.max_exp))
      throw ValueError("required: chunk_min <= chunk_mask <= chunk_max");
    if (p.min_exp < 6) throw ValueError("min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)");
    if (p.max_exp > 23)
      throw ValueError("max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)");
    // The rolling hash needs a window of at least one byte.
    if (p.window_size < 1) throw ValueError("window_size must not be less than 1");
    return p;
  }
  throw ValueError("invalid chunker params");
}

std::string FilesCacheMode(std::string_view s) {
  static const std::vector<std::pair<std::string, char>> entries = {
      {"ctime", 'c'}, {"disabled", 'd'}, {"inode", 'i'}, {"mtime", 'm'}, {"rechunk", 'r'}, {"size", 's'}};
  static const std::vector<std::string> valid = {"cis", "ims", "cs", "ms", "cr", "mr", "d", "s"};
  // The set sorts the letters and drops duplicates, so the order typed does not matter:
  // "mtime,size,inode" becomes "ims".
  std::set<char> letters;
  for (const auto& e : split(strip(s, kStrBlanks), ',')) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& p) { return p.first == e; });
    if (it == entries.end())
      throw ValueError("cache mode must be a comma-separated list of: ctime,disabled,inode,mtime,rechunk,size");
    letters.insert(it->second);
  }
  std::string mode(letters.begin(), letters.end());
  // Refuses known words in an unsupported combination, such as "disabled" with "size", which gives
  // "ds".
  if (std::find(valid.begin(), valid.end(), mode) == valid.end())
    throw ValueError("cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s");
  return mode;
}

std::string SortBySpec(std::string_view s) {
  const auto& keys = AI_HUMAN_SORT_KEYS();
  // Keys are checked under their long names, before the replacement below. An empty spec is
  // checked as one empty key.
  for (const auto& token : split(s, ','))
    if (std::find(keys.begin(), keys.end(), token) == keys.end())
      throw ValueError("Invalid sort key: " + token);
  std::string out;
  std::string_view rest = s;
  // Each round copies the text before the match and skips its 9 characters, so "timestamp" becomes
  // "ts" and everything else stays as it was.
  for (size_t p; (p = rest.find("timestamp")) != std::string_view::npos; rest.remove_prefix(p + 9)) {
    out.append(rest.substr(0, p));
    out += "ts";
  }
  out.append(rest);
  return out;
}

std::string relative_time_marker_validator(std::string_view s) {
  // The minimum of two characters guarantees a digit before the unit; the loop then checks
  // everything but the last character.
  bool ok = s.size() >= 2 && (s.back() == 'd' || s.back() == 'm');
  for (size_t i = 0; ok && i + 1 < s.size(); ++i) ok = s[i] >= '0' && s[i] <= '9';
  if (!ok) throw ArgumentTypeError("Invalid relative time marker used: " + std::string(s));
  return std::string(s);
}

std::string TextValidator::operator()(std::string_view text) const {
  auto fail = [&](const std::string& reason) {
    throw ArgumentTypeError("Invalid " + name + ": \"" + std::string(text) + "\" " + reason);
  };
  // Lengths are counted in code points, so the limits do not depend on how many bytes a character
  // takes. The checks run in order and the first one that fails sets the reason.
  auto cps = decode_code_points(text);
  if (cps.size() < min_length) fail("[length < " + std::to_string(min_length) + "]");
  if (cps.size() > max_length) fail("[length > " + std::to_string(max_length) + "]");
  auto ctrl = decode_code_points(invalid_ctrl_chars);
  auto bad = decode_code_points(invalid_chars);
  auto has_any = [&](const std::vector<uint32_t>& set) {
    return std::any_of(cps.begin(), cps.end(),
                       [&](uint32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); });
  };
  if (!ctrl.empty() && has_any(ctrl)) fail("[invalid control chars detected]");
  if (!bad.empty() && has_any(bad)) fail("[invalid chars detected matching \"" + invalid_chars + "\"]");
  // Only the space character at either end counts; a tab there is a matter for the control
  // character set.
  if (no_blanks && !text.empty() && (text.front() == ' ' || text.back() == ' '))
    fail("[leading or trailing blanks detected]");
  if (!is_valid_utf8(text)) fail("[contains non-unicode characters]");
  return std::string(text);
}

TextValidator text_validator(std::string name, size_t max_length, size_t min_length, std::string invalid_ctrl_chars,
                             std::string invalid_chars, bool no_blanks) {
  return TextValidator{std::move(name), max_length, min_length, std::move(invalid_ctrl_chars),
                       std::move(invalid_chars), no_blanks};
}

const TextValidator& comment_validator() {
  static const TextValidator v = text_validator("comment", 10000);
  return v;
}

const TextValidator& archivename_validator() {
  static const TextValidator v = [] {
    // Starts at 0, so NUL is in the set; std::string keeps it because it is appended as a
    // character.
    std::string ctrl;
    for (int c = 0; c < 0x20; ++c) ctrl.push_back(char(c));
    // 260 (path limit) - 12 (an 8.3 file name) - 48 (margin).
    return text_validator("archive name", 200, 1, ctrl, "/\\\"<|>?*", true);
  }();
  return v;
}

// --- display helpers --------------------------------------------------------

std::string format_archive(std::string_view name, const DateTime& ts, std::string_view id) {
  return pad_text(name, 36, '<', ' ') + " " + format_time(ts) + " [" + bin_to_hex(id) + "]";
}

// "s" stands for a symlink here, while mode_text uses it for a socket. Sockets end up as "?".
std::string file_status(mode_t mode) {
  if (S_ISREG(mode)) return "A";
  if (S_ISDIR(mode)) return "d";
  if (S_ISBLK(mode)) return "b";
  if (S_ISCHR(mode)) return "c";
  if (S_ISLNK(mode)) return "s";
  if (S_ISFIFO(mode)) return "f";
  return "?";
}

std::string mode_text(int64_t mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFBLK: s[0] = 'b'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 's'; break;
    case S_IFREG: break;
    default: s[0] = '?'; break;
  }
  const char* rwx = "rwxrwxrwx";
  // Walks the nine permission bits from owner read (0400) down to others' execute (1): 0644 gives
  // "rw-r--r--".
  for (size_t i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) s[1 + i] = rwx[i];
  // Must run after the loop above, because the letter depends on whether the execute bit was set
  // there. Mode 02755 shows "s" for the group; 04644 shows "S" for the owner.
  auto special = [&](size_t pos, int64_t bit, char on_x, char off_x) {
    if (mode & bit) s[pos] = s[pos] == 'x' ? on_x : off_x;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return s;
}

std::string swidth_slice(std::string_view s, int64_t width) {
  auto cps = decode_code_points(s);
  bool reverse = width < 0;
  int64_t max = reverse ? -width : width;
  int64_t cur = 0;
  size_t n = 0;
  for (size_t k = 0; k < cps.size(); ++k) {
    std::string one;
    append_code_point(one, cps[reverse ? cps.size() - 1 - k : k]);
    cur += platform::swidth(one);
    // A character is taken whole or not at all, so a two-cell one at the edge can leave the result
    // a cell short of the limit.
    if (cur > max) break;
    ++n;
  }
  // Counting ran backwards for a suffix, but the slice keeps the text order: "abcd" with width -2
  // gives "cd".
  std::vector<uint32_t> part = reverse ? std::vector<uint32_t>(cps.end() - long(n), cps.end())
                                       : std::vector<uint32_t>(cps.begin(), cps.begin() + long(n));
  return encode_code_points(part);
}

std::string ellipsis_truncate(std::string_view s, int64_t space) {
  const int64_t ell = 3;
  // Too narrow for text on both sides, so the text is ignored: space 5 gives the dots and two
  // blanks. Below 3 the result is still three cells wide.
  if (space < 8) return "..." + std::string(size_t(std::max<int64_t>(0, space - ell)), ' ');
  int64_t w = platform::swidth(s);
  // A text is shown whole only with at least three cells to spare. In 20 cells a width of 17 is
  // padded, while 18 is cut to 7 + 3 + 10.
  if (space < w + ell) {
    // floor(space/2) - 3 cells in front, ceil(space/2) cells at the end.
    return swidth_slice(s, space / 2 - ell) + "..." + swidth_slice(s, -((space + 1) / 2));
  }
  return std::string(s) + std::string(size_t(space - w), ' ');
}

std::vector<std::string> parse_stringified_list(std::string_view s) {
  std::vector<std::string> out;
  auto is_blank = [](char c) { return is_py_space(c); };
  // Blanks at the very start and end of the whole text are kept, as no comma is next to them: " a
  // , b " gives " a" and "b ".
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    std::string_view item = s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    // Blanks next to a comma belong to the separator.
    if (start > 0)
      while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
    if (p != std::string_view::npos)
      while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    // Tested after trimming, so an item of blanks between two commas is dropped too.
    if (!item.empty()) out.emplace_back(item);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

namespace {
std::string_view strip_side(std::string_view s, const Strip& how, bool left) {
  if (how.kind == Strip::None) return s;
  auto drop = [&](char c) {
    return how.kind == Strip::Whitespace ? is_py_space(c) : how.chars.find(c) != std::string::npos;
  };
  if (left)
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  else
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<std::string> clean_lines(const std::vector<std::string>& lines, Strip lstrip, Strip rstrip,
                                     bool remove_empty, bool remove_comments) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Stripping comes first, so the tests below see the stripped line: an indented "#" line counts
    // as a comment only when lstrip removes the indentation. The view points into the input line
    // and is copied when kept.
    std::string_view l = strip_side(strip_side(line, lstrip, true), rstrip, false);
    if (remove_empty && l.empty()) continue;
    if (remove_comments && !l.empty() && l.front() == '#') continue;
    out.emplace_back(l);
  }
  return out;
}

}  // namespace zelk
