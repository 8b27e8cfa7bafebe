/*
 * Walks byte strings one code point at a time, and builds counting, slicing, padding, ordering and
 * the validity check on that walk. next_code_point does the decoding: where no well-formed
 * sequence starts, it returns 0xDC00 plus the byte and moves on by that one byte, so loops over it
 * always advance. append_code_point reverses the mapping, which is why decoding and encoding again
 * gives the same bytes. The strip functions work on single bytes instead.
 */
#include "zelk/helpers/text.h"

namespace zelk {

uint32_t next_code_point(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  uint32_t cp;
  uint32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // these fall to the escape branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++pos;
    return 0xDC00 + b0;
  }
  // A sequence cut off by the end of the text escapes its first byte only; E2 82 at the end gives
  // U+DCE2, and the next call gives U+DC82.
  if (pos + len > n) {
    ++pos;
    return 0xDC00 + b0;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = p[pos + i];
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xDC00 + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 AF adds up to 0x2F, below 0x800. Encoded surrogates
  // are refused as well, which leaves U+DC80..U+DCFF free to stand for raw bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xDC00 + b0;
  }
  pos += len;
  return cp;
}

std::vector<uint32_t> decode_code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(next_code_point(s, pos));
  return out;
}

void append_code_point(std::string& out, uint32_t cp) {
  // Has to come before the size tests, which would write these values as three bytes.
  if (is_surrogate_escape(cp)) {
    out.push_back(static_cast<char>(cp - 0xDC00));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_code_points(const std::vector<uint32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (uint32_t cp : cps) append_code_point(out, cp);
  return out;
}

size_t cp_length(std::string_view s) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80)
      ++pos;
    else
      next_code_point(s, pos);
    ++n;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (is_surrogate_escape(next_code_point(s, pos))) return false;
  }
  return true;
}

int compare_code_points(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Plain ASCII bytes compare as themselves; only decode beyond that.
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    uint32_t x = next_code_point(a, i), y = next_code_point(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  // One text is a prefix of the other here, and the longer one sorts later.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string remove_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    uint32_t cp = next_code_point(s, pos);
    if (is_surrogate_escape(cp))
      out.push_back('?');
    else
      out.append(s.substr(start, pos - start));
  }
  return out;
}

size_t cp_offset(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    if (static_cast<unsigned char>(s[pos]) < 0x80)
      ++pos;
    else
      next_code_point(s, pos);
  }
  return pos;
}

std::string_view cp_prefix(std::string_view s, size_t n) { return s.substr(0, cp_offset(s, n)); }

std::string_view cp_slice(std::string_view s, size_t start, size_t count) {
  // cp_offset never goes past s.size(), so substr cannot throw; a start beyond the text gives an
  // empty view.
  std::string_view rest = s.substr(cp_offset(s, start));
  return count == std::string_view::npos ? rest : cp_prefix(rest, count);
}

std::string pad_text(std::string_view s, size_t width, char align, uint32_t fill) {
  size_t len = cp_length(s);
  if (len >= width) return std::string(s);
  // The subtraction cannot wrap, as width is greater than len here. An align other than '>' or '^'
  // leaves `left` at 0 and puts all the fill after the text.
  size_t total = width - len, left = 0;
  if (align == '>')
    left = total;
  else if (align == '^')
    left = total / 2;
  std::string f;
  append_code_point(f, fill);
  std::string out;
  // The fill may take up to four bytes, so the size is counted in bytes of `f`.
  out.reserve(s.size() + total * f.size());
  for (size_t i = 0; i < left; ++i) out += f;
  out.append(s);
  for (size_t i = left; i < total; ++i) out += f;
  return out;
}

std::string_view lstrip(std::string_view s, std::string_view chars) {
  const size_t a = s.find_first_not_of(chars);
  return a == std::string_view::npos ? std::string_view() : s.substr(a);
}

std::string_view rstrip(std::string_view s, std::string_view chars) {
  const size_t b = s.find_last_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
}

std::string_view strip(std::string_view s, std::string_view chars) { return rstrip(lstrip(s, chars), chars); }

}  // namespace zelk
