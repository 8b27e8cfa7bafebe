#include "zelk/helpers/shellpattern.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "zelk/helpers/text.h"

namespace zelk {

namespace {

bool is_ascii_alnum(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends one character as a regex literal, valid both inside and outside a
// character class. Only ASCII goes into the regex text; everything else (and
// every mapped raw byte) is written as \x{...}.
void append_literal(std::string& out, uint32_t cp) {
  cp = regex_code_point(cp);
  if (is_ascii_alnum(cp) || cp == '_' || cp == '/') {
    out.push_back(static_cast<char>(cp));
  } else if (cp > 0x20 && cp < 0x7F) {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  } else {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "\\x{%x}", static_cast<unsigned>(cp));
    out += tmp;
  }
}

// Appends the class range lo..hi of code points (surrogate escapes included) in
// the engine's view: the real characters of the range as they are, the raw bytes
// of the range at their mapped place.
void append_range(std::string& out, uint32_t lo, uint32_t hi) {
  auto piece = [&out](uint32_t a, uint32_t b) {
    append_literal(out, a);
    if (b != a) {
      out.push_back('-');
      append_literal(out, b);
    }
  };
  const uint32_t esc_lo = 0xDC80, esc_hi = 0xDCFF;
  if (lo <= std::min<uint32_t>(hi, 0xD7FF)) piece(lo, std::min<uint32_t>(hi, 0xD7FF));
  if (std::max(lo, esc_lo) <= std::min(hi, esc_hi)) piece(std::max(lo, esc_lo), std::min(hi, esc_hi));
  if (std::max<uint32_t>(lo, 0xE000) <= hi) piece(std::max<uint32_t>(lo, 0xE000), hi);
}

// Translates the set that starts at cps[i] == '['. Returns false when no closing
// "]" exists (the "[" is then literal); otherwise appends the set and moves `i`
// past the "]".
bool translate_set(const std::vector<uint32_t>& cps, size_t& i, std::string& out) {
  size_t n = cps.size();
  size_t j = i + 1;
  bool negate = false;
  if (j < n && cps[j] == '!') {
    negate = true;
    ++j;
  }
  size_t first = j;
  if (j < n && cps[j] == ']') ++j;  // a "]" right after "[" or "[!" is a member
  while (j < n && cps[j] != ']') ++j;
  if (j >= n) return false;
  // Members are cps[first, j): single characters and ranges a-b; an empty
  // range (a > b) matches nothing and is dropped.
  std::string items;
  for (size_t k = first; k < j;) {
    if (k + 2 < j && cps[k + 1] == '-') {
      if (cps[k] <= cps[k + 2]) append_range(items, cps[k], cps[k + 2]);
      k += 3;
    } else {
      append_literal(items, cps[k]);
      ++k;
    }
  }
  i = j + 1;
  if (items.empty()) {
    out += negate ? "(?s:.)" : "(?!)";
  } else {
    out += negate ? "[^" : "[";
    out += items;
    out.push_back(']');
  }
  return true;
}

}  // namespace

std::string_view regex_view(std::string_view s, std::string& buf) {
  size_t pos = 0;
  // Fast path: ASCII and valid UTF-8 pass through unchanged.
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t at = pos;
    if (is_surrogate_escape(next_code_point(s, pos))) {
      pos = at;
      break;
    }
  }
  if (pos >= s.size()) return s;
  buf.assign(s.data(), pos);
  while (pos < s.size()) append_code_point(buf, regex_code_point(next_code_point(s, pos)));
  return buf;
}

std::string regex_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  size_t pos = 0;
  while (pos < s.size()) append_literal(out, next_code_point(s, pos));
  return out;
}

namespace {

// The glob walk shared by both translations. In shell mode "*" and "?" stay
// within one component and "**/" spans levels; otherwise nothing is special to "/".
std::string translate_glob(std::string_view pat, bool shell) {
  const std::string_view run = shell ? "[^/]*" : ".*";
  std::vector<uint32_t> cps = decode_code_points(pat);
  std::string out;
  size_t n = cps.size();
  size_t i = 0;
  while (i < n) {
    uint32_t c = cps[i];
    if (c == '*') {
      if (shell && i + 2 < n && cps[i + 1] == '*' && cps[i + 2] == '/') {
        out += "(?:[^/]*/)*";
        i += 3;
      } else {
        // Adjacent runs are one run.
        if (!out.ends_with(run)) out += run;
        ++i;
      }
    } else if (c == '?') {
      out += shell ? "[^/]" : ".";
      ++i;
    } else if (c == '[' && translate_set(cps, i, out)) {
      // translate_set moved i past the set
    } else {
      append_literal(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string translate(std::string_view pat, std::string_view match_end) {
  return translate_glob(pat, true) + std::string(match_end);
}

std::string fnmatch_translate(std::string_view pat) {
  return "(?s:" + translate_glob(pat, false) + ")\\z";
}

}  // namespace zelk
