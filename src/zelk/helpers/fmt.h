// The two text formatters: %-templates ("%s %d %i %x %r %%", "%5.1f", flags and
// widths) and {}-templates with the full format mini-language (widths count code points).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk {

// Fills a %-template. With no arguments the template is returned as it is
// (so "100%" logs fine). Throws InternalError on a malformed template or a
// type mismatch, which only program-supplied templates can cause.
std::string percent_format(std::string_view tmpl, const std::vector<Value>& args);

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

// Formats one value with a format-spec ("<10", ">8.2f", "x", ...).
std::string format_value(const Value& v, std::string_view spec);

// A {}-template parsed once: "{}", "{0}", "{name}", "{name:spec}", "{!r}", "{{", "}}".
// User-supplied templates go through here; user data is never used as a template.
class BraceTemplate {
 public:
  // Throws std::invalid_argument with a message naming the problem.
  static BraceTemplate parse(std::string_view tmpl);
  std::string format(const std::vector<FormatArg>& args, const FormatKwargs& kwargs = {}) const;
  // Names used by {name} fields, in order of appearance.
  std::vector<std::string> field_names() const;

  struct Piece {
    std::string literal;     // text before the field
    bool has_field = false;
    std::string name;        // "" for auto-numbered, digits for positional
    char conversion = 0;     // 'r', 's' or 0
    std::string spec;
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// Convenience: parse and format in one go (program-supplied templates).
std::string brace_format(std::string_view tmpl, const std::vector<FormatArg>& args,
                         const FormatKwargs& kwargs = {});

}  // namespace zelk
