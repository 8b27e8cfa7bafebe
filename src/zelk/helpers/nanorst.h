// Rendering of the small reStructuredText subset the help texts are written in:
// plain text or terminal text with ANSI underline and bold, lazily rendered texts,
// and the preparation of command epilogs with their cross-reference table.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

enum class RstState { Text, Emphasis, Interpreted, Strong, Literal, CodeBlock };
// "text", "emphasis", "interpreted", "strong", "literal", "code-block".
std::string_view rst_state_name(RstState s);

// Called at every change of state, before anything else is written to `out`.
using RstStateHook = std::function<void(RstState old_state, RstState new_state, std::string& out)>;
// Reference name -> the plain text that replaces a :ref: to it.
using RstReferences = std::map<std::string, std::string, std::less<>>;

// The cross-reference table of the command epilogs.
const RstReferences& rst_plain_text_references();

// Renders `text`. Throws ValueError for an undefined reference or an unmatched
// */** (the built-in texts have neither).
std::string rst_to_text(std::string_view text, const RstStateHook& hook = {}, const RstReferences* references = nullptr);

// The hook that writes terminal escapes: underline for emphasis, interpreted and
// literal text, bold for strong text, a reset when text resumes.
void ansi_escapes(RstState old_state, RstState new_state, std::string& out);

// A text rendered on first use only, then kept.
class RstToTextLazy {
 public:
  RstToTextLazy(std::string source, RstStateHook hook, const RstReferences* references)
      : source_(std::move(source)), hook_(std::move(hook)), references_(references) {}
  const std::string& str() const;
  operator const std::string&() const { return str(); }
  bool rendered() const { return rendered_.has_value(); }

 private:
  std::string source_;
  RstStateHook hook_;
  const RstReferences* references_;
  mutable std::optional<std::string> rendered_;
};

// A lazily rendered text with terminal escapes when `destination` is a terminal.
std::shared_ptr<RstToTextLazy> rst_to_terminal(std::string text, const RstReferences* references = nullptr,
                                               FILE* destination = stdout);

// A command's epilog prepared for display: common indentation removed, ".. man"
// lines dropped, rendered (with the cross-reference table) only when it is shown.
std::shared_ptr<RstToTextLazy> process_epilog(std::string_view text);

}  // namespace zelk
