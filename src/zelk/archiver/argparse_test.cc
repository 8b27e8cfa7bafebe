/*
 * Checks the command-line parser from the outside: argument lists go in, and the stored values or
 * the exact text and status of the resulting exit are compared. A fixture builds a main parser
 * whose three commands share the options of a parent parser, and turns a thrown ParserExit into a
 * return value where an exit is expected. The help comparisons are exact down to spaces and line
 * breaks, so a change to the fixture's options has to be carried into the expected texts.
 */
#include "zelk/archiver/argparse.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zelk/helpers/argerrors.h"

namespace zelk::argparse {
namespace {

// A small command line with the features the program uses.
struct Fixture {
  ArgumentParser main{ParserOptions{"prog", "A test program.", {}, false, "", {}}};
  ArgumentParser common{ParserOptions{"prog", "", {}, false, "", {}}};
  Fixture() {
    // Pins the width that usage and help are wrapped to, replacing a value from the environment;
    // the expected texts below are written for it.
    setenv("COLUMNS", "80", 1);
    main.add_argument({"-h", "--help"}, Arg().action(ActionKind::Help).help("show help"));
    main.add_argument({"-V", "--version"}, Arg().version("prog 1.0").help("show version"));
    // Namespace::get demands the exact stored type, so the default is written as int64_t, which is
    // what int_type yields. A plain 1 would be stored as int and fail the check in get<int64_t>.
    main.add_argument({"--lock-wait"}, Arg().type(int_type()).default_value(int64_t(1)).metavar("SECONDS"));
    main.add_argument({"--log-json"}, Arg().store_true());
    main.add_argument({"--log-level"}, Arg().choices({"debug", "info"}));
    main.add_argument({"-v", "--verbose"}, Arg().store_true());
    main.add_argument({"-p", "--progress"}, Arg().store_true());
    common.add_argument({"--umask"}, Arg().type(octal_int()).default_value(int64_t(077)));
    common.add_argument({"--topic"}, Arg().append().default_value(std::vector<std::any>{}));
    auto& subs = main.add_subparsers("required arguments", "", "<command>");
    // The parsers are held through shared_ptr, so this reference stays valid when the add_parser
    // calls below make the vector grow. The empty prog gives the name 'prog list' seen in the
    // error texts.
    ArgumentParser& list = subs.add_parser("list", {"", "List things.", {}, false, "list things", {&common}});
    list.add_argument({"--short"}, Arg().store_true());
    list.add_argument({"--first"}, Arg().type(int_type()).default_value(int64_t(0)));
    auto g = list.add_argument_group("Filters", "Filters narrow the list.");
    auto x = list.add_mutually_exclusive_group(g);
    x.add_argument({"--oldest"}, Arg().metavar("SPAN"));
    x.add_argument({"--newest"}, Arg().metavar("SPAN"));
    list.add_argument({"name"}, Arg().nargs(Nargs::optional()));
    list.add_argument({"paths"}, Arg().nargs(Nargs::any()).extend().metavar("PATH"));
    ArgumentParser& lock = subs.add_parser("with-lock", {"", "", {}, false, "run a command", {&common}});
    lock.add_argument({"repo"});
    lock.add_argument({"command"});
    lock.add_argument({"args"}, Arg().nargs(Nargs::remainder()));
    // An empty help line keeps this command out of the help's command list, yet the invalid choice
    // message still names it.
    subs.add_parser("quiet", {"", "", {}, false, "", {&common}});
  }
  Namespace parse(const std::vector<std::string>& a) { return main.parse_args(a); }
  // If parsing succeeds, the failure is recorded without stopping the test, and the exit returned
  // has status 0 and no text.
  ParserExit fail(const std::vector<std::string>& a) {
    try {
      main.parse_args(a);
    } catch (const ParserExit& e) {
      return e;
    }
    ADD_FAILURE() << "no exit";
    return {};
  }
};

TEST(ArgParse, OptionsPositionalsAndSubParsers) {
  Fixture f;
  // --lock-w and --sh are unique prefixes of --lock-wait and --short, and -vp sets two flags from
  // one word. The first plain word after list fills name, the next two go to paths, and both
  // spellings of --topic append to one list.
  Namespace ns = f.parse({"--lock-w", "5", "-vp", "list", "--sh", "arch", "a", "b", "--topic=x", "--topic", "y"});
  EXPECT_EQ(ns.get<int64_t>("lock_wait"), 5);
  EXPECT_TRUE(ns.flag("verbose"));
  EXPECT_TRUE(ns.flag("progress"));
  EXPECT_TRUE(ns.flag("short"));
  EXPECT_EQ(ns.get<std::string>("name"), "arch");
  EXPECT_EQ(ns.strings("paths"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ns.strings("topic"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ns.get<int64_t>("umask"), 077);
  EXPECT_FALSE(ns.present("oldest"));

  Namespace d = f.parse({"list"});
  EXPECT_EQ(d.get<int64_t>("lock_wait"), 1);
  EXPECT_FALSE(d.present("name"));
  EXPECT_TRUE(d.strings("paths").empty());
  EXPECT_EQ(f.parse({"list", "--umask", "0022"}).get<int64_t>("umask"), 022);
  EXPECT_EQ(f.parse({"list", "--first=3"}).get<int64_t>("first"), 3);
  EXPECT_EQ(f.parse({"--lock-wait=-1", "list"}).get<int64_t>("lock_wait"), -1);
  // "--" ends the options.
  EXPECT_EQ(f.parse({"list", "--", "--short"}).get<std::string>("name"), "--short");
}

TEST(ArgParse, RemainderKeepsEverything) {
  Fixture f;
  // Once /repo and rsync have filled the two plain positionals, the remainder takes what follows
  // unread: even -- is kept as a value, and --short is not treated as an option.
  Namespace ns = f.parse({"with-lock", "/repo", "rsync", "-av", "--delete", "--", "x", "--short"});
  EXPECT_EQ(ns.get<std::string>("repo"), "/repo");
  EXPECT_EQ(ns.get<std::string>("command"), "rsync");
  EXPECT_EQ(ns.strings("args"), (std::vector<std::string>{"-av", "--delete", "--", "x", "--short"}));
  EXPECT_TRUE(f.parse({"with-lock", "/repo", "true"}).strings("args").empty());
}

TEST(ArgParse, ErrorsHaveExactTextsAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  // The prefix tells which parser reports: words that list does not know come back to the main
  // parser and are reported as 'prog', whereas a bad value or a missing argument inside a command
  // is reported as 'prog list' or 'prog with-lock'.
  const std::vector<Case> cases = {
      {{"--frob"}, "prog: error: unrecognized arguments: --frob"},
      {{"list", "a", "--frob", "x"}, "prog: error: unrecognized arguments: --frob x"},
      {{"nope"}, "prog: error: argument <command>: invalid choice: 'nope' (choose from 'list', 'with-lock', 'quiet')"},
      {{"--lock-wait", "x", "list"}, "prog: error: argument --lock-wait: invalid int value: 'x'"},
      {{"--lock-wait"}, "prog: error: argument --lock-wait: expected one argument"},
      {{"--log-level", "loud"}, "prog: error: argument --log-level: invalid choice: 'loud' (choose from 'debug', 'info')"},
      {{"--lo", "1"}, "prog: error: ambiguous option: --lo could match --lock-wait, --log-json, --log-level"},
      {{"--log-json=yes"}, "prog: error: argument --log-json: ignored explicit argument 'yes'"},
      {{"list", "--umask", "99"}, "prog list: error: argument --umask: invalid octal value: '99'"},
      {{"list", "--oldest", "1d", "--newest", "2d"},
       "prog list: error: argument --newest: not allowed with argument --oldest"},
      {{"with-lock", "/repo"}, "prog with-lock: error: the following arguments are required: command, args"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0));
    ParserExit e = f.fail(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    ASSERT_GE(e.err.size(), 2u);
    // Drops the final newline, so that rfind finds the one before the message. With no newline
    // left, npos + 1 wraps to 0 and the whole text is compared.
    std::string body = e.err.substr(0, e.err.size() - 1);
    EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.last_line);
    EXPECT_EQ(e.err.substr(0, 7), "usage: ");
  }
}

TEST(ArgParse, AbbreviationAfterCommandBelongsToTheCommand) {
  Fixture f;
  // "--sh" abbreviates nothing ambiguous in the list parser, while the main parser
  // must not complain about words after the command name.
  EXPECT_TRUE(f.parse({"list", "--sh"}).flag("short"));
}

TEST(ArgParse, ValueParserFailureKinds) {
  ArgumentParser p{ParserOptions{"prog", "", {}, false, "", {}}};
  p.add_argument({"--pos"}, Arg().type({"positive_int_validator", [](const std::string& s) -> std::any {
                                          if (s == "0") throw ArgumentTypeError("must be positive");
                                          if (s == "x") throw ValueError("bad");
                                          return s;
                                        }}));
  try {
    p.parse_args({"--pos", "0"});
    FAIL();
  } catch (const ParserExit& e) {
    EXPECT_EQ(e.err, "usage: prog [--pos POS]\nprog: error: argument --pos: must be positive\n");
  }
  try {
    p.parse_args({"--pos", "x"});
    FAIL();
  } catch (const ParserExit& e) {
    EXPECT_EQ(e.err, "usage: prog [--pos POS]\nprog: error: argument --pos: invalid positive_int_validator value: 'x'\n");
  }
}

TEST(ArgParse, HelpAndVersionExitZero) {
  Fixture f;
  ParserExit v = f.fail({"-V"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "prog 1.0\n");
  ParserExit h = f.fail({"--help"});
  EXPECT_EQ(h.status, 0);
  // Descriptions start at column 24. The first usage line is 56 columns long, and the --log-level
  // part would bring it to 83, past the 80 set in the fixture, so it moves to the next line.
  EXPECT_EQ(h.out,
            "usage: prog [-h] [-V] [--lock-wait SECONDS] [--log-json]\n"
            "            [--log-level {debug,info}] [-v] [-p]\n"
            "            <command> ...\n"
            "\n"
            "A test program.\n"
            "\n"
            "options:\n"
            "  -h, --help            show help\n"
            "  -V, --version         show version\n"
            "  --lock-wait SECONDS\n"
            "  --log-json\n"
            "  --log-level {debug,info}\n"
            "  -v, --verbose\n"
            "  -p, --progress\n"
            "\n"
            "required arguments:\n"
            "  <command>\n"
            "    list                list things\n"
            "    with-lock           run a command\n");
}

TEST(ArgParse, SubParserHelpShowsGroupsAndExclusiveUsage) {
  Fixture f;
  // Relies on the command collection being the last action added to main; an option added after it
  // in the fixture would make back() return an action whose subparsers pointer is null.
  ArgumentParser& list = *f.main.actions().back()->subparsers->find("list");
  list.set_epilog([] { return std::string("Epilog text\n  kept as written."); });
  // The exclusive pair wraps as one unit and is missing from the options section because it
  // belongs to Filters. The epilog's line break and indentation come through unchanged.
  EXPECT_EQ(list.format_help(),
            "usage: prog list [--umask UMASK] [--topic TOPIC] [--short] [--first FIRST]\n"
            "                 [--oldest SPAN | --newest SPAN]\n"
            "                 [name] [PATH ...]\n"
            "\n"
            "List things.\n"
            "\n"
            "positional arguments:\n"
            "  name\n"
            "  PATH\n"
            "\n"
            "options:\n"
            "  --umask UMASK\n"
            "  --topic TOPIC\n"
            "  --short\n"
            "  --first FIRST\n"
            "\n"
            "Filters:\n"
            "  Filters narrow the list.\n"
            "\n"
            "  --oldest SPAN\n"
            "  --newest SPAN\n"
            "\n"
            "Epilog text\n"
            "  kept as written.\n");
}

}  // namespace
}  // namespace zelk::argparse
