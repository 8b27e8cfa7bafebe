/*
 * Checks the pattern code from the smallest piece up to whole option sources. One table runs
 * parse_pattern() and match() over all five styles. The tests after it cover prefix parsing, the
 * order in which PatternMatcher decides, the recurse_dir flag it leaves behind, and the command
 * lines and files that PatternOptions gathers into one list. The last tests call the
 * shell-to-regex translation, the archive name regexes and the mapping of invalid UTF-8 directly,
 * without a matcher around them.
 */
#include "zelk/patterns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zelk/helpers/shellpattern.h"

namespace zelk {
namespace {

// The message of the PatternError that `f` throws, or "no error".
template <class F>
std::string pattern_error_of(F f) {
  // Only PatternError is caught. Any other exception leaves the helper and fails the calling test,
  // so an error of the wrong kind cannot pass as "no error".
  try {
    f();
  } catch (const PatternError& e) {
    return e.get_message();
  }
  return "no error";
}

// Both strings come from C literals, so a NUL byte would cut them short. NUL is covered in
// ShellTranslate instead, with explicit lengths.
struct Case {
  const char* pattern;  // with style prefix, default style fm
  std::string path;
  bool matches;
};

// One table for every style: anchoring, trailing slashes, "**", sets, raw bytes.
const Case kCases[] = {
    // fm: whole path + "/" against a glob where "/" is not special.
    {"fm:home/user", "home/user", true},
    {"fm:home/user", "home/user/x/y", true},
    {"fm:home/user", "home/userx", false},
    {"fm:home/user", "xhome/user", false},
    {"fm:/home/user", "home/user/a", true},
    {"fm:home//./user", "home/user", true},
    {"fm:home/user/", "home/user", false},
    {"fm:home/user/", "home/user/a", true},
    {"fm:*.o", "dir/file.o", true},
    {"fm:*.o", "dir/file.odt", false},
    {"fm:*.o", "a.o/below", true},
    {"fm:home/*/junk", "home/u/v/junk", true},
    {"fm:a?c", "a/c", true},
    {"fm:a[?]c", "a?c", true},
    {"fm:a[?]c", "abc", false},
    {"fm:a\\c", "a\\c", true},
    {"fm:a[]]c", "a]c", true},
    {"fm:a[!]]c", "a]c", false},
    {"fm:a[!]]c", "abc", true},
    {"fm:a[^x]c", "a^c", true},
    {"fm:a[^x]c", "abc", false},
    {"fm:a[\\]c", "a\\c", true},
    {"fm:a[b-d]c", "acc", true},
    {"fm:a[b-d]c", "aec", false},
    {"fm:a[d-b]c", "acc", false},
    {"fm:a[-x]c", "a-c", true},
    {"fm:a[x-]c", "a-c", true},
    {"fm:a[bc", "a[bc", true},
    {"fm:a[bc", "abc", false},
    {"fm:a.c", "abc", false},
    {"fm:a+(b)", "a+(b)", true},
    // sh: "*" and "?" stay within a component, "**/" spans levels, sets may match "/".
    {"sh:home/*/junk", "home/u/junk", true},
    {"sh:home/*/junk", "home/u/junk/below", true},
    {"sh:home/*/junk", "home/u/v/junk", false},
    {"sh:home/*/junk", "home/importantjunk", false},
    {"sh:home/**/junk", "home/junk", true},
    {"sh:home/**/junk", "home/a/b/junk/c", true},
    {"sh:home/**/junk", "home/a/bjunk", false},
    {"sh:home/", "home", false},
    {"sh:home/", "home/a", true},
    {"sh:*.o", "file.o", true},
    {"sh:*.o", "dir/file.o", false},
    {"sh:**/*.o", "dir/sub/file.o", true},
    {"sh:**/*.o", "file.o", true},
    {"sh:a**b", "axxb", true},
    {"sh:a**b", "ax/xb", false},
    {"sh:a?b", "axb", true},
    {"sh:a?b", "a/b", false},
    {"sh:a[/]b", "a/b", true},
    {"sh:a[!x]b", "a/b", true},
    {"sh:a[?]b", "axb", false},
    {"sh:/abs/dir", "abs/dir/f", true},
    // re: found anywhere, nothing appended.
    {"re:^home/[^/]+\\.tmp/", "home/x.tmp/a", true},
    {"re:^home/[^/]+\\.tmp/", "home/x.tmp", false},
    {"re:\\.tmp$", "a/b.tmp", true},
    {"re:\\.tmp$", "a/b.tmp/c", false},
    {"re:b/c", "a/b/c/d", true},
    {"re:(?i)README", "src/readme", true},
    {"re:(?i)\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Unicode case folding
    // pp: path + "/" begins with the prepared prefix.
    {"pp:/", "anything/at/all", true},
    {"pp:/", "", true},
    {"pp:home/user", "home/user", true},
    {"pp:home/user", "home/user/x", true},
    {"pp:home/user/", "home/user/x", true},
    {"pp:home/user", "home/userx", false},
    {"pp:home/user", "home", false},
    {"pp://home/./x/../user", "home/user/a", true},
    {"pp:home/*", "home/a", false},
    // pf: exact path.
    {"pf:home/user", "home/user", true},
    {"pf:home/user", "home/user/x", false},
    {"pf:/a/./b/../c/", "a/c", true},
    // Characters are code points, invalid bytes are single characters.
    {"sh:caf?", "caf\xc3\xa9", true},
    {"sh:caf??", "caf\xc3\xa9", false},
    {"sh:caf?", "caf\xc3", true},
    {"sh:[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
    {"sh:?", "\xff", true},
    {"sh:\xff*", "\xff" "abc/d", true},
    {"sh:\xfe", "\xff", false},
    {"sh:[\xfe-\xff]x", "\xffx", true},
    {"sh:[!\xff]x", "\xffx", false},
    {"sh:[a-\xff]", "\xee\x80\x80", false},  // U+E000 lies above the raw bytes
    {"sh:[a-\xff]", "\xff", true},
    {"sh:[a-\xff]", "\xe2\x82\xac", true},  // U+20AC
    {"sh:[\xff-\xee\x80\x81]", "\xee\x80\x80", true},
    {"fm:*.o", "\xfe\xff.o", true},
    {"fm:*\xff", "d/a\xff", true},
    {"re:^\xff", "\xff/x", true},
    {"re:^.x$", "\xffx", true},
    {"re:^.x$", "\xc3\xa9x", true},
    {"pp:\xff", "\xff/a", true},
    {"pf:a\xff", "a\xff", true},
    {"pf:a\xff", "a\xfe", false},
};

// Each row parses a fresh pattern, so its match_count starts at zero and rows cannot influence
// each other.
TEST(Patterns, StyleTable) {
  for (const Case& c : kCases) {
    PatternPtr p = parse_pattern(c.pattern);
    EXPECT_EQ(p->match(c.path), c.matches) << c.pattern << " vs " << c.path << " (prepared "
                                           << p->prepared() << ")";
    // A hit must raise the counter by exactly one and a miss must leave it alone.
    EXPECT_EQ(p->match_count, c.matches ? 1u : 0u);
  }
}

// The path is 20000 times "ab/" plus "x", 60001 bytes. A matcher that recursed or saved state per
// level without bound could run out of stack or hit a limit here, and the result would then be an
// error or a false miss.
TEST(Patterns, DeepPathsDoNotExhaustTheMatcher) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "ab/";
  deep += "x";
  EXPECT_TRUE(parse_pattern("sh:**/x")->match(deep));
  EXPECT_TRUE(parse_pattern("sh:**/ab/**/x")->match(deep));
  EXPECT_TRUE(parse_pattern("re:^(?:[^/]*/)*x$")->match(deep));
  // The failing case matters as well: the matcher has to give up on all 20000 levels before it can
  // say no.
  EXPECT_FALSE(parse_pattern("sh:**/y")->match(deep));
}

// text() gives back what the user wrote after the style prefix, while prepared() shows the
// normalised form that is really matched.
TEST(Patterns, TextFormAndPrepared) {
  PatternPtr p = parse_pattern("sh:/home//u/");
  EXPECT_EQ(p->text(), "/home//u/");
  EXPECT_EQ(p->prepared(), "home/u/**/*/");
  // With "/" added to the path, "home/u" becomes "home/u/" and matches with an empty "*", whereas
  // "home/ux" becomes "home/ux/" and does not.
  EXPECT_EQ(parse_pattern("fm:home/u")->prepared(), "home/u/*");
  // An empty prefix begins every path, which is how "pp:/" selects everything.
  EXPECT_EQ(parse_pattern("pp:/")->prepared(), "");
  EXPECT_EQ(parse_pattern("pf:/x/y/")->prepared(), "x/y");
  // A regex is taken as written. Collapsing its slashes could change its meaning.
  EXPECT_EQ(parse_pattern("re:^/x//")->prepared(), "^/x//");
  // The second argument is the style for text that has no prefix of its own.
  EXPECT_EQ(parse_pattern("x", PatternStyle::sh)->prefix(), "sh");
}

// Two letters or digits followed by a colon count as a style prefix, and an unknown one is an
// error. Any other text falls back to the default style and keeps its colon.
TEST(Patterns, StylePrefixParsing) {
  auto unknown = [](std::string_view text) { return pattern_error_of([&] { parse_pattern(text); }); };
  EXPECT_EQ(unknown("xx:foo"), "Unknown pattern style: xx");
  EXPECT_EQ(unknown("ab:c/d"), "Unknown pattern style: ab");
  EXPECT_EQ(unknown("1a:b"), "Unknown pattern style: 1a");
  // The prefix length is counted in characters: these two letters take four bytes.
  EXPECT_EQ(unknown("\xc3\xa9\xc3\xa9:x"), "Unknown pattern style: \xc3\xa9\xc3\xa9");
  // Not a prefix: default style, whole text.
  EXPECT_EQ(parse_pattern("ab")->prefix(), "fm");
  EXPECT_EQ(parse_pattern("ab")->text(), "ab");
  // The colon alone makes this a prefix, even with nothing after it.
  EXPECT_EQ(unknown("ab:"), "Unknown pattern style: ab");
  // One character before the colon is too short for a prefix. In the next two lines "-" and the
  // invalid bytes are not letters or digits.
  EXPECT_EQ(parse_pattern("a:b")->text(), "a:b");
  EXPECT_EQ(parse_pattern("a-:b")->text(), "a-:b");
  EXPECT_EQ(parse_pattern("\xff\xff:b")->text(), "\xff\xff:b");
  EXPECT_EQ(parse_pattern("sh:")->prefix(), "sh");
  // A regex is compiled while parsing, so a broken one is reported here and not at the first
  // match.
  EXPECT_THROW(parse_pattern("re:(unclosed"), PatternError);
}

TEST(Matcher, FirstMatchDecidesAndFallback) {
  // The lines go through PatternOptions as user input would, so the parsing of "+" and "-" is
  // tested along with the order.
  auto build = [](std::vector<std::string> lines) {
    PatternOptions o;
    for (auto& l : lines) o.add_pattern_line(l);
    auto m = std::make_unique<PatternMatcher>(true);
    m->add_inclexcl(o.patterns);
    return m;
  };
  // "good/a.jpg" is decided by the first line and "bad.jpg" by the second. With the lines swapped
  // below, the exclude hits first and the include is never reached.
  auto m = build({"+pics/2018/good", "-pics/2018"});
  EXPECT_TRUE(m->match("pics/2018/good/a.jpg"));
  EXPECT_FALSE(m->match("pics/2018/bad.jpg"));
  EXPECT_TRUE(m->match("other"));  // fallback
  m = build({"-pics/2018", "+pics/2018/good"});
  EXPECT_FALSE(m->match("pics/2018/good/a.jpg"));
  EXPECT_FALSE(m->match("pics/2018/bad.jpg"));

  PatternMatcher none;  // no fallback set: leave out
  EXPECT_FALSE(none.match("x"));
  EXPECT_TRUE(none.empty());
}

// recurse_dir describes the latest match() call only, so each check of it has to follow its own
// match() directly.
TEST(Matcher, PathFullTableAndRecursion) {
  PatternMatcher m(true);
  m.add({parse_pattern("sh:a")}, IECommand::Include);
  m.add({parse_pattern("pf:a/b"), parse_pattern("pf:a/c")}, IECommand::ExcludeNoRecurse);
  m.add({parse_pattern("pf:/a/c/")}, IECommand::Exclude);  // replaces the earlier a/c
  // The third argument sets the pattern's own recurse_dir, here in step with the command: true for
  // Exclude, false for ExcludeNoRecurse.
  m.add({parse_pattern("sh:x", PatternStyle::sh, true)}, IECommand::Exclude);
  m.add({parse_pattern("sh:y", PatternStyle::sh, false)}, IECommand::ExcludeNoRecurse);
  EXPECT_FALSE(m.empty());

  // "sh:a" was added first and matches "a/b" too, yet the exact pf entry decides.
  EXPECT_FALSE(m.match("a/b")) << "pf wins over an earlier include";
  EXPECT_FALSE(m.recurse_dir);
  // The leading slash is ignored, so this finds the entry for "a/c". The flag checked next is true
  // because the later Exclude took the place of ExcludeNoRecurse.
  EXPECT_FALSE(m.match("/a/c"));
  EXPECT_TRUE(m.recurse_dir);
  EXPECT_TRUE(m.match("///a/d"));
  EXPECT_TRUE(m.recurse_dir);
  EXPECT_FALSE(m.match("x"));
  EXPECT_TRUE(m.recurse_dir) << "Exclude still descends";
  EXPECT_FALSE(m.match("y"));
  EXPECT_FALSE(m.recurse_dir) << "ExcludeNoRecurse does not";
  // Nothing matches "z". The fallback answers, and the flag must not keep the false left by "y".
  EXPECT_TRUE(m.match("z"));
  EXPECT_TRUE(m.recurse_dir);

  PatternMatcher e;
  e.add_inclexcl({parse_exclude_pattern("junk")});
  EXPECT_FALSE(e.match("junk/x"));
  EXPECT_FALSE(e.recurse_dir) << "--exclude never descends";
}

// The exclude is added before the include paths, so "home/u/tmp" is left out although "home/u"
// covers it.
TEST(Matcher, IncludePaths) {
  PatternMatcher m;
  m.add_inclexcl({parse_exclude_pattern("home/u/tmp")});
  m.add_includepaths({"home/u", "pf:etc/passwd", "sh:var/*.log", "pp:never"});
  // Naming include paths makes the fallback false: what no pattern matches stays out. An empty
  // list, tested below, makes it true.
  EXPECT_EQ(m.fallback, std::optional<bool>(false));
  EXPECT_TRUE(m.match("home/u/doc"));
  EXPECT_FALSE(m.match("home/u/tmp/x"));
  EXPECT_TRUE(m.match("etc/passwd"));
  EXPECT_FALSE(m.match("etc/group"));
  EXPECT_TRUE(m.match("var/x.log"));
  EXPECT_FALSE(m.match("var/a/x.log"));
  // Only "pp:never" had no hit in the calls above, so these checks depend on the match() calls
  // before them.
  auto unmatched = m.get_unmatched_include_patterns();
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0]->text(), "never");

