/*
 * Turns a version text into an integer tuple and back. parse_version reads three dotted numbers
 * through take_number, which moves a shared position forward, then looks for a prerelease mark and
 * closes the tuple with a negative code. format_version walks the tuple and takes the first
 * negative element as the end of the dotted part.
 */
#include "zelk/version.h"

#include <cctype>

#include "zelk/constants.h"

namespace zelk {

namespace {
// Digits at `pos`; false when there are none (or too many to be a version number).
bool take_number(std::string_view t, size_t& pos, int64_t& out) {
  size_t start = pos;
  out = 0;
  while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
    // A 19th digit makes the scan fail: 18 digits stay below 10^18, so `out` cannot overflow
    // int64_t.
    if (pos - start >= 18) return false;
    out = out * 10 + (t[pos] - '0');
    ++pos;
  }
  return pos > start;
}
}  // namespace

VersionTuple parse_version(std::string_view text) {
  VersionTuple v;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    int64_t n = 0;
    if (!take_number(text, pos, n)) throw InvalidVersion(std::string(text));
    v.push_back(n);
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') throw InvalidVersion(std::string(text));
      ++pos;
    }
  }
  // An optional prerelease mark counts only together with its number.
  struct Mark {
    std::string_view text;
    int64_t code;
  };
  for (Mark m : {Mark{"rc", -2}, Mark{"a", -4}, Mark{"b", -3}}) {
    if (text.substr(pos, m.text.size()) != m.text) continue;
    // The number is scanned with a copy, so `pos` still marks the end of the patch number when the
    // next mark is tried.
    size_t p = pos + m.text.size();
    int64_t n = 0;
    if (take_number(text, p, n)) {
      v.push_back(m.code);
      v.push_back(n);
      return v;
    }
  }
  v.push_back(-1);
  return v;
}

std::string format_version(const VersionTuple& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    int64_t e = v[i];
    if (e >= 0) {
      if (!out.empty()) out += '.';
      out += std::to_string(e);
      continue;
    }
    if (e == -1) break;
    const char* mark = e == -2 ? "rc" : e == -3 ? "b" : e == -4 ? "a" : nullptr;
    if (mark == nullptr) break;
    out += mark;
    // {2, 0, 0, -3, 5} has given "2.0.0" and "b" by now; the 5 completes "2.0.0b5".
    if (i + 1 < v.size()) out += std::to_string(v[i + 1]);
    break;
  }
  return out;
}

const VersionTuple& program_version() {
  static const VersionTuple v = parse_version(VERSION);
  return v;
}

}  // namespace zelk
