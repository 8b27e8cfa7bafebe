// repr: the printable diagnostic form of values (text in quotes with escapes,
// b'..' bytes, None, True/False, shortest round-trip floats, lists and maps).
#pragma once

#include <string>
#include <string_view>

#include "zelk/helpers/value.h"

namespace zelk {

std::string repr(const Value& v);
// The first `max_chars` characters of repr(v), built without the rest (a huge value costs
// only what is shown).
std::string repr_head(const Value& v, size_t max_chars);
// Text in quotes; invalid bytes as \udcXX.
std::string repr_text(std::string_view s);
std::string repr_bytes(std::string_view b);
// Shortest round-trip float form: 1.0, 1e-05, 1e+16, inf, nan.
std::string repr_float(double d);
// Lays out decimal digits d1d2d3.. (value 0.d1d2d3.. * 10^decpt) as repr does:
// fixed with ".0" for integral values, or scientific "d.ddde+XX" when `sci`.
std::string layout_float_digits(std::string_view digits, int decpt, bool sci);
// repr with every non-ASCII character escaped (\xhh, \uhhhh, \Uhhhhhhhh).
std::string ascii(const Value& v);
// The plain text form ("str"): text as it is, everything else as repr.
std::string str(const Value& v);
// True when the code point prints as itself in repr.
bool is_printable_cp(uint32_t cp);

}  // namespace zelk
