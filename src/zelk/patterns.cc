/*
 * Decides per path whether an item is taken, by turning pattern text into matchers and running
 * each path through them. Options and file lines go through parse_inclexcl_command or
 * parse_exclude_pattern to make_pattern, and the resulting entries are handed to a PatternMatcher.
 * There pf patterns are looked up by hash first and the rest are tried in order until one matches.
 * The list patterns share one PathSubject per decision, so the slash-terminated regex view is
 * built at most once. Match counters live in the shared pattern objects, which is how unmatched
 * PATH arguments are found afterwards. Archive names use the same Regex wrapper but separate
 * prefix rules.
 */
#include "zelk/patterns.h"

// Must come before pcre2.h: it selects the 8-bit library, so that pcre2_compile and the other
// unsuffixed names mean the versions working on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "zelk/helpers/fs.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/shellpattern.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

// Lexical POSIX normalisation: repeated "/" collapsed (exactly two leading ones
// kept), "." dropped, ".." resolved against the component before it (dropped at
// the root), trailing "/" removed; "" becomes ".".
std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  size_t lead = 0;
  while (lead < p.size() && p[lead] == '/') ++lead;
  // POSIX leaves a path with exactly two leading slashes to the implementation, hence the special
  // case: "//a" keeps both, while "///a" becomes "/a".
  std::string_view initial = lead == 0 ? "" : (lead == 2 ? "//" : "/");
  std::vector<std::string_view> comps;
  size_t i = lead;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." cancels only a real name. Relative "a/../../b" pops "a", keeps the second ".." and
      // gives "../b"; absolute "/../b" has nothing above the root and gives "/b".
      if (!comps.empty() && comps.back() != "..") {
        comps.pop_back();
      } else if (initial.empty()) {
        comps.push_back(c);
      }
      continue;
    }
    comps.push_back(c);
  }
  std::string out(initial);
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('/');
    out += comps[k];
  }
  // A relative path can cancel out completely: "a/.." leaves no components and becomes ".".
  return out.empty() ? "." : out;
}

std::string lstrip_slash(std::string s) {
  size_t k = s.find_first_not_of('/');
  s.erase(0, k == std::string::npos ? s.size() : k);
  return s;
}

std::string rstrip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The prepared glob text of fm and sh patterns: a text ending in "/" gets
// `dir_suffix`, any other `suffix`; leading "/" removed.
std::string prepare_glob(std::string_view text, std::string_view dir_suffix, std::string_view suffix) {
  std::string p = rstrip_slash(normpath(text));
  p += (!text.empty() && text.back() == '/') ? dir_suffix : suffix;
  return lstrip_slash(std::move(p));
}

// Whether path + "/" begins with `prefix`, without building path + "/".
bool slash_path_starts_with(std::string_view path, std::string_view prefix) {
  // Equal or longer paths are compared directly, so an empty prefix accepts every path. The case
  // below covers a prefix exactly one byte longer: path "src" fits prefix "src/", but "src2" has
  // four bytes, is compared here and fails.
  if (path.size() >= prefix.size()) return path.compare(0, prefix.size(), prefix) == 0;
  return path.size() + 1 == prefix.size() && prefix.back() == '/' &&
         prefix.compare(0, path.size(), path) == 0;
}

// Per-thread matching state: match data with one ovector pair (we only ask
// whether there is a match) and a JIT stack that may grow to 8 MiB, so that deep
// paths against "**/" patterns do not exhaust the default 32 KiB.
struct MatchState {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  MatchState() {
    // Runs after the three member initialisers, so one check covers every allocation.
    ZELK_CHECK(md && ctx && stack, "out of memory for regex match state");
    // With a null callback PCRE2 takes the last argument as the stack itself. The context only
    // refers to the stack, so both must live as long as matching goes on.
    pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(ctx);
    pcre2_match_data_free(md);
  }
};

