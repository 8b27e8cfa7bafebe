// Path patterns: the five pattern styles (fm, sh, re, pp, pf), the PatternMatcher that
// decides per path, the parsing of pattern options, pattern files and exclude files,
// archive-name patterns, and the PCRE2 wrapper (`Regex`) that all regex matching uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk {

// A malformed pattern or pattern line; the message is the user-facing text
// ("Unknown pattern style: xx", "A pattern/command must not be empty.", ...).
// The command-line parser reports it as an error of the option (exit code 2).
ZELK_ERROR_KIND(PatternError, Error, "PatternError", "{}", false);

// A compiled PCRE2 regular expression (UTF and Unicode-property mode). Subjects are
// raw bytes; invalid UTF-8 bytes take part as single characters (see regex_view).
// Matching is thread-safe; the object is movable, not copyable.
class Regex {
 public:
  // Compiles `pattern` (raw bytes); `anchored` ties every match to the start of the
  // subject. Throws PatternError on a syntax error.
  static Regex compile(std::string_view pattern, bool anchored = false);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // True when the expression is found in `subject` (at its start when anchored).
  bool search(std::string_view subject) const;
  // Same, for a subject already passed through regex_view (no further mapping).
  bool search_view(std::string_view view) const;
  const std::string& pattern() const { return pattern_; }

 private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8*
  bool anchored_ = false;
  bool jit_ = false;
};

// The path as every pattern sees it during one decision: the path without leading
// "/", and lazily its regex view with one "/" appended (shared by all regex patterns).
class PathSubject {
 public:
  // `path` must outlive the subject; `buf` is scratch space reused between decisions.
  PathSubject(std::string_view path, std::string& buf) : path_(path), buf_(buf) {}
  std::string_view path() const { return path_; }
  // regex_view(path + "/").
  std::string_view view_with_slash();

 private:
  std::string_view path_;
  std::string& buf_;
  std::string scratch_;
  std::string_view view_;
  bool have_view_ = false;
};

enum class PatternStyle { fm, sh, re, pp, pf };

// One path pattern: its text form (as given, without prefix), its match counter and
// its recursion flag (whether a walker descends into a directory it excludes).
class PatternBase {
 public:
  PatternBase(std::string text, bool recurse_dir) : recurse_dir(recurse_dir), text_(std::move(text)) {}
  virtual ~PatternBase() = default;
  PatternBase(const PatternBase&) = delete;
  PatternBase& operator=(const PatternBase&) = delete;

  // Matches a relative path (no leading "/"); counts the match.
  bool match(std::string_view path);
  bool match(PathSubject& subject);
  // The two-letter style prefix ("sh").
  virtual std::string_view prefix() const = 0;
  PatternStyle style() const;
  // The text as given, without the style prefix (used in messages).
  const std::string& text() const { return text_; }
  // The prepared text the path is compared with (after normalisation etc.).
  const std::string& prepared() const { return prepared_; }

  uint64_t match_count = 0;
  bool recurse_dir;

 protected:
  virtual bool match_subject(PathSubject& subject) const = 0;
  std::string text_;
  std::string prepared_;
};

// The compiled form of an fm or sh pattern: its anchored regex, and the literal
// text before its first wildcard, checked first to reject most paths cheaply.
struct GlobMatcher {
  GlobMatcher(const std::string& prepared, std::string regex);
  bool match(PathSubject& s) const;
  Regex regex;
  std::string literal_prefix;
};

// "fm:": fnmatch glob, no character special to "/".
class FnmatchPattern : public PatternBase {
 public:
  FnmatchPattern(std::string text, bool recurse_dir);
  std::string_view prefix() const override { return "fm"; }

 protected:
  bool match_subject(PathSubject& s) const override { return glob_.match(s); }
  GlobMatcher glob_;
};

// "sh:": shell pattern ("*" stays within a component, "**/" spans levels).
class ShellPattern : public PatternBase {
 public:
  ShellPattern(std::string text, bool recurse_dir);
  std::string_view prefix() const override { return "sh"; }

 protected:
  bool match_subject(PathSubject& s) const override { return glob_.match(s); }
  GlobMatcher glob_;
};

// "re:": a regular expression found anywhere in the path.
class RegexPattern : public PatternBase {
 public:
  RegexPattern(std::string text, bool recurse_dir);
  std::string_view prefix() const override { return "re"; }

 protected:
  bool match_subject(PathSubject& s) const override;
  Regex regex_;
};

// "pp:": path prefix, on whole components.
class PathPrefixPattern : public PatternBase {
 public:
  PathPrefixPattern(std::string text, bool recurse_dir);
  std::string_view prefix() const override { return "pp"; }

 protected:
  bool match_subject(PathSubject& s) const override;
};

// "pf:": the exact path.
class PathFullPattern : public PatternBase {
 public:
  PathFullPattern(std::string text, bool recurse_dir);
  std::string_view prefix() const override { return "pf"; }

 protected:
  bool match_subject(PathSubject& s) const override;
};

using PatternPtr = std::shared_ptr<PatternBase>;

enum class IECommand { RootPath = 1, PatternStyle = 2, Include = 3, Exclude = 4, ExcludeNoRecurse = 5 };

