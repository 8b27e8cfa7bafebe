// Our JSON writer: `--json` documents (keys sorted at every level, indent 4) and
// one-line JSON (insertion order, ", " and ": "). Non-ASCII as lowercase \uXXXX
// (surrogate pairs above U+FFFF), invalid bytes as \udcXX, floats as repr.
#pragma once

#include <string>
#include <string_view>

#include "zelk/helpers/value.h"

namespace zelk {

// Pretty document for --json. Map keys must be text. No trailing newline.
std::string json_document(const Value& v);
// One line for JSON lines and JSON records. No trailing newline.
std::string json_line(const Value& v);
// A JSON string literal (with quotes) for raw-bytes text.
std::string json_quote(std::string_view s);

}  // namespace zelk