  PatternMatcher all;
  all.add_includepaths({});
  EXPECT_EQ(all.fallback, std::optional<bool>(true));
  EXPECT_TRUE(all.match("anything"));
  EXPECT_THROW(all.add_includepaths({"zz:x"}), PatternError);
}

// A line is one command character, optional blanks and a value. The checks go through each way
// this can fail, then through the commands that succeed.
TEST(PatternLines, Commands) {
  auto err = [](std::string_view line) { return pattern_error_of([&] { parse_inclexcl_command(line); }); };
  EXPECT_EQ(err(""), "A pattern/command must not be empty.");
  EXPECT_EQ(err("x foo"), "A pattern/command must start with anyone of: -, !, +, R, r, P, p");
  EXPECT_EQ(err("-"), "A pattern/command must have a value part.");
  EXPECT_EQ(err("+   "), "A pattern/command must have a value part.");
  EXPECT_EQ(err("P xx"), "Invalid pattern style: xx");
  // The style command wants the bare name, without the colon used in patterns.
  EXPECT_EQ(err("P sh:"), "Invalid pattern style: sh:");
  EXPECT_EQ(err("- xx:foo"), "Unknown pattern style: xx");

  auto c = parse_inclexcl_command("R /home");
  EXPECT_EQ(c.cmd, IECommand::RootPath);
  EXPECT_EQ(c.root_path, "/home");
  c = parse_inclexcl_command("p  pf");
  EXPECT_EQ(c.cmd, IECommand::PatternStyle);
  EXPECT_EQ(c.style, PatternStyle::pf);
  // No blank is needed after the command character.
  c = parse_inclexcl_command("!tmp");
  EXPECT_EQ(c.cmd, IECommand::ExcludeNoRecurse);
  EXPECT_FALSE(c.pattern->recurse_dir);
  // Pattern lines default to sh, whereas parse_pattern() alone defaults to fm.
  EXPECT_EQ(c.pattern->prefix(), "sh");
  c = parse_inclexcl_command("- \tfm:tmp");
  EXPECT_EQ(c.cmd, IECommand::Exclude);
  EXPECT_TRUE(c.pattern->recurse_dir);
  EXPECT_EQ(c.pattern->prefix(), "fm");
  c = parse_inclexcl_command("+x", PatternStyle::pp);
  EXPECT_EQ(c.pattern->prefix(), "pp");
}

// The directory name holds the process id, so test processes running at the same time do not share
// files. It is removed with its contents after each test.
class PatternFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zelk-patterns-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& contents) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the contents are in
    // the file before the path is returned.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  std::filesystem::path dir_;
};

