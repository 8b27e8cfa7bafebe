/*
 * Turns a Value into printable text by appending to one output string: repr_into switches on the
 * kind, recurses through lists and maps, and hands text, bytes and floats to their own formatters.
 * A byte limit travels along that recursion, so repr_head can stop early and then trim to a
 * character count, while repr takes the same path without a limit. The ascii and str forms are
 * built on top of repr.
 */
#include "zelk/helpers/repr.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zelk/helpers/text.h"

namespace zelk {

// The plain space is the one separator that prints as itself. Other separators, controls, format
// characters and unassigned code points are escaped, so U+00A0 shows as \xa0.
bool is_printable_cp(uint32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  if (is_surrogate_escape(cp)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Double quotes are chosen only for text that holds a single quote and no double quote. With both
// present the single quote wins, and the callers escape it in the body.
static char pick_quote(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  return (has_single && !has_double) ? '"' : '\'';
}

static void append_hex(std::string& out, const char* prefix, uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

// \xhh, \uhhhh or \Uhhhhhhhh, whichever is shortest for the code point.
static void append_cp_escape(std::string& out, uint32_t cp) {
  if (cp < 0x100)
    append_hex(out, "\\x", cp, 2);
  else if (cp < 0x10000)
    append_hex(out, "\\u", cp, 4);
  else
    append_hex(out, "\\U", cp, 8);
}

namespace {
constexpr size_t kNoLimit = static_cast<size_t>(-1);

// The repr forms appended to `out`; each stops soon after `out` holds `limit` bytes.
void repr_text_into(std::string& out, std::string_view s, size_t limit) {
  char q = pick_quote(s);
  out.push_back(q);
  size_t pos = 0;
  while (pos < s.size()) {
    // Tested between characters, so an escape is never cut in half. The early return leaves out
    // the closing quote, and `out` may end a few bytes past the limit.
    if (out.size() >= limit) return;
    uint32_t cp = next_code_point(s, pos);
    if (cp == static_cast<uint32_t>(q) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable_cp(cp)) {
      append_code_point(out, cp);
    } else {
      append_cp_escape(out, cp);
    }
  }
  out.push_back(q);
}

void repr_bytes_into(std::string& out, std::string_view b, size_t limit) {
  char q = pick_quote(b);
  out += "b";
  out.push_back(q);
  for (unsigned char c : b) {
    if (out.size() >= limit) return;
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      append_hex(out, "\\x", c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(q);
}
}  // namespace

std::string repr_text(std::string_view s) {
  std::string out;
  repr_text_into(out, s, kNoLimit);
  return out;
}

std::string repr_bytes(std::string_view b) {
  std::string out;
  repr_bytes_into(out, b, kNoLimit);
  return out;
}

std::string layout_float_digits(std::string_view digits, int decpt, bool sci) {
  std::string out;
  if (!sci) {
    // The point falls before, after or inside the digits. With digits 1234, decpt -1 gives
    // 0.01234, 6 gives 123400.0 and 2 gives 12.34.
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out += ".";
      out += digits.substr(static_cast<size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += ".";
    out += digits.substr(1);
  }
  // Scientific form has one digit before the point where decpt assumes none, hence the minus one:
  // digits 15 with decpt -6 give 1.5e-07. The exponent is padded to two digits but may take three.
  int exp = decpt - 1;
  char eb[16];
  std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  out += eb;
  return out;
}

std::string repr_float(double d) {
  // NaN and infinity leave first, because to_chars writes them without the 'e' that the parsing
  // below searches for.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out the way the repr rule wants: fixed
  // notation for exponents -4..15, else d.ddde+XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t epos = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is skipped along with the 'e'; a minus sign is
  // kept for it to parse.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // 0.0001 has exponent -4 and so decpt -3, still fixed; 1e16 has decpt 17 and turns scientific.
  int decpt = exp + 1;
  // signbit rather than d < 0, so that negative zero keeps its sign.
  std::string out = std::signbit(d) ? "-" : "";
  return out + layout_float_digits(digits, decpt, !(decpt > -4 && decpt <= 16));
}

namespace {
// `limit` counts the bytes of the whole of `out`, not of this value, so nested calls pass it on
// unchanged. After a nested call stops early, an enclosing level may still add a separator or a
// closing bracket; that lands past the limit, where repr_head cuts it off.
void repr_into(std::string& out, const Value& v, size_t limit) {
  switch (v.kind()) {
    case Value::Kind::None:
      out += "None";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::UInt:
      out += std::to_string(v.as_uint());
      return;
    case Value::Kind::Float:
      out += repr_float(v.as_float());
      return;
    case Value::Kind::Str:
      repr_text_into(out, v.as_str(), limit);
      return;
    case Value::Kind::Bytes:
      repr_bytes_into(out, v.as_bytes().data, limit);
      return;
    case Value::Kind::List: {
      out += "[";
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        repr_into(out, e, limit);
      }
      out += "]";
      return;
    }
    case Value::Kind::Map: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        repr_into(out, k, limit);
        out += ": ";
        repr_into(out, e, limit);
      }
      out += "}";
      return;
    }
  }
}
}  // namespace

std::string repr(const Value& v) {
  std::string out;
  repr_into(out, v, kNoLimit);
  return out;
}

// For max_chars 4 the limit is 20 bytes. A count so large that the multiplication would overflow
// falls back to no limit.
std::string repr_head(const Value& v, size_t max_chars) {
  std::string out;
  // A code point takes at most 4 bytes: that many bytes hold the characters wanted.
  repr_into(out, v, max_chars > kNoLimit / 4 - 1 ? kNoLimit : 4 * max_chars + 4);
  size_t pos = 0;
  // Counts whole code points, so the cut cannot split a multi-byte character.
  for (size_t n = 0; pos < out.size() && n < max_chars; ++n) next_code_point(out, pos);
  out.resize(pos);
  return out;
}

std::string ascii(const Value& v) {
  std::string r = repr(v), out;
  out.reserve(r.size());
  size_t pos = 0;
  while (pos < r.size()) {
    uint32_t cp = next_code_point(r, pos);
    if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else
      append_cp_escape(out, cp);
  }
  return out;
}

std::string str(const Value& v) {
  // Only top-level text goes out raw; text inside a list or map keeps its quotes and escapes.
  if (v.is_str()) return v.as_str();
  return repr(v);
}

}  // namespace zelk