MatchState& match_state() {
  // A JIT stack and match data must not be used by two matches at once. One set per thread is what
  // allows a const Regex to be shared between threads.
  thread_local MatchState st;
  return st;
}

bool is_alnum_cp(uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Escaped invalid bytes are never letters, so they cannot form part of a style prefix.
  if (is_surrogate_escape(cp)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Splits "xx:rest" when the text has more than two characters, its third is ":"
// and its first two are letters or digits: returns the byte length of "xx".
std::optional<size_t> style_prefix_length(std::string_view text) {
  // pos advances by whole characters but counts bytes: "sh:x" yields 2, and "éa:x" yields 3
  // because "é" takes two bytes. "a:b" yields nullopt, as its second character is ":".
  size_t pos = 0;
  for (int k = 0; k < 2; ++k) {
    if (pos >= text.size()) return std::nullopt;
    if (!is_alnum_cp(next_code_point(text, pos))) return std::nullopt;
  }
  // More than two characters, the third being ":".
  if (pos < text.size() && text[pos] == ':') return pos;
  return std::nullopt;
}

// The entries of a pattern or exclude file: lines (split at LF, CR or CRLF)
// trimmed at both ends, empty lines and "#" comment lines dropped.
std::vector<std::string_view> file_entries(std::string_view contents) {
  // The views point into `contents`, which must outlive the returned vector.
  std::vector<std::string_view> out;
  size_t i = 0;
  // i always moves past the separator or the end, so the loop terminates even for empty contents.
  // CRLF is cut twice, and the empty piece between CR and LF is dropped like any blank line.
  while (i <= contents.size()) {
    size_t j = contents.find_first_of("\r\n", i);
    if (j == std::string_view::npos) j = contents.size();
    std::string_view line = strip(contents.substr(i, j - i), kStrBlanks);
    // The test follows the trimming, so an indented "#" also starts a comment. An exclude for a
    // name beginning with "#" can be written with its style, as in "fm:#name".
    if (!line.empty() && line[0] != '#') out.push_back(line);
    i = j + 1;
  }
  return out;
}

// The whole file; a file that cannot be opened or read fails with an Error
// carrying the OS message ("[Errno 2] No such file or directory: 'x'").
std::string read_text_file(const std::string& filename) {
  // A NUL byte would silently cut the name short.
  if (filename.find('\0') != std::string::npos) throw Error(OSError(EINVAL, filename).get_message());
  // A FIFO waits here for its writer, through any signal that comes meanwhile.
  platform::FileDescriptor fd(open_serving_signals(filename, O_RDONLY | O_CLOEXEC), filename);
  if (!fd) throw Error(OSError(errno, filename).get_message());
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = os::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        // An interrupted read has delivered nothing, so after the signals are handled it is simply
        // repeated.
        check_signals();
        continue;
      }
      throw Error(OSError(errno, filename).get_message());
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// ---- Regex -------------------------------------------------------------------

Regex Regex::compile(std::string_view pattern, bool anchored) {
  Regex r;
  r.pattern_ = std::string(pattern);
  r.anchored_ = anchored;
  std::string buf;
  // The view may point into buf, so buf has to stay alive and unchanged until pcre2_compile
  // returns.
  std::string_view view = regex_view(pattern, buf);
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  // UCP makes classes such as \w and \d follow Unicode properties instead of ASCII only.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | (anchored ? PCRE2_ANCHORED : 0);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(view.data()), view.size(), opts,
                                   &errcode, &erroff, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    throw PatternError("Invalid regular expression " + repr_text(pattern) + ": " +
                       reinterpret_cast<const char*>(msg) + " at position " + std::to_string(erroff));
  }
  // JIT is an optimisation only: without it the interpreter matches the same.
  r.jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  r.code_ = code;
  return r;
}

Regex::Regex(Regex&& o) noexcept
    : pattern_(std::move(o.pattern_)), code_(o.code_), anchored_(o.anchored_), jit_(o.jit_) {
  // Ownership of the compiled code moves here; without the reset both destructors would free it.
  // The source may then only be destroyed or assigned to, as searching with it trips the check in
  // search_view.
  o.code_ = nullptr;
}

Regex& Regex::operator=(Regex&& o) noexcept {
  // Self-assignment would otherwise free the code and then keep a null pointer.
  if (this != &o) {
    if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
    pattern_ = std::move(o.pattern_);
    code_ = o.code_;
    anchored_ = o.anchored_;
    jit_ = o.jit_;
    o.code_ = nullptr;
  }
  return *this;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

// `view` must come from regex_view: neither PCRE2 call below checks the UTF-8, and invalid
// sequences would be undefined behaviour.
bool Regex::search_view(std::string_view view) const {
  ZELK_CHECK(code_ != nullptr, "regex used after move");
  auto* code = static_cast<pcre2_code*>(code_);
  auto subject = reinterpret_cast<PCRE2_SPTR>(view.data());
  MatchState& st = match_state();
  // Starting with the stack-limit code sends an expression without JIT straight to the
  // interpreter, the same route as a JIT stack overflow. PCRE2_NO_JIT there keeps pcre2_match from
  // running the JIT code again.
  int rc = PCRE2_ERROR_JIT_STACKLIMIT;
  if (jit_) rc = pcre2_jit_match(code, subject, view.size(), 0, 0, st.md, st.ctx);
  // Without JIT, or beyond the JIT stack, the interpreter (heap frames) decides.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subject, view.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, st.md, st.ctx);
  // Zero also means a match: PCRE2 returns it when the expression has capture groups that do not
  // fit the single ovector pair.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR msg[256];
  pcre2_get_error_message(rc, msg, sizeof msg);
  // Backtracking limits hit by a pathological pattern: not a match, but say so.
  throw PatternError("Regular expression " + repr_text(pattern_) + " failed: " +
                     reinterpret_cast<const char*>(msg));
}

bool Regex::search(std::string_view subject) const {
  std::string buf;
  return search_view(regex_view(subject, buf));
}

// ---- PathSubject ---------------------------------------------------------------

std::string_view PathSubject::view_with_slash() {
  // The view may refer to buf_ or scratch_, so two live subjects must not share one buffer; the
  // later one would overwrite the text of the earlier.
  if (!have_view_) {
    buf_.assign(path_.data(), path_.size());
    buf_.push_back('/');
    view_ = regex_view(buf_, scratch_);
    have_view_ = true;
  }
  return view_;
}

// ---- patterns ------------------------------------------------------------------

bool PatternBase::match(PathSubject& subject) {
  bool m = match_subject(subject);
  if (m) ++match_count;
  return m;
}

// For a single pattern tested on its own. Unlike PatternMatcher::match it does not strip leading
// "/", so the caller has to.
bool PatternBase::match(std::string_view path) {
  std::string buf;
  PathSubject s(path, buf);
  return match(s);
}

// Dereferences without a check: each subclass's prefix() must be a name that style_from_name
// knows, so a new style has to be added in both places.
PatternStyle PatternBase::style() const { return *style_from_name(prefix()); }

GlobMatcher::GlobMatcher(const std::string& prepared, std::string regex_text)
    : regex(Regex::compile(regex_text, true)),
      literal_prefix(prepared.substr(0, std::min(prepared.find_first_of("*?["), prepared.size()))) {}

bool GlobMatcher::match(PathSubject& s) const {
  // Both globs match path + "/" from its start, so its bytes must begin with the
  // literal text; code points map one to one, so this never rejects a match.
  return slash_path_starts_with(s.path(), literal_prefix) && regex.search_view(s.view_with_slash());
}

FnmatchPattern::FnmatchPattern(std::string text, bool recurse_dir)
    : PatternBase(std::move(text), recurse_dir),
      glob_(prepare_glob(text_, "/*/", "/*"), fnmatch_translate(prepare_glob(text_, "/*/", "/*"))) {
  prepared_ = prepare_glob(text_, "/*/", "/*");
}

ShellPattern::ShellPattern(std::string text, bool recurse_dir)
    : PatternBase(std::move(text), recurse_dir),
      glob_(prepare_glob(text_, "/**/*/", "/**/*"), translate(prepare_glob(text_, "/**/*/", "/**/*"))) {
  prepared_ = prepare_glob(text_, "/**/*/", "/**/*");
}

RegexPattern::RegexPattern(std::string text, bool recurse_dir)
    : PatternBase(std::move(text), recurse_dir), regex_(Regex::compile(text_, false)) {
  prepared_ = text_;
}

bool RegexPattern::match_subject(PathSubject& s) const {
  std::string_view v = s.view_with_slash();
  // Cuts off the appended "/", so that an end anchor sees the real end of the path: "\.o$" finds
  // "a.o" but would not find "a.o/".
  return regex_.search_view(v.substr(0, v.size() - 1));
}

PathPrefixPattern::PathPrefixPattern(std::string text, bool recurse_dir)
    : PatternBase(std::move(text), recurse_dir) {
  // The closing "/" keeps matches on whole components: "src" becomes "src/" and accepts "src" and
  // "src/a" but not "src2". "/" becomes the empty prefix and accepts every path.
  prepared_ = lstrip_slash(rstrip_slash(normpath(text_)) + "/");
}

bool PathPrefixPattern::match_subject(PathSubject& s) const {
  return slash_path_starts_with(s.path(), prepared_);
}

PathFullPattern::PathFullPattern(std::string text, bool recurse_dir)
    : PatternBase(std::move(text), recurse_dir) {
  // "/etc/./hosts/" is stored as "etc/hosts", the form in which paths arrive, without a leading
  // slash.
  prepared_ = lstrip_slash(normpath(text_));
}

// PatternMatcher answers pf patterns from its table and does not call this, so the two must keep
// agreeing on plain equality with prepared_.
bool PathFullPattern::match_subject(PathSubject& s) const { return s.path() == prepared_; }

std::optional<PatternStyle> style_from_name(std::string_view name) {
  if (name == "fm") return PatternStyle::fm;
  if (name == "sh") return PatternStyle::sh;
  if (name == "re") return PatternStyle::re;
  if (name == "pp") return PatternStyle::pp;
  if (name == "pf") return PatternStyle::pf;
  return std::nullopt;
}

PatternPtr make_pattern(PatternStyle style, std::string text, bool recurse_dir) {
  switch (style) {
    case PatternStyle::fm: return std::make_shared<FnmatchPattern>(std::move(text), recurse_dir);
    case PatternStyle::sh: return std::make_shared<ShellPattern>(std::move(text), recurse_dir);
    case PatternStyle::re: return std::make_shared<RegexPattern>(std::move(text), recurse_dir);
    case PatternStyle::pp: return std::make_shared<PathPrefixPattern>(std::move(text), recurse_dir);
    case PatternStyle::pf: return std::make_shared<PathFullPattern>(std::move(text), recurse_dir);
  }
  ZELK_CHECK(false, "unknown pattern style");
  return nullptr;
}

// ---- matcher -------------------------------------------------------------------

void PatternMatcher::add_one(const PatternPtr& p, IECommand cmd) {
  ZELK_CHECK(p != nullptr, "null pattern");
  if (p->style() == PatternStyle::pf) {
    // For equal paths the last pf entry wins, command included, whereas in list_ the first match
    // wins. A pf entry also beats every list entry, whatever the order in which they were added.
    table_.insert_or_assign(p->prepared(), InclExclPattern{p, cmd});
  } else {
    list_.push_back(InclExclPattern{p, cmd});
  }
}

void PatternMatcher::add(const std::vector<PatternPtr>& patterns, IECommand cmd) {
  for (const auto& p : patterns) add_one(p, cmd);
}

void PatternMatcher::add_inclexcl(const std::vector<InclExclPattern>& patterns) {
  for (const auto& e : patterns) add_one(e.pattern, e.cmd);
}

void PatternMatcher::add_includepaths(const std::vector<std::string>& paths) {
  std::vector<PatternPtr> parsed;
  parsed.reserve(paths.size());
  // All paths are parsed before anything is added, so a malformed one throws with the matcher
  // unchanged.
  for (const auto& p : paths) parsed.push_back(parse_pattern(p, PatternStyle::pp, true));
  add(parsed, IECommand::Include);
  // Must be read before the move below empties `parsed`.
  fallback = parsed.empty();
  // These are the same shared objects that were just added, so their counters show later matches.
  // A second call replaces this set, while list_ and table_ keep the earlier patterns.
  include_patterns_ = std::move(parsed);
}

std::vector<PatternPtr> PatternMatcher::get_unmatched_include_patterns() const {
  std::vector<PatternPtr> out;
  // Only the entry that decides a path is counted, so a PATH whose items were all decided by
  // earlier entries is returned too.
  for (const auto& p : include_patterns_)
    if (p->match_count == 0) out.push_back(p);
  return out;
}

bool PatternMatcher::match(std::string_view path) {
  size_t k = 0;
  while (k < path.size() && path[k] == '/') ++k;
  path.remove_prefix(k);
  if (!table_.empty()) {
    // Hash and equal_to<> are transparent, so the lookup takes the string_view without building a
    // std::string.
    auto it = table_.find(path);
    if (it != table_.end()) {
      ++it->second.pattern->match_count;
      // Taken from the command here, but from the pattern's own flag in the list branch. The
      // parsers set both consistently, with recursion off exactly for ExcludeNoRecurse; a caller
      // of add() has to do the same.
      recurse_dir = it->second.cmd != IECommand::ExcludeNoRecurse;
      return it->second.cmd == IECommand::Include;
    }
  }
  // buf_ is reused between calls to save allocations, one more reason why a matcher cannot serve
  // two threads.
  PathSubject subject(path, buf_);
  for (auto& e : list_) {
    if (e.pattern->match(subject)) {
      recurse_dir = e.pattern->recurse_dir;
      return e.cmd == IECommand::Include;
    }
  }
  // An unmatched directory must still be entered, since something below may match: with "pp:a/b"
  // included, "a" itself matches nothing but leads to "a/b".
  recurse_dir = true;
  return fallback.value_or(false);
}

// ---- parsing -------------------------------------------------------------------

PatternPtr parse_pattern(std::string_view text, PatternStyle default_style, bool recurse_dir) {
  // Only the first prefix is split off, so a file called "ab:c" can be given as "pp:ab:c"; bare
  // "ab:c" is an error, not a path.
  if (auto n = style_prefix_length(text)) {
    std::string_view name = text.substr(0, *n);
    auto style = style_from_name(name);
    if (!style) throw PatternError("Unknown pattern style: " + std::string(name));
    return make_pattern(*style, std::string(text.substr(*n + 1)), recurse_dir);
  }
  return make_pattern(default_style, std::string(text), recurse_dir);
}

InclExclPattern parse_exclude_pattern(std::string_view text) {
  return InclExclPattern{parse_pattern(text, PatternStyle::fm, false), IECommand::ExcludeNoRecurse};
}

InclExclCommand parse_inclexcl_command(std::string_view line, PatternStyle default_style) {
  if (line.empty()) throw PatternError("A pattern/command must not be empty.");
  InclExclCommand r{};
  switch (line[0]) {
    case '-': r.cmd = IECommand::Exclude; break;
    case '!': r.cmd = IECommand::ExcludeNoRecurse; break;
    case '+': r.cmd = IECommand::Include; break;
    case 'R': case 'r': r.cmd = IECommand::RootPath; break;
    case 'P': case 'p': r.cmd = IECommand::PatternStyle; break;
    default:
      throw PatternError("A pattern/command must start with anyone of: -, !, +, R, r, P, p");
  }
  // Blanks after the command character are optional: "+sh:x" equals "+ sh:x", and "R/data" equals
  // "R /data". Trailing blanks are kept, which matters for lines that did not go through
  // file_entries.
  std::string_view value = lstrip(line.substr(1), kStrBlanks);
  if (value.empty()) throw PatternError("A pattern/command must have a value part.");
  switch (r.cmd) {
    case IECommand::RootPath:
      r.root_path = std::string(value);
      break;
    case IECommand::PatternStyle: {
      auto style = style_from_name(value);
      if (!style) throw PatternError("Invalid pattern style: " + std::string(value));
      r.style = *style;
      break;
    }
    default:
      // An explicit prefix in the value overrides default_style. Only "!" turns recursion off; "-"
      // leaves out the directory but still lets the walker enter it.
      r.pattern = parse_pattern(value, default_style, r.cmd != IECommand::ExcludeNoRecurse);
      break;
  }
  return r;
}

void PatternOptions::add_exclude(std::string_view text) { patterns.push_back(parse_exclude_pattern(text)); }

void PatternOptions::add_pattern_line(std::string_view line) {
  // A style line is accepted here but does not carry over to later --pattern options.
  InclExclCommand c = parse_inclexcl_command(line, PatternStyle::sh);
  if (c.cmd == IECommand::RootPath) {
    paths.push_back(std::move(c.root_path));
  } else if (c.cmd != IECommand::PatternStyle) {
    patterns.push_back(InclExclPattern{std::move(c.pattern), c.cmd});
  }
}

void PatternOptions::load_exclude_file_text(std::string_view contents) {
  // Entries are appended one by one, so a malformed line throws while those before it stay in
  // `patterns`.
  for (std::string_view line : file_entries(contents)) add_exclude(line);
}

void PatternOptions::load_pattern_file_text(std::string_view contents) {
  PatternStyle style = PatternStyle::sh;  // every file starts again with sh
  for (std::string_view line : file_entries(contents)) {
    InclExclCommand c = parse_inclexcl_command(line, style);
    if (c.cmd == IECommand::RootPath) {
      paths.push_back(std::move(c.root_path));
    } else if (c.cmd == IECommand::PatternStyle) {
      // Affects only the lines after it: in "- *.o", "P fm", "- *.tmp" the first pattern is sh and
      // the last is fm.
      style = c.style;
    } else {
      patterns.push_back(InclExclPattern{std::move(c.pattern), c.cmd});
    }
  }
}

void PatternOptions::add_exclude_file(const std::string& filename) {
  // The temporary holding the file text lives until this call returns, which covers the views that
  // file_entries takes into it.
  load_exclude_file_text(read_text_file(filename));
}

void PatternOptions::add_pattern_file(const std::string& filename) {
  load_pattern_file_text(read_text_file(filename));
}

// ---- archive names -------------------------------------------------------------

std::string get_regex_from_pattern(std::string_view pattern) {
  // Other prefixes are no error here, unlike in parse_pattern: "xx:a" stays whole and is escaped
  // as literal text. "id:re:x" stands for the literal name "re:x".
  std::string_view style = "id";
  if (pattern.size() > 2 && pattern[2] == ':') {
    std::string_view p = pattern.substr(0, 2);
    if (p == "id" || p == "re" || p == "sh") {
      style = p;
      pattern.remove_prefix(3);
    }
  }
  if (style == "re") return std::string(pattern);
  if (style == "sh") return translate(pattern, "");
  return regex_escape(pattern);
}

// "re:a|b" becomes "(?:a|b)\z"; ungrouped, "a|b\z" would accept "abc" through its first branch.
// "\z" is the very end, whereas "$" would also match before a final newline.
Regex archive_name_regex(std::string_view pattern) {
  // Grouped, so that an alternation in a re: pattern is ended as a whole.
  return Regex::compile("(?:" + get_regex_from_pattern(pattern) + ")\\z", true);
}

}  // namespace zelk
