/*
 * Exercises command-line parsing from the parser builders to the merged namespace, along with help
 * output and shell word splitting. The fixture builds a complete parser with an extra ls command,
 * feeds it argument vectors through parse_command_line, and either reads the resulting values or
 * catches the exit and compares its status and text. No handler is run. Defaults depend on
 * process-wide environment variables, so these are reset before each fixture test, and a variable
 * must be set before the parser is built.
 */
#include "zelk/archiver/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zelk/archiver/help_cmd.h"
#include "zelk/constants.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/patterns.h"

namespace zelk {
namespace {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::ParserExit;

int nop(Archiver&, Namespace&) { return 0; }

// Stand-ins for command parsers of later command groups, built the way they build theirs
// ("ls" stands for a listing command without clashing with the real list).
void build_test_commands(ParserBuildContext& ctx) {
  ArgumentParser& list = add_command_parser(
      ctx, "ls", {"", "List archive contents.", command_epilog("\n    See :ref:`zelk_patterns`.\n"), false, "ls", {}});
  // The handler name differs from the command word: checks after parsing see func_name "list",
  // while usage and error lines say "zelk ls".
  set_handler(list, "list", nop);
  list.add_argument({"--list"}, Arg().dest("output_list").store_true());
  list.add_argument({"name"}, Arg().nargs(argparse::Nargs::optional()));
  define_archive_filters_group(list);
  define_exclusion_group(list, true, true);
  // Extending instead of storing matters because a root pattern also adds to paths: "R /root"
  // followed by p1 p2 must give /root, p1, p2.
  list.add_argument({"paths"}, Arg().nargs(argparse::Nargs::any()).extend().metavar("PATH"));

  // "create" is a built-in command now; the tests below parse its real parser.

  // "key" is a built-in command group now; the tests below parse its real parser.
}

struct ParserFixture : ::testing::Test {
  // Tests change ZELK_LOCK_WAIT and may leave it set, so it is cleared here. COLUMNS fixes the
  // wrap width, on which the searches for help phrases depend.
  void SetUp() override {
    unsetenv("ZELK_LOCK_WAIT");
    unsetenv("ZELK_REPO");
    setenv("COLUMNS", "80", 1);
  }
  // A new parser for every call lets a changed ZELK_LOCK_WAIT take effect in the next parse.
  ParserSet make() { return build_parser("zelk", {build_test_commands}); }
  Namespace parse(const std::vector<std::string>& a) { return parse_command_line(make(), a); }
  // Returns the expected exit for inspection. If parsing succeeds, the test is marked failed and
  // an empty exit is returned, so the caller carries on; an exception of another type, such as
  // Error, passes through.
  ParserExit fail(const std::vector<std::string>& a) {
    try {
      parse(a);
    } catch (const ParserExit& e) {
      return e;
    }
    ADD_FAILURE() << "no parser exit";
    return {};
  }
  // Expects text ending in a newline, which is cut off first: "usage\nerror\n" gives "error". With
  // a single line rfind returns npos, and adding 1 wraps to 0, so the whole line is kept.
  static std::string last_line(const std::string& s) {
    std::string body = s.substr(0, s.size() - 1);
    return body.substr(body.rfind('\n') + 1);
  }
};

TEST_F(ParserFixture, CommonOptionsAtThreeLevels) {
  EXPECT_EQ(parse({"--info", "ls"}).get<std::string>("log_level"), "info");
  EXPECT_EQ(parse({"ls", "--info"}).get<std::string>("log_level"), "info");
  EXPECT_EQ(parse({"--debug", "ls", "--warning"}).get<std::string>("log_level"), "warning");
  EXPECT_EQ(parse({"ls"}).get<std::string>("log_level"), "warning");
  // Lists are joined across the levels rather than overridden: a from the program, b from the
  // group, c from the final command.
  Namespace t = parse({"--debug-topic", "a", "key", "--debug-topic", "b", "export", "--debug-topic", "c"});
  EXPECT_EQ(t.strings("debug_topics"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.get<std::string>("func_name"), "key export");
  EXPECT_EQ(parse({"--lock-wait", "5", "create", "--lock-wait", "7", "n", "p"}).get<int64_t>("lock_wait"), 7);
  // The command level was not given a value, so its marker must leave the 5 alone; a real default
  // there would replace it with 1.
  EXPECT_EQ(parse({"--lock-wait", "5", "create", "n", "p"}).get<int64_t>("lock_wait"), 5);
  EXPECT_EQ(parse({"ls"}).get<int64_t>("lock_wait"), 1);
  setenv("ZELK_LOCK_WAIT", "9", 1);
  EXPECT_EQ(parse({"ls"}).get<int64_t>("lock_wait"), 9);
  setenv("ZELK_LOCK_WAIT", "soon", 1);
  // The environment default goes through the same conversion as a typed value, so a bad one is
  // reported as a usage error of --lock-wait.
  ParserExit bad = fail({"ls"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(last_line(bad.err), "zelk: error: argument --lock-wait: invalid int value: 'soon'");
  setenv("ZELK_LOCK_WAIT", "-1", 1);
  EXPECT_EQ(last_line(fail({"ls"}).err),
            "zelk: error: argument --lock-wait: A non-negative number of seconds is required: -1");
  unsetenv("ZELK_LOCK_WAIT");
  // Values beyond 32 bits are clamped to 2147483647 instead of being rejected.
  EXPECT_EQ(parse({"--lock-wait", "99999999999", "ls"}).get<int64_t>("lock_wait"), INT32_MAX);
  // No suffixed names survive merging; lock is absent unless --bypass-lock is given.
  Namespace ns = parse({"ls"});
  for (const auto& [k, v] : ns.items()) EXPECT_EQ(k.find("command"), std::string::npos) << k;
  EXPECT_FALSE(ns.has("lock"));
  EXPECT_FALSE(ns.present("location") && ns.get<Location>("location").valid);
  // The argument is read as octal: 0027 is 2*8+7 = 23, the same as the C++ literal 027.
  EXPECT_EQ(parse({"--umask", "0027", "ls"}).get<int64_t>("umask"), 027);
}

TEST_F(ParserFixture, CommandLevelHelpShowsMainDefault) {
  setenv("ZELK_LOCK_WAIT", "3", 1);
  ParserSet set = make();
  std::string main_help = set.main->format_help();
  std::string list_help = set.subparsers->find("ls")->format_help();
  EXPECT_NE(main_help.find("lock (default: 3)."), std::string::npos) << main_help;
  // The command level holds only the "not given" marker, yet its help must show the main level's
  // default.
  EXPECT_NE(list_help.find("lock (default: 3)."), std::string::npos) << list_help;
  EXPECT_NE(list_help.find("\n\nSee \"zelk help patterns\".\n"), std::string::npos) << list_help;
}

TEST_F(ParserFixture, BypassLockOnlyWhereAllowed) {
  Namespace ok = parse({"ls", "--bypass-lock"});
  EXPECT_FALSE(ok.get<bool>("lock"));
  try {
    // The refusal is an Error and not a ParserExit, so the fail helper would not catch it.
    parse({"create", "--bypass-lock", "n", "p"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: Not allowed to bypass locking mechanism for chosen command");
    EXPECT_EQ(e.exit_code(), 2);
  }
}

TEST_F(ParserFixture, ChecksAndFilterErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The prefix shows who reports the problem: "zelk ls" for the command's own options, plain
  // "zelk" for main-level options and for the checks that run after parsing.
  const std::vector<Case> cases = {
      {{"ls", "-a", "x", "-a", "y"}, "zelk ls: error: argument -a/--match-archives: There can be only one."},
      {{"ls", "--first", "1", "--last", "2"}, "zelk ls: error: argument --last: not allowed with argument --first"},
      {{"ls", "--first", "0"}, "zelk ls: error: argument --first: A positive integer is required: 0"},
      {{"ls", "--sort-by", "size"}, "zelk ls: error: argument --sort-by: invalid SortBySpec value: 'size'"},
      {{"ls", "-e", "xx:foo"}, "zelk ls: error: argument -e/--exclude: invalid parse_exclude_pattern value: 'xx:foo'"},
      {{"ls", "--pattern", "+ xx:foo"}, "zelk ls: error: argument --pattern: Unknown pattern style: xx"},
      {{"ls", "--exclude-from", "/nonexistent/x"},
       "zelk ls: error: argument --exclude-from: [Errno 2] No such file or directory: '/nonexistent/x'"},
      {{"--progress", "ls", "--list"}, "zelk: error: Options --progress and --list do not play nicely together."},
      {{"create", "n"}, "zelk: error: Need at least one PATH argument."},
      {{"create", "--paths-from-stdin", "n", "p"}, "zelk: error: Must not pass PATH with --paths-from-stdin."},
      {{"--lock-wait", "x"}, "zelk: error: argument --lock-wait: invalid int value: 'x'"},
      {{"--lock-wait", "-5", "ls"}, "zelk: error: argument --lock-wait: A non-negative number of seconds is required: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParserExit e = fail(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(last_line(e.err), c.line);
  }
  // The same --progress and --list pair refused above is accepted once --log-json is added.
  EXPECT_TRUE(parse({"--progress", "--log-json", "ls", "--list"}).flag("output_list"));
  EXPECT_TRUE(parse({"create", "--paths-from-stdin", "n"}).flag("paths_from_stdin"));
}

TEST_F(ParserFixture, PatternsPathsAndPlaceholders) {
  Namespace ns = parse({"ls", "-e", "a", "--pattern", "R /root", "--pattern", "+ sh:b/*", "n", "p1", "p2",
                        "--sort-by", "name,timestamp", "-a", "sh:{user}-*"});
  auto patterns = ns.list<InclExclPattern>("patterns");
  // Three pattern options leave two patterns, because "R /root" becomes a path. The -e entry comes
  // first, as given.
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].cmd, IECommand::ExcludeNoRecurse);
  EXPECT_EQ(patterns[1].cmd, IECommand::Include);
  EXPECT_EQ(ns.strings("paths"), (std::vector<std::string>{"/root", "p1", "p2"}));
  EXPECT_EQ(ns.get<std::string>("sort_by"), "name,ts");
  EXPECT_EQ(parse({"ls"}).get<std::string>("sort_by"), "ts");
  // The user name varies by machine, so only the disappearance of the placeholder is checked.
  EXPECT_EQ(ns.get<std::string>("match_archives").find("{user}"), std::string::npos);
  EXPECT_EQ(ns.get<int64_t>("strip_components"), 0);
  EXPECT_EQ(parse({"ls", "--strip-components", "2"}).get<int64_t>("strip_components"), 2);
}

TEST_F(ParserFixture, HandlersAndFallbacks) {
  EXPECT_TRUE(parse({"ls"}).present("func"));
  // A group without a subcommand has no func and falls back to fallback_func; options without any
  // command leave fallback2_func. This is the order in which get_func looks.
  Namespace key = parse({"key"});
  EXPECT_FALSE(key.present("func"));
  EXPECT_TRUE(key.present("fallback_func"));
  Namespace info = parse({"--info"});
  EXPECT_FALSE(info.present("func"));
  EXPECT_TRUE(info.present("fallback2_func"));
  // An empty command line counts as -h, hence status 0 and the usage text in out rather than err.
  ParserExit none = fail({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out.substr(0, 12), "usage: zelk ");
  ParserExit v = fail({"-V"});
  EXPECT_EQ(v.out, "zelk " + std::string(VERSION) + "\n");
  ParserExit kh = fail({"key", "--help"});
  EXPECT_EQ(kh.status, 0);
  EXPECT_EQ(kh.out.substr(0, 16), "usage: zelk key ");
}

TEST_F(ParserFixture, UnknownHelpTopicListsCommandsAndTopics) {
  ParserSet set = make();
  try {
    print_help_for(*set.main, set.commands(), "frobnicate", false, false);
    FAIL();
  } catch (const ParserExit& e) {
    EXPECT_EQ(e.status, 2);
    std::string tail = e.err.substr(e.err.find("zelk: error:"));
    // The command list is sorted and includes the ls added by this test file, so a new top-level
    // command or help topic changes this text.
    EXPECT_EQ(tail,
              "zelk: error: No help available on frobnicate.\n"
              "Try one of the following:\n"
              "    Commands: benchmark, break-lock, check, compact, config, create, debug, delete, diff, export-tar, extract, help, import-tar, info, key, list, ls, mount, prune, rcompress, rcreate, rdelete, recreate, rename, rinfo, rlist, serve, transfer, umount, with-lock\n"
              "    Topics: compression, match-archives, patterns, placeholders\n");
  }
}

TEST(ForcedServe, ShellSplit) {
  EXPECT_EQ(shell_split("a 'b c' \"d\\\"e\" f\\ g"), (std::vector<std::string>{"a", "b c", "d\"e", "f g"}));
  // Blank input gives no words, not one empty word.
  EXPECT_EQ(shell_split("  "), std::vector<std::string>{});
  EXPECT_THROW(shell_split("a 'b"), ValueError);
  EXPECT_THROW(shell_split("a \\"), ValueError);
}

}  // namespace
}  // namespace zelk