// Excludes, exclude files, pattern lines and pattern files all append to one list, and its order
// has to be the order of the calls because the first match decides.
TEST_F(PatternFiles, SourcesFormOneListInOrder) {
  // Covers skipped blank and comment lines, also indented ones, and CRLF endings. "P fm" changes
  // the default style for the lines after it in this file, hence "fm:keep" below.
  std::string pf1 = write("p1", "# comment\n\n  R /home  \r\nP fm\n- *.o\n  #indented comment\n+ keep\r\n");
  // "*.o" must come out as sh here: the "P fm" of the first file does not carry over.
  std::string pf2 = write("p2", "- *.o\n! sh:cache\n");
  std::string ex = write("ex", "  a/b  \n#x\n\npp:/c\n");
  PatternOptions o;
  o.add_exclude("first");
  o.add_pattern_file(pf1);
  o.add_exclude_file(ex);
  o.add_pattern_line("R /srv");
  o.add_pattern_line("P pf");  // accepted, no effect on later --pattern options
  o.add_pattern_line("- last");
  o.add_pattern_file(pf2);

  // Root paths from files and from single lines are kept apart from the patterns, in call order.
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/home", "/srv"}));
  std::vector<std::string> got;
  for (auto& e : o.patterns)
    got.push_back(std::string(e.pattern->prefix()) + ":" + e.pattern->text() + "/" +
                  std::to_string(static_cast<int>(e.cmd)) + (e.pattern->recurse_dir ? "r" : ""));
  // The number after "/" is the integer value of the command (3 for "+", 4 for "-", 5 for "!" and
  // for excludes), so renumbering IECommand breaks this list. "r" marks a pattern with recurse_dir
  // set.
  EXPECT_EQ(got, (std::vector<std::string>{"fm:first/5", "fm:*.o/4r", "fm:keep/3r", "fm:a/b/5",
                                           "pp:/c/5", "sh:last/4r", "sh:*.o/4r", "sh:cache/5"}));
}

