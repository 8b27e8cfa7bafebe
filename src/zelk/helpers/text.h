// Text as bytes: code-point iteration under the surrogate-escape model, where a
// byte that is not part of a well-formed UTF-8 sequence counts as one code point
// U+DC80..U+DCFF. Never validates on input; raw bytes always round-trip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Decodes one code point at `pos` and advances `pos`; pos < s.size() required.
uint32_t next_code_point(std::string_view s, size_t& pos);
// All code points of `s` (invalid bytes as U+DC80..U+DCFF).
std::vector<uint32_t> decode_code_points(std::string_view s);
// Inverse of decode_code_points: U+DC80..U+DCFF become raw bytes again.
std::string encode_code_points(const std::vector<uint32_t>& cps);
// Appends the UTF-8 form of `cp` (or the raw byte for U+DC80..U+DCFF).
void append_code_point(std::string& out, uint32_t cp);
// Number of code points.
size_t cp_length(std::string_view s);
// True when `s` is well-formed UTF-8 (no surrogate escapes needed).
bool is_valid_utf8(std::string_view s);
// Orders two texts by code point (surrogate escapes as U+DC80..U+DCFF): <0, 0, >0.
int compare_code_points(std::string_view a, std::string_view b);
inline bool is_surrogate_escape(uint32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

// Each byte that is not part of well-formed UTF-8 becomes "?"; valid text is unchanged.
std::string remove_surrogates(std::string_view s);
// The form in which text is shown to a user: invalid bytes as "?" (same as remove_surrogates).
inline std::string display_form(std::string_view s) { return remove_surrogates(s); }
// Byte offset of code point `n` (s.size() when `s` has fewer code points).
size_t cp_offset(std::string_view s, size_t n);
// The first `n` code points of `s` (all of it when shorter); never splits a character.
std::string_view cp_prefix(std::string_view s, size_t n);
// `count` code points starting at code point `start` (clipped to the text).
std::string_view cp_slice(std::string_view s, size_t start, size_t count = std::string_view::npos);
// Pads `s` to `width` code points with the code point `fill`; align is '<', '>' or '^'
// ('^' puts the odd extra fill on the right). Longer texts are returned unchanged.
std::string pad_text(std::string_view s, size_t width, char align, uint32_t fill = ' ');

// The blanks of the C locale, and those that str.strip() also drops (the separators 0x1c..0x1f).
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";
inline constexpr std::string_view kStrBlanks = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
// `s` without the bytes of `chars` at both ends, at the start, or at the end; views `s`.
std::string_view strip(std::string_view s, std::string_view chars = kAsciiBlanks);
std::string_view lstrip(std::string_view s, std::string_view chars = kAsciiBlanks);
std::string_view rstrip(std::string_view s, std::string_view chars = kAsciiBlanks);

}  // namespace zelk
