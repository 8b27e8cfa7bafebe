// Our JSON writer: `--json` documents (keys sorted at every level, indent 4) and
// one-line JSON (insertion order, ", " and ": "). Non-ASCII as lowercase \uXXXX
// (surrogate pairs above U+FFFF), invalid bytes as \udcXX, floats as repr.
#pragma once

#include <string>
#include <string_view>

#include "zelk/helpers/value.h"

namespace zelk {

// Values map as: None null, True/False true/false, integers exact (int64 and
// uint64), floats in repr form (NaN, Infinity, -Infinity for the non-finite),
// text as json_quote, lists as arrays, maps as objects. Bytes, or a map key that
// is not text, is a programming error (InternalError).

// Pretty document for --json: keys sorted by code point at every level, indent 4,
// "," at line ends and ": " after keys. No trailing newline.
std::string json_document(const Value& v);
// The same layout with the keys in insertion order (documents whose key order is fixed).
std::string json_document_ordered(const Value& v);
// One line for JSON lines and JSON records: insertion order, ", " and ": ". No trailing newline.
std::string json_line(const Value& v);
// A JSON string literal (with quotes) for raw-bytes text.
std::string json_quote(std::string_view s);

}  // namespace zelk