// One include/exclude entry of the shared pattern list.
struct InclExclPattern {
  PatternPtr pattern;
  IECommand cmd;
};

// The decision engine: an ordered list of (pattern, command) pairs (all styles but pf)
// and a hash table of pf patterns that is consulted first. Not thread-safe (counters).
// Commands that select items: add_inclexcl(options.patterns), then
// add_includepaths(PATH arguments). create: PatternMatcher(true) and
// add_inclexcl(options.patterns) only. A walker reads recurse_dir after each match().
class PatternMatcher {
 public:
  // The result when nothing matches; absent means "leave out" (match returns false).
  std::optional<bool> fallback;
  // Whether to descend into the path of the last match() call, if it is a directory.
  bool recurse_dir = true;

  explicit PatternMatcher(std::optional<bool> fallback = std::nullopt) : fallback(fallback) {}

  // Adds each pattern with `cmd` (pf patterns to the table, the others to the list's end).
  void add(const std::vector<PatternPtr>& patterns, IECommand cmd);
  // Adds each (pattern, command) pair the same way, in order.
  void add_inclexcl(const std::vector<InclExclPattern>& patterns);
  // Adds the PATH arguments as Include patterns (default style pp, recursion on),
  // remembers them, and sets `fallback` to true when `paths` is empty, else false.
  // Throws PatternError for a malformed PATH pattern.
  void add_includepaths(const std::vector<std::string>& paths);
  // The remembered PATH patterns that never matched.
  std::vector<PatternPtr> get_unmatched_include_patterns() const;
  // True when no pattern (list or table) was added.
  bool empty() const { return list_.empty() && table_.empty(); }
  // Decides for `path`: true take, false leave out, else the fallback. Sets recurse_dir.
  bool match(std::string_view path);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void add_one(const PatternPtr& p, IECommand cmd);
  std::vector<InclExclPattern> list_;
  std::unordered_map<std::string, InclExclPattern, Hash, std::equal_to<>> table_;
  std::vector<PatternPtr> include_patterns_;
  std::string buf_;
};

// The style named by a two-letter prefix, or nullopt.
std::optional<PatternStyle> style_from_name(std::string_view name);
// A new pattern of `style` from `text` (without prefix). Throws PatternError for a bad re: text.
PatternPtr make_pattern(PatternStyle style, std::string text, bool recurse_dir = true);

// Parses "xx:text" (a style prefix of two letters or digits) or a bare text of
// `default_style`. Throws PatternError("Unknown pattern style: xx").
PatternPtr parse_pattern(std::string_view text, PatternStyle default_style = PatternStyle::fm,
                         bool recurse_dir = true);
// The value parser of --exclude: default style fm, recursion off, ExcludeNoRecurse.
InclExclPattern parse_exclude_pattern(std::string_view text);

// One parsed pattern-file line: a pattern with its command, a root path (RootPath)
// or a new default style (PatternStyle).
struct InclExclCommand {
  IECommand cmd;
  PatternPtr pattern;          // Include, Exclude, ExcludeNoRecurse
  std::string root_path;       // RootPath
  PatternStyle style = PatternStyle::sh;  // PatternStyle
};
// Parses one pattern-file line ("+ sh:x", "- y", "! z", "R /root", "P fm").
// Throws PatternError with the user-facing message.
InclExclCommand parse_inclexcl_command(std::string_view line,
                                       PatternStyle default_style = PatternStyle::sh);

// What the pattern options of one command line collect, in command-line order:
// the shared include/exclude list (`patterns`) and root paths (`paths`) added by
// root lines. The option parser calls the four add_* functions as it meets
//   --exclude P          -> add_exclude(P)
//   --exclude-from FILE  -> add_exclude_file(FILE)
//   --pattern P          -> add_pattern_line(P)
//   --patterns-from FILE -> add_pattern_file(FILE)
// and then hands `patterns` and `paths` on (build_matcher: add_inclexcl(patterns),
// then add_includepaths(PATH arguments)). All throw PatternError for malformed input;
// the file readers throw Error("[Errno N] ...: 'FILE'") when a file cannot be read.
struct PatternOptions {
  std::vector<InclExclPattern> patterns;
  std::vector<std::string> paths;

  void add_exclude(std::string_view text);
  void add_pattern_line(std::string_view line);
  void add_exclude_file(const std::string& filename);
  void add_pattern_file(const std::string& filename);
  // The same, from file contents already read (text, one entry per line).
  void load_exclude_file_text(std::string_view contents);
  void load_pattern_file_text(std::string_view contents);
};

// Archive-name patterns: "id:" literal (default, also for any other prefix), "re:"
// regex, "sh:" shell pattern. Returns a regex text without end anchor, meant to be
// applied from the start of the name.
std::string get_regex_from_pattern(std::string_view pattern);
// The archive list's matcher for a --match-archives pattern: get_regex_from_pattern,
// grouped, ended with "\\z" and anchored, so that it must match the whole name.
// Throws PatternError for a bad re: text.
Regex archive_name_regex(std::string_view pattern);

}  // namespace zelk
