/*
 * Turns a small subset of reStructuredText into plain text, or into text with ANSI escapes for a
 * terminal. rst_to_text walks the input once as a state machine and reports each state change to
 * an optional hook, which may append to the output at that point; ansi_escapes is such a hook.
 * rst_to_terminal picks the hook and wraps the source in an object that renders on the first str()
 * call and keeps the result, so markup errors can surface as late as that call. process_epilog
 * cleans up indented help text and sends it down the same path.
 */
#include "zelk/helpers/nanorst.h"

#include <unistd.h>

#include <vector>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"

namespace zelk {

std::string_view rst_state_name(RstState s) {
  switch (s) {
    case RstState::Text: return "text";
    case RstState::Emphasis: return "emphasis";
    case RstState::Interpreted: return "interpreted";
    case RstState::Strong: return "strong";
    case RstState::Literal: return "literal";
    case RstState::CodeBlock: return "code-block";
  }
  return "text";
}

const RstReferences& rst_plain_text_references() {
  // Static, so the pointer process_epilog hands on is still valid when the text is rendered later.
  static const RstReferences refs = {
      {"a_status_oddity", "\"I am seeing \xe2\x80\x98" "A\xe2\x80\x99 (added) status for a unchanged file!?\""},
      {"separate_compaction", "\"Separate compaction\""},
      {"list_item_flags", "\"Item flags\""},
      {"zelk_patterns", "\"zelk help patterns\""},
      {"zelk_placeholders", "\"zelk help placeholders\""},
      {"key_files", "Internals -> Data structures and file formats -> Key files"},
      {"zelk_key_export", "zelk key export --help"},
  };
  return refs;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Python's str.title(): the first letter of each run of letters upper-case, the rest lower-case.
std::string title_case(std::string_view s) {
  std::string out;
  bool prev_letter = false;
  for (char c : s) {
    // Only ASCII letters count: UTF-8 bytes pass through unchanged, and a hyphen starts a new
    // word, so "code-block" becomes "Code-Block".
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) out += prev_letter ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
    else out += c;
    prev_letter = letter;
  }
  return out;
}

}  // namespace

std::string rst_to_text(std::string_view text, const RstStateHook& hook, const RstReferences* references) {
  std::string out;
  RstState state = RstState::Text;
  bool fill = false;  // inline mode: fill keeps the markers' width as blanks
  auto set_state = [&](RstState s) {
    // The hook runs before `state` changes and before any text of the new state is written, so
    // what it appends lands exactly on the boundary.
    if (hook) hook(state, s, out);
    state = s;
  };
  // Reading past the end yields '\0', which matches no marker, so lookahead needs no bounds
  // checks.
  auto at = [&](size_t i) -> char { return i < text.size() ? text[i] : '\0'; };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    char n = at(i + 1);
    char prev = i > 0 ? text[i - 1] : '\0';
    if (state == RstState::Text) {
      if (c == '\\' && (n == '*' || n == '`')) {
        out += n;
        i += 2;
        continue;
      }
      if (prev != '\\') {
        if ((c == '*' || c == '`') && n != c) {
          set_state(c == '*' ? RstState::Emphasis : RstState::Interpreted);
          i += 1;
          continue;
        }
        if (c == '*' && n == '*') {
          set_state(RstState::Strong);
          i += 2;
          continue;
        }
        if (c == '`' && n == '`') {
          set_state(RstState::Literal);
          i += 2;
          continue;
        }
        if (prev != '\0' && is_space(prev) && c == ':' && text.substr(i + 1, 5) == "ref:`") {
          // Skips the six characters of ":ref:`".
          i += 6;
          std::string name;
          while (i < text.size() && text[i] != '`') {
            // Newlines are dropped so that a label wrapped over two lines is still found.
            if (text[i] != '\n') name += text[i];
            ++i;
          }
          i += 1;  // the closing backquote
          const RstReferences* refs = references ? references : nullptr;
          // With no table the iterator is never compared, and any reference in the text throws.
          auto it = refs ? refs->find(name) : RstReferences::const_iterator();
          if (!refs || it == refs->end())
            throw ValueError("Undefined reference in Archiver help: " + repr(Value(name)) +
                             " \xe2\x80\x94 please add reference substitution to 'rst_plain_text_references'");
          out += it->second;
          continue;
        }
        // "Example::\n" comes out as "Example:\n", and the code block starts after that newline.
        if (c == ':' && text.substr(i + 1, 2) == ":\n") {
          out += ":\n";
          i += 3;
          set_state(RstState::CodeBlock);
          continue;
        }
      }
      // A directive needs a blank line before it or the start of the text; one directly below
      // another directive's line is copied as ordinary text.
      bool line_start = i < 2 || (text[i - 1] == '\n' && text[i - 2] == '\n');
      if (line_start && c == '.' && n == '.') {
        i += 3;  // both dots and the blank after them
        size_t eol = text.find('\n', i);
        // The skip above can pass the end of the text, where substr would throw.
        std::string_view line = i < text.size() ? text.substr(i, eol == std::string_view::npos ? eol : eol - i)
                                                : std::string_view();
        i = eol == std::string_view::npos ? text.size() : eol + 1;
        size_t sep = line.find("::");
        // Without "::" the line is a comment and is dropped, but two such comments switch the fill
        // mode for the markup that follows.
        if (sep == std::string_view::npos) {
          if (line == "nanorst: inline-fill") fill = true;
          else if (line == "nanorst: inline-replace") fill = false;
          continue;
        }
        std::string name(line.substr(0, sep));
        std::string args(strip(line.substr(sep + 2)));
        // Only the title is strong: ".. note:: Take care" gives "Note:\nTake care\n", with the
        // state back at Text before the arguments.
        set_state(RstState::Strong);
        if (name == "container" && args == "experimental") {
          out += "++ Experimental ++";
          set_state(RstState::Text);
        } else {
          out += title_case(name) + ":\n";
          set_state(RstState::Text);
          if (!args.empty()) out += args + "\n";
        }
        continue;
      }
    } else if ((state == RstState::Emphasis && c == '*') || (state == RstState::Interpreted && c == '`')) {
      set_state(RstState::Text);
      // Two blanks stand for the opening and closing marker, so columns stay aligned; a literal's
      // double markers need four.
      if (fill) out += "  ";
      i += 1;
      continue;
    } else if (state == RstState::Literal && c == '`' && n == '`') {
      set_state(RstState::Text);
      if (fill) out += "    ";
      i += 2;
      continue;
    } else if (state == RstState::Strong && c == '*' && n == '*') {
      set_state(RstState::Text);
      i += 2;
      continue;
    } else if (state == RstState::CodeBlock && c == '\n' && n == '\n' && text.substr(i + 2, 4) != "    ") {
      set_state(RstState::Text);
    }
    out += c;
    i += 1;
  }
  // A code block may run to the end of the text; an open inline markup may not.
  if (state == RstState::CodeBlock) set_state(RstState::Text);
  if (state != RstState::Text)
    throw ValueError("Invalid final state " + repr(Value(std::string(rst_state_name(state)))) +
                     " (This usually indicates unmatched */**)");
  return out;
}