// A file that cannot be opened must give an Error that is not a PatternError, which is why the
// PatternError handler comes first. Bad contents must give a PatternError.
TEST_F(PatternFiles, FailuresNameTheFileOrLine) {
  PatternOptions o;
  std::string missing = (dir_ / "missing").string();
  try {
    o.add_pattern_file(missing);
    FAIL() << "no error";
  } catch (const PatternError&) {
    FAIL() << "wrong kind";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: [Errno 2] No such file or directory: '" + missing + "'");
  }
  EXPECT_THROW(o.add_exclude_file(dir_.string()), Error);  // a directory: EISDIR on read
  // The first line is valid, so the error has to come from the second.
  EXPECT_THROW(o.add_pattern_file(write("bad", "+ ok\nQ nope\n")), PatternError);
  EXPECT_THROW(o.add_exclude_file(write("bad2", "xx:nope\n")), PatternError);
}

TEST(ShellTranslate, Semantics) {
  auto m = [](std::string_view pat, std::string_view s) {
    return Regex::compile(translate(pat), true).search(s);
  };
  EXPECT_TRUE(m("**/x", "x"));
  EXPECT_TRUE(m("**/x", "a/b/x"));
  EXPECT_FALSE(m("**/x", "a/bx"));
  EXPECT_TRUE(m("a/**", "a/bc"));  // "**" not before "/" is a plain run
  EXPECT_FALSE(m("a/**", "a/b/c"));
  EXPECT_TRUE(m("***/x", "ab/x"));
  EXPECT_FALSE(m("a*", "ab/"));
  EXPECT_TRUE(m("a*", "ab"));
  EXPECT_FALSE(m("a", "ab")) << "end anchor";
  EXPECT_TRUE(Regex::compile(translate("a", ""), true).search("ab")) << "no end expression";
  EXPECT_TRUE(m("[!a-c]", "/"));
  // A reversed range holds no character, so the set never matches, and its negation in the next
  // line matches any character.
  EXPECT_FALSE(m("[c-a]", "b"));
  EXPECT_TRUE(m("[!c-a]", "b"));
  // A bracket that is never closed stands for itself.
  EXPECT_TRUE(m("x[", "x["));
  EXPECT_TRUE(m("a\nb", "a\nb"));
  // The length is given because a plain literal would end at the NUL.
  EXPECT_TRUE(m(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_EQ(translate("a.b*"), "a\\.b[^/]*\\z");
}

TEST(ArchiveNames, RegexFromPattern) {
  auto m = [](std::string_view pat, std::string_view name) {
    // The returned regex has no end anchor, so the helper adds one.
    return Regex::compile(get_regex_from_pattern(pat) + "\\z", true).search(name);
  };
  // An unknown prefix is part of a literal name here, where parse_pattern() would throw.
  EXPECT_TRUE(m("xx:foo", "xx:foo"));
  EXPECT_FALSE(m("xx:foo", "foo"));
  EXPECT_TRUE(m("id:a.c", "a.c"));
  EXPECT_FALSE(m("id:a.c", "abc"));
  EXPECT_TRUE(m("a.c(", "a.c("));
  EXPECT_TRUE(m("sh:host-*", "host-2024"));
  EXPECT_FALSE(m("sh:host-*", "other-host-1"));
  EXPECT_TRUE(m("re:h.st-\\d+", "host-12"));
  EXPECT_FALSE(m("re:h.st-\\d+", "host-12x"));
  EXPECT_TRUE(m("id:\xff*", "\xff*"));
  EXPECT_FALSE(m("id:\xff*", "\xff"));
  EXPECT_TRUE(m("sh:\xff?", "\xff\xc3\xa9"));
  EXPECT_EQ(get_regex_from_pattern("sh:a*"), "a[^/]*");
  // Appending "\\z" to "a|b" would bind it to "b" alone, and "ab" would then match through "a".
  Regex alt = archive_name_regex("re:a|b");
  EXPECT_TRUE(alt.search("a"));
  EXPECT_TRUE(alt.search("b"));
  EXPECT_FALSE(alt.search("ab")) << "the end anchor applies to the whole alternation";
  EXPECT_THROW(archive_name_regex("re:("), PatternError);
}

TEST(RegexView, MapsOnlyInvalidBytes) {
  // buf may hold the mapped text that a returned view points to, so each result is checked before
  // the next call reuses it.
  std::string buf;
  std::string_view ok = "plain/\xc3\xa9";
  EXPECT_EQ(regex_view(ok, buf).data(), ok.data()) << "valid UTF-8 is not copied";
  // The invalid byte 0xFF becomes one four-byte character, and the valid "a" stays as it is.
  EXPECT_EQ(regex_view("a\xff", buf), "a\xf4\x8f\xbf\xbf");  // U+10FFFF
  // Three invalid bytes mapped to four bytes each give 12.
  EXPECT_EQ(regex_view("\xed\xa0\x80", buf).size(), 12u) << "encoded surrogates are three raw bytes";
}

}  // namespace
}  // namespace zelk
