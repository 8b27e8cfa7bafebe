// Glob translation: turns shell patterns ("sh:" paths, archive names) and fnmatch
// globs ("fm:" paths) into regular-expression texts for the PCRE2 engine, and owns
// the byte mapping under which raw (non-UTF-8) bytes take part in regex matching.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

// Regex matching runs in PCRE2's UTF mode. A byte that is not part of a valid
// UTF-8 sequence (a surrogate escape U+DC80..U+DCFF) is presented to the engine
// as the private-use code point REGEX_BYTE_BASE + byte (U+10FF80..U+10FFFF).
constexpr uint32_t REGEX_BYTE_BASE = 0x10FF00;

// The code point the regex engine sees for `cp` (surrogate escapes mapped, all else as is).
inline uint32_t regex_code_point(uint32_t cp) {
  return (cp >= 0xDC80 && cp <= 0xDCFF) ? cp - 0xDC00 + REGEX_BYTE_BASE : cp;
}

// The text as the regex engine sees it: `s` itself when it is valid UTF-8 (no copy),
// else `s` with each invalid byte replaced by its mapped code point, written into `buf`.
std::string_view regex_view(std::string_view s, std::string& buf);

// `s` as a regex that matches exactly the text `s` (every character literal).
std::string regex_escape(std::string_view s);

// Shell-pattern translation: "**/" is zero or more directory levels, "*" a run of
// non-"/" characters, "?" one non-"/" character, "[...]" a set (may match "/"),
// everything else literal. The result is followed by `match_end` and is meant to be
// applied anchored at the start of the text.
std::string translate(std::string_view pat, std::string_view match_end = "\\z");

// fnmatch glob translation, where no character is special to "/": "*" any run,
// "?" any one character, "[...]" a set. Anchored at both ends when applied at the start.
std::string fnmatch_translate(std::string_view pat);

}  // namespace zelk