void ansi_escapes(RstState old_state, RstState new_state, std::string& out) {
  auto inline_state = [](RstState s) {
    return s == RstState::Emphasis || s == RstState::Interpreted || s == RstState::Literal;
  };
  // Moves into and out of a code block match no branch and write nothing.
  if (old_state == RstState::Text && inline_state(new_state)) out += "\x1b[4m";
  else if (old_state == RstState::Text && new_state == RstState::Strong) out += "\x1b[1m";
  else if ((inline_state(old_state) || old_state == RstState::Strong) && new_state == RstState::Text) out += "\x1b[0m";
}

const std::string& RstToTextLazy::str() const {
  // If rendering throws, nothing is stored and the next call tries again.
  if (!rendered_) rendered_ = rst_to_text(source_, hook_, references_);
  return *rendered_;
}

std::shared_ptr<RstToTextLazy> rst_to_terminal(std::string text, const RstReferences* references, FILE* destination) {
  RstStateHook hook;
  // The terminal check happens here, not when rendering; without a terminal the hook stays empty
  // and the output is plain.
  if (destination && isatty(fileno(destination))) hook = ansi_escapes;
  return std::make_shared<RstToTextLazy>(std::move(text), std::move(hook), references);
}

std::shared_ptr<RstToTextLazy> process_epilog(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // `<=` keeps the empty last line of a text ending in a newline, so joining restores that
  // newline.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Common leading indentation of the lines that hold more than blanks.
  std::optional<std::string> common;
  for (auto l : lines) {
    size_t k = 0;
    while (k < l.size() && (l[k] == ' ' || l[k] == '\t')) ++k;
    // Blank lines are left out, or an empty one would reduce the common indentation to nothing.
    if (k == l.size()) continue;
    std::string ind(l.substr(0, k));
    if (!common) {
      common = ind;
    } else {
      // Compared character by character, so a tab never matches blanks; indents of four and two
      // blanks leave two.
      size_t m = 0;
      while (m < common->size() && m < ind.size() && (*common)[m] == ind[m]) ++m;
      common->resize(m);
    }
  }
  std::string out;
  bool first = true;
  for (auto l : lines) {
    size_t k = 0;
    while (k < l.size() && (l[k] == ' ' || l[k] == '\t')) ++k;
    // Lines of blanks become empty, because rst_to_text recognizes a paragraph break only by two
    // adjacent newlines.
    std::string_view body = k == l.size() ? std::string_view() : l.substr(common ? common->size() : 0);
    // Skipped before the separator is written, so a dropped line leaves no empty line behind.
    if (body.starts_with(".. man")) continue;
    if (!first) out += '\n';
    out += body;
    first = false;
  }
  return rst_to_terminal(std::move(out), &rst_plain_text_references());
}

}  // namespace zelk
