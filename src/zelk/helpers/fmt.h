// The two text formatters: %-templates ("%s %d %i %x %r %%", "%5.1f", flags and
// widths) and {}-templates with the full format mini-language (widths count code points).
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk {

// Fills a %-template: %s %r %a %c %d %i %u %x %X %o %e %f %g (and upper-case forms),
// %%, flags "-+ #0", widths and precisions (text widths count code points), and
// %(key)s when the only argument is a map. With no arguments the template is
// returned as it is (so "100%" logs fine). Throws InternalError on a malformed
// template, a type mismatch or an argument count that does not fit, which only
// program-supplied templates can cause.
std::string percent_format(std::string_view tmpl, const std::vector<Value>& args);

// A parsed format spec: [[fill]align][sign][z][#][0][width][grouping][.precision][type].
struct FormatSpec {
  uint32_t fill = ' ';
  bool fill_given = false;
  char align = 0;  // '<', '>', '=', '^' or 0 for the type's default
  char sign = 0;   // '+', '-', ' ' or 0
  bool z = false, alt = false, zero = false;
  bool has_width = false;
  size_t width = 0;
  char grouping = 0;  // ',', '_' or 0
  int precision = -1;
  char type = 0;  // one of "sdxXobeEfFgGn%c", or 0
};
// Throws std::invalid_argument on a malformed spec.
FormatSpec parse_format_spec(std::string_view spec);

// One argument of a {}-template: a plain value, or an object that formats
// itself from the spec text (datetimes and the like).
struct FormatArg {
  Value value;
  std::function<std::string(std::string_view spec)> custom;  // when set, wins over value
  FormatArg() = default;
  FormatArg(Value v) : value(std::move(v)) {}
  template <class T>
    requires std::is_constructible_v<Value, T>
  FormatArg(T&& v) : value(std::forward<T>(v)) {}
  static FormatArg custom_formatter(std::function<std::string(std::string_view)> f) {
    FormatArg a;
    a.custom = std::move(f);
    return a;
  }
};
using FormatKwargs = std::vector<std::pair<std::string, FormatArg>>;

// Formats one value with a format-spec ("<10", ">8.2f", "x", ...); an empty spec
// gives str(v). Text aligns left and numbers right by default; widths and
// precisions of text count code points. Values without a number form (None,
// bytes, lists) format as their text. Throws std::invalid_argument on a bad spec
// or a spec that does not fit the value's type.
std::string format_value(const Value& v, std::string_view spec);
std::string format_value(const Value& v, const FormatSpec& spec);

// A {}-template parsed once: "{}", "{0}", "{name}", "{name:spec}", "{!r}", "{!s}",
// "{!a}", "{{", "}}". User-supplied templates go through here; user data is never
// used as a template. Nested fields ("{a:{w}}") are not supported.
class BraceTemplate {
 public:
  // Throws std::invalid_argument with a message naming the problem (unpaired
  // brace, bad conversion, mixed automatic and manual numbering).
  static BraceTemplate parse(std::string_view tmpl);
  // Throws std::invalid_argument for a missing argument or a spec that does not
  // fit its value. A custom argument gets the field's spec text unparsed.
  std::string format(const std::vector<FormatArg>& args, const FormatKwargs& kwargs = {}) const;
  // Names used by {name} fields, in order of appearance.
  std::vector<std::string> field_names() const;

  struct Piece {
    std::string literal;     // text before the field
    bool has_field = false;
    std::string name;        // "" for auto-numbered, digits for positional
    char conversion = 0;     // 'r', 's', 'a' or 0
    std::string spec;
    int index = -1;          // argument number for "{}" and "{N}", -1 for a name
    FormatSpec parsed;       // `spec` parsed, unless spec_error is set
    std::string spec_error;
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// Convenience: parse and format in one go (program-supplied templates).
std::string brace_format(std::string_view tmpl, const std::vector<FormatArg>& args,
                         const FormatKwargs& kwargs = {});

}  // namespace zelk
