// The command line as users meet it: main and command help, help topics, usage errors
// with their exit code 2, and the refusal rules of a forced `serve` command. The help texts
// are held to the program: their examples run, the options they name exist, the outputs and
// status letters they name are printed, and what they say of exit codes holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cli/cli_helper.h"
#include "cli/v1repo_helper.h"
#include "tree_diff.h"
#include "zelk/archiver/help_cmd.h"
#include "zelk/helpers/nanorst.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using testing_support::tree_diff_detail::write_file;

// Fixes the layout at 80 columns, so that the texts compared below do not depend on the terminal
// or environment the tests run in.
RunOptions columns() {
  RunOptions o;
  o.env = {{"COLUMNS", "80"}};
  return o;
}

// Checks the output of `help` in detail once and then holds the other ways of asking to that same
// text, so a change of wording needs an edit in one place.
TEST(CliHelp, MainHelpThreeWays) {
  CliEnv env;
  RunResult h = env.run(zelk_bin(), {"help"}, columns());
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out.substr(0, 12), "usage: zelk ");
  EXPECT_TRUE(has(h.out, "\nZelk - Deduplicated Backups\n"));
  EXPECT_TRUE(has(h.out, "\nrequired arguments:\n  <command>\n"));
  EXPECT_TRUE(has(h.out, "\n    help                Extra help\n"));
  EXPECT_TRUE(has(h.out, "\nCommon options:\n"));
  EXPECT_TRUE(has(h.out, "  -r REPO, --repo REPO  repository to use\n"));
  // The builders' order, not the alphabet.
  size_t rinfo = h.out.find("\n    rinfo "), rlist = h.out.find("\n    rlist "), rename = h.out.find("\n    rename ");
  // find gives npos, the largest size_t, for a name that is missing. On the left of EXPECT_LT that
  // fails, so a lost rdelete, rinfo or rlist shows up here.
  EXPECT_LT(h.out.find("\n    rdelete "), rinfo);
  EXPECT_LT(rinfo, rlist);
  EXPECT_LT(rlist, rename);
  // A missing rename would be npos and so pass as the larger side of the comparison above; it
  // needs this test of its own.
  EXPECT_NE(rename, std::string::npos);
  size_t recreate = h.out.find("\n    recreate "), rcompress = h.out.find("\n    rcompress ");
  EXPECT_LT(rlist, recreate);
  EXPECT_LT(recreate, rename);
  EXPECT_LT(h.out.find("\n    prune "), rcompress);
  EXPECT_LT(rcompress, h.out.find("\n    rcreate "));
  EXPECT_EQ(env.run(zelk_bin(), {"--help"}, columns()).out, h.out);
  // An empty command line counts as a request for help: exit code 0 and standard output, not a
  // usage error.
  RunResult none = env.run(zelk_bin(), {}, columns());
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, h.out);
  RunResult info = env.run(zelk_bin(), {"--info"}, columns());
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_EQ(info.out, h.out);
}

TEST(CliHelp, CommandHelpAndTopics) {
  CliEnv env;
  RunResult c = env.run(zelk_bin(), {"help", "help"}, columns());
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.out.substr(0, 17), "usage: zelk help ");
  EXPECT_TRUE(has(c.out, "\nExtra help\n\npositional arguments:\n  TOPIC                 additional help on TOPIC\n"));
  EXPECT_EQ(env.run(zelk_bin(), {"help", "--help"}, columns()).out, c.out);
  EXPECT_EQ(env.run(zelk_bin(), {"help", "--usage-only", "help"}, columns()).out, c.out);
  // The help command has no epilog, which leaves just the final newline here and is also why
  // --usage-only above equals the full help.
  EXPECT_EQ(env.run(zelk_bin(), {"help", "--epilog-only", "help"}, columns()).out, "\n");
  // The expected text comes from the program's own topic table and renderer, so the equality shows
  // that the command passes it on unchanged. Markup the renderer itself left behind would be on
  // both sides, which is why escapes and double backquotes are looked for separately.
  for (const auto& [topic, text] : help_topics()) {
    SCOPED_TRACE(topic);
    RunResult t = env.run(zelk_bin(), {"help", topic});
    EXPECT_EQ(t.exit_code, 0);
    // Written to a pipe: plain text, no escapes, no markup left.
    EXPECT_EQ(t.out, rst_to_text(text) + "\n");
    EXPECT_FALSE(has(t.out, "\x1b["));
    EXPECT_FALSE(has(t.out, "``"));
  }
  RunResult p = env.run(zelk_bin(), {"help", "patterns"});
  EXPECT_TRUE(has(p.out, "\nExamples:\n\n    # Exclude '/home/user/file.o' but not '/home/user/file.odt':\n"
                         "    $ zelk create -e '*.o' archive /\n"));
  EXPECT_TRUE(has(p.out, "\nWarning:\nPatterns from untrusted sources can make matching very slow.\n"));
  RunResult del = env.run(zelk_bin(), {"help", "--epilog-only", "delete"});
  EXPECT_TRUE(has(del.out, "zelk help match-archives")) << del.out;
  EXPECT_TRUE(has(del.out, "\"Original size\"")) << del.out;
  EXPECT_FALSE(has(del.out, "All archives")) << del.out;
  RunResult comp = env.run(zelk_bin(), {"help", "compression"});
  EXPECT_TRUE(has(comp.out, "\nzstd[,L]\n    Modern compression from low to high speed and ratio; level L from 1 to\n    22, default 3.\n"));
}

TEST(CliHelp, UnknownTopic) {
  CliEnv env;
  RunResult r = env.run(zelk_bin(), {"help", "frobnicate"}, columns());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, 12), "usage: zelk ");
  EXPECT_TRUE(has(r.err, "\nzelk: error: No help available on frobnicate.\nTry one of the following:\n"
                         "    Commands: benchmark, break-lock, check, compact, config, create, debug, delete, diff, export-tar, extract, help, import-tar, info, key, list, mount, prune, rcompress, rcreate, rdelete, recreate, rename, rinfo, rlist, serve, transfer, umount, with-lock\n"
                         "    Topics: compression, match-archives, patterns, placeholders\n"));
}

// Each case runs the program once and compares the last line of standard error. The name before
// "error:" differs: a bad value given to help's own option is reported as "zelk help", while
// left-over arguments and a bad value from the environment are reported as plain "zelk".
TEST(CliUsage, ErrorsEndWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The whole last line of standard error without its newline. Empty means that just the start
    // of the message is checked, as for the --repo case.
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {{"--frob"}, {}, "zelk: error: unrecognized arguments: --frob"},
      {{"nosuch"}, {}, "zelk: error: argument <command>: invalid choice: 'nosuch' (choose from 'benchmark', 'check', 'compact', 'config', 'create', 'debug', 'delete', 'diff', 'extract', 'help', 'info', 'key', 'list', 'break-lock', 'with-lock', 'mount', 'umount', 'prune', 'rcompress', 'rcreate', 'rdelete', 'rinfo', 'rlist', 'recreate', 'rename', 'serve', 'export-tar', 'import-tar', 'transfer')"},
      {{"help", "--lock-wait", "x"}, {}, "zelk help: error: argument --lock-wait: invalid int value: 'x'"},
      {{"help", "--lock-w"}, {}, "zelk help: error: argument --lock-wait: expected one argument"},
      {{"help", "a", "b"}, {}, "zelk: error: unrecognized arguments: b"},
      {{"help"}, {{"ZELK_LOCK_WAIT", "soon"}}, "zelk: error: argument --lock-wait: invalid int value: 'soon'"},
      {{"help", "--repo", "ssh://-oProxyCommand=x/repo"}, {}, ""},
  };
  CliEnv env;
  for (const auto& c : cases) {
    // Labels a failure with the first two arguments, for example "help --lock-wait" for the case
    // that also passes "x".
    SCOPED_TRACE(c.args.at(0) + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunOptions o = columns();
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    RunResult r = env.run(zelk_bin(), c.args, o);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.last_line.empty()) {
      EXPECT_TRUE(has(r.err, "zelk help: error: argument -r/--repo: ")) << r.err;
      continue;
    }
    // Drops the final newline so that rfind meets the one before the last line: "usage: ...\nzelk:
    // error: x\n" gives "zelk: error: x". With empty output the length wraps round to npos, substr
    // returns an empty string, and the comparison fails without throwing.
    std::string body = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.last_line);
    EXPECT_EQ(r.err.substr(0, 7), "usage: ");
  }
  // The option parses, but the command refuses it afterwards. That is why the message is a single
  // "Error:" line with no usage text before it, though the exit code is still 2.
  RunResult bypass = env.run(zelk_bin(), {"help", "--bypass-lock"});
  EXPECT_EQ(bypass.exit_code, 2);
  EXPECT_EQ(bypass.err, "Error: Not allowed to bypass locking mechanism for chosen command\n");
}

TEST(CliForcedServe, ClientTakesOnlyItsThreeSettings) {
  CliEnv env;
  // Plays both sides of an SSH forced command: `args` is the command line fixed on the server,
  // `original` is what the client asked for, handed over in SSH_ORIGINAL_COMMAND. The stub prints
  // the settings that result.
  auto run = [&](const std::vector<std::string>& args, const std::string& original) {
    RunOptions o;
    o.env = {{"SSH_ORIGINAL_COMMAND", original}};
    return env.run(testprog("serve_stub"), args, o);
  };
  // Both sides set both values, which shows who wins: the client's lock wait of 5 replaces 10, but
  // its umask 0000 is dropped and the server's 0027 stays.
  RunResult r = run({"--umask", "0027", "--lock-wait", "10", "serve"}, "zelk serve --lock-wait 5 --umask 0000");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "lock_wait=5 umask=0027 level=warning topics=\n");
  // Leading VAR=value words and a full path to the program are accepted in the client's line. It
  // names no lock wait, so the server's 10 remains, while its log level and debug topic are taken
  // over.
  RunResult keep = run({"--lock-wait", "10", "serve"}, "LANG=C X=1 /usr/bin/zelk serve --debug-topic t --info");
  EXPECT_EQ(keep.out, "lock_wait=10 umask=0077 level=info topics=t\n");
  // Pairs of a client command line and a part of the reason given for refusing it. The common
  // start of the message is checked separately in the loop.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"zelk help", "only 'serve' is allowed, not 'help'."},
      {"zelk", "only 'serve' is allowed, not a missing command."},
      {"zelk serve 'unclosed", "cannot parse it: No closing quotation"},
      {"zelk serve --frob", "unrecognized arguments: --frob"},
      {"zelk serve --help", "help or version requested"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    RunResult f = run({"serve"}, text);
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(has(f.err, "Refusing the client's command line (SSH_ORIGINAL_COMMAND): ")) << f.err;
    EXPECT_TRUE(has(f.err, why)) << f.err;
  }
  // Without a forced command, or for other commands, the variable is not looked at.
  RunOptions o;
  // The value would be refused under a forced `serve`, as the first refused pair shows, so exit
  // code 0 here means it was ignored.
  o.env = {{"SSH_ORIGINAL_COMMAND", "zelk help"}};
  EXPECT_EQ(env.run(zelk_bin(), {"help", "help"}, o).exit_code, 0);
}

// ---- the help texts held to the program ------------------------------------------------

// Wide enough that no option list or usage line is wrapped.
RunOptions wide() {
  RunOptions o;
  o.env = {{"COLUMNS", "1000"}};
  return o;
}

// The commands that a help text lists under "<command>" (the main help, a command group's).
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  // The newlines on both sides make this match a line holding nothing but the indented word, so a
  // <command> inside the usage line is not taken for the list.
  const std::string heading = "\n  <command>\n";
  size_t at = help.find(heading);
  // An empty result is normal for a command without sub-commands, and it is what ends the walk in
  // all_help_texts().
  if (at == std::string::npos) return names;
  std::istringstream in(help.substr(at + heading.size()));
  // The list ends at the first line indented by less than four spaces. Within it a name starts
  // exactly at column 4, and deeper lines are wrapped help and are skipped. For "    help
  // Extra help" the next space is at 8, so substr(4, 4) gives "help"; with no space after the name
  // the rest of the line is taken.
  for (std::string line; std::getline(in, line) && line.starts_with("    ");)
    if (line.size() > 4 && line[4] != ' ') names.push_back(line.substr(4, line.find(' ', 4) - 4));
  return names;
}

struct HelpText {
  std::string name;  // "zelk", "create", "key export", "help patterns"
  std::string text;
};

// Every help text of the program: the main help, each command and sub-command, each topic.
const std::vector<HelpText>& all_help_texts() {
  // Built on the first call and kept for the rest of the process, since it starts the program once
  // per text. A failure while building is therefore reported in whichever test asks first.
  static const std::vector<HelpText> texts = [] {
    CliEnv env;
    auto help = [&](const std::vector<std::string>& args) {
      RunResult r = env.run(zelk_bin(), args, wide());
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return r.out;
    };
    std::vector<HelpText> out{{"zelk", help({"--help"})}};
    // A work list of command words that grows while it is walked: {"key"} is asked for its help,
    // and a sub-command "export" listed there is added as {"key", "export"}, later stored under
    // the name "key export".
    std::vector<std::vector<std::string>> todo;
    for (const auto& c : listed_commands(out[0].text)) todo.push_back({c});
    for (size_t i = 0; i < todo.size(); ++i) {
      std::vector<std::string> args = todo[i];
      std::string name;
      for (const auto& a : args) name += (name.empty() ? "" : " ") + a;
      args.push_back("--help");
      std::string text = help(args);
      for (const auto& sub : listed_commands(text)) {
        std::vector<std::string> deeper = todo[i];
        deeper.push_back(sub);
        todo.push_back(deeper);
      }
      out.push_back({name, text});
    }
    // The "help " prefix keeps topics apart from commands in the names that help_of() looks up.
    for (const auto& [topic, source] : help_topics()) out.push_back({"help " + topic, help({"help", topic})});
    return out;
  }();
  return texts;
}

// Looks a text up by its exact name. An unknown name records a failure and gives an empty text, so
// the caller's own searches go on and fail in the normal way.
const std::string& help_of(const std::string& name) {
  for (const auto& h : all_help_texts())
    if (h.name == name) return h.text;
  ADD_FAILURE() << "no help text " << name;
  // Static because the function returns a reference, which must outlive the call.
  static const std::string none;
  return none;
}

// A newline at the end adds no empty last line, while blank lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns one capture group of each match, as copies, so `text` may be a temporary such as the
// substr passed in below. A group that took no part in a match comes back as an empty string.
std::vector<std::string> matches(const std::string& text, const std::regex& re, size_t group) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.push_back((*it)[group]);
  return found;
}

// A blank line, or one of spaces alone, counts as 0 and so as not indented.
size_t indentation(const std::string& line) {
  size_t n = line.find_first_not_of(' ');
  return n == std::string::npos ? 0 : n;
}

TEST(CliHelpTexts, NoArchiveSyntaxOrMarkupOfAnotherProgram) {
  // Guards the loops below: if the command lists were no longer recognised, few texts would be
  // collected and the checks would pass without looking at much.
  ASSERT_GT(all_help_texts().size(), 40u);
  for (const auto& h : all_help_texts()) {
    SCOPED_TRACE(h.name);
    // REPO::ARCHIVE is not how this program names an archive; markup is rendered, never shown.
    for (const auto& line : lines_of(h.text))
      for (const char* other : {"::", "`"}) EXPECT_FALSE(has(line, other)) << line;
  }
}

TEST(CliHelpTexts, OptionsTheyNameExist) {
  // Every option of every command, from the option lists ("  -r REPO, --repo REPO  help").
  std::set<std::string> options;
  // Applied to the part between the two leading spaces and the double space before the
  // description: "-r REPO, --repo REPO" gives -r and --repo. REPO is skipped because a name must
  // start with a dash at the beginning or after a comma and space.
  const std::regex option_name(R"((?:^|, )(--?[A-Za-z0-9][\w-]*))");
  for (const auto& h : all_help_texts())
    for (const auto& line : lines_of(h.text))
      if (line.starts_with("  -"))
        for (const auto& o : matches(line.substr(2, line.find("  ", 2) - 2), option_name, 1)) options.insert(o);
  // Stops with one clear failure if the lists were not parsed, instead of one for each option
  // mentioned. The last two names come from commands, so it also shows that more than the main
  // help was read.
  ASSERT_TRUE(options.count("--repo") && options.count("--tar-format") && options.count("--keep-within"));
  // Options of other programs that the help mentions.
  const std::map<std::string, std::string> foreign = {{"--id", "of backup-vm, the program in create's stdin example"},
                                                       {"--install", "of cmake, in mount's install step"}};
  // The character before the dashes must be neither a word character nor a dash, so dashes inside
  // a word do not count. A bare "--" that ends the options is skipped too, since a letter must
  // follow.
  const std::regex long_option(R"((?:^|[^\w-])(--[A-Za-z][\w-]*))");
  // Needs at least two characters after a single dash: "-repo" is caught, "-r" is not, and
  // "--repo" fails because its second character is no letter. Grouped short options such as
  // rsync's "-av" would match too, hence the limit to lines that are not code.
  const std::regex one_dash_word(R"((?:^|[\s(\["'])(-[A-Za-z][A-Za-z-]+))");
  for (const auto& h : all_help_texts()) {
    SCOPED_TRACE(h.name);
    for (const auto& line : lines_of(h.text)) {
      for (const auto& o : matches(line, long_option, 1))
        EXPECT_TRUE(options.count(o) || foreign.count(o)) << o << " in: " << line;
      // A long option written with one dash; code blocks (indented) may show other programs' options.
      if (indentation(line) < 4)
        for (const auto& o : matches(line, one_dash_word, 1)) ADD_FAILURE() << o << " in: " << line;
    }
  }
}

TEST(CliHelpTexts, ReferencesNameWhatExists) {
  // Commands and topics go into one set because `zelk help NAME` accepts both.
  std::set<std::string> names;
  for (const auto& c : listed_commands(help_of("zelk"))) names.insert(c);
  for (const auto& [topic, source] : help_topics()) names.insert(topic);
  // The second pattern knows two ways of pointing at a heading: "Title" in zelk COMMAND, and
  // "Title" below. Group 2 is set in the first form alone.
  const std::regex help_ref(R"(zelk help ([a-z-]+))"), titled_ref(R"re("([^"]+)" (?:in zelk ([a-z-]+)|below))re");
  for (const auto& h : all_help_texts()) {
    SCOPED_TRACE(h.name);
    for (const auto& n : matches(h.text, help_ref, 1)) EXPECT_TRUE(names.count(n)) << "zelk help " << n;
    for (std::sregex_iterator it(h.text.begin(), h.text.end(), titled_ref), end; it != end; ++it) {
      // For "below" the heading must be in the same text, otherwise in the help of the command
      // named. If there is no such command, help_of() adds a failure of its own.
      const std::string where = (*it)[2].matched ? std::string((*it)[2]) : h.name;
      // The newlines around the title demand a line of its own, so the quoted reference itself
      // cannot satisfy the check.
      EXPECT_TRUE(has(help_of(where), "\n" + std::string((*it)[1]) + "\n")) << (*it)[0] << ": no such heading";
    }
    // Documents that the program does not ship.
    for (const char* doc : {"FAQ", "Internals", "the docs", "documentation"}) EXPECT_FALSE(has(h.text, doc)) << doc;
  }
}

// A line of an indented block that runs zelk: after an optional "$ " prompt and VAR=value
// words, or after a pipe, the word zelk followed by a command or an option.
std::vector<std::string> example_lines(const std::string& text, const std::set<std::string>& commands) {
  // Returns lines without indentation and prompt but otherwise as written, with variables and
  // pipes: the form that the shell runs and that the keys of examples_not_run() must match.
  std::vector<std::string> found;
  for (const auto& raw : lines_of(text)) {
    if (indentation(raw) < 4) continue;
    std::string line = raw.substr(indentation(raw));
    if (line.starts_with("$ ")) line = line.substr(2);
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    // Stops one word early because words[i + 1] is read below, so a lone "zelk" at the end of a
    // line is not an example.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      bool at_start = true;
      // True while each word before this one contains "=". In "ZELK_PASSPHRASE=mysecret zelk
      // benchmark crud" it still holds at zelk; in "backup-vm --id myvm --stdout | zelk create" it
      // does not, and the pipe check finds the command instead.
      for (size_t k = 0; k < i; ++k) at_start = at_start && words[k].find('=') != std::string::npos;
      bool piped = i > 0 && words[i - 1] == "|";
      // Asking for a known command or an option next keeps out indented prose that merely starts
      // with the word zelk.
      if (words[i] == "zelk" && (at_start || piped) && (commands.count(words[i + 1]) || words[i + 1][0] == '-')) {
        found.push_back(line);
        // One entry per line, even when zelk is called twice in it, because the whole line is run
        // at once.
        break;
      }
    }
  }
  return found;
}

// Examples that cannot run on a scratch repository, and why.
const std::map<std::string, std::string>& examples_not_run() {
  // The keys are compared character by character with what example_lines() returns, so rewording
  // such an example in the help means changing it here too. The values are there for the reader;
  // the tests use the keys.
  static const std::map<std::string, std::string> m = {
      {"zelk create -e '*.o' archive /", "backs up the whole root file system"},
      {"zelk create -e 'home/*/junk' archive /", "backs up the whole root file system"},
      {"zelk create -e home/user/cache/ archive /", "backs up the whole root file system"},
      {"zelk create -e home/user/cache/ archive / /home/user/cache/important", "backs up the whole root file system"},
      {"zelk create --exclude 're:^home/[^/]+\\.tmp/' archive /", "backs up the whole root file system"},
      {"zelk create --exclude-from exclude.txt archive /", "backs up the whole root file system"},
      {"zelk create --patterns-from patterns.lst archive", "backs up this machine's /home"},
      {"backup-vm --id myvm --stdout | zelk create vm-{now} -", "needs the program backup-vm"},
      {"zelk create --content-from-command vm-{now} -- backup-vm --id myvm --stdout", "needs the program backup-vm"},
      {"zelk -r /mnt/zelkrepo with-lock rsync -av /mnt/zelkrepo /somewhere/else/zelkrepo",
       "needs a repository at /mnt/zelkrepo and rsync"},
      {"ZELK_PASSPHRASE=mysecret zelk benchmark crud --repo REPO PATH", "writes and backs up several GB"},
  };
  return m;
}

// A scratch directory for the examples of one help text: a `data` tree and a home directory,
// `zelk` on the PATH, and ZELK_REPO holding the archives ArchiveFoo and ArchiveBar (for the
// rcreate help: not created yet). The transfer help finds SRC_REPO (of this format) and
// OLD_REPO (of the older format) beside them.
class ExampleSandbox {
 public:
  // `help` is the name of a help text and selects the repositories to prepare. The directories and
  // files come first, because the create calls below back up `data`.
  explicit ExampleSandbox(const std::string& help) {
    for (const char* d : {"bin", "data/sub", "home"}) fs::create_directories(path(d));
    fs::create_symlink(zelk_bin(), path("bin/zelk"));
    write_file(path("data/file.txt"), "some text\n");
    write_file(path("data/sub/notes.txt"), std::string(5000, 'n'));
    write_file(path("home/todo.txt"), "todo\n");
    // The examples of rcreate make the repository themselves, so it must not exist when they
    // start.
    if (help != "rcreate") {
      zelk({"rcreate", "-e", "repokey-aes-ocb"});
      zelk({"create", "ArchiveFoo", "data"});
      zelk({"create", "ArchiveBar", "data"});
    }
    if (help == "transfer") {
      zelk({"--repo", path("SRC_REPO"), "rcreate", "-e", "repokey-aes-ocb"});
      zelk({"--repo", path("SRC_REPO"), "create", "old-backup", "data"});
      write_v1_repository(path("OLD_REPO"));
    }
  }
  std::string path(const std::string& rel) const { return env_.dir() + "/" + rel; }
  // Leaves the exit code to the caller, since some tests expect a failure; zelk() below expects 0
  // itself.
  RunResult sh(const std::string& line) const { return env_.run("/bin/sh", {"-c", line}, options()); }
  RunResult zelk(const std::vector<std::string>& args) const {
    RunResult r = env_.run(zelk_bin(), args, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

 private:
  RunOptions options() const {
    RunOptions o;
    // getenv returns null when PATH is unset, and building a string from null is undefined, hence
    // the fallback. The sandbox's bin comes first so that a plain `zelk` finds the link, and the
    // rest of PATH still provides the usual tools.
    const char* path_env = std::getenv("PATH");
    o.env = {{"PATH", path("bin") + ":" + (path_env ? path_env : "/usr/bin:/bin")},
             {"HOME", path("home")},
             {"ZELK_REPO", path("repo")},
             {"ZELK_PASSPHRASE", "secret"},
             {"ZELK_NEW_PASSPHRASE", "secret"},
             {"COLUMNS", "80"}};
    o.timeout_seconds = 120;
    return o;
  }
  static void write_v1_repository(const std::string& at) {
    V1RepoWriter w(at, "repokey", "secret");
    // Nanoseconds: 1600000000 s * 1000000000 = 1.6e18, which fits int64_t. The cast makes the
    // multiplication 64 bits wide; as int it would overflow. The moment is 2020-09-13 12:26:40
    // UTC, the same second as the archive's start time below.
    const Value t(int64_t(1600000000) * 1000000000);
    Value chunk = w.put_chunk("old file contents\n", V1Layout::Plain);
    // Builds the metadata of one item. A directory passes an empty chunk list and then has no
    // "chunks" entry.
    auto item = [&](const char* p, int64_t mode, Value::List chunks) {
      Value::Map m = {{Value("path"), Value(p)},          {Value("mode"), Value(mode)},
                      {Value("uid"), Value(int64_t(0))},  {Value("gid"), Value(int64_t(0))},
                      {Value("mtime"), t}};
      if (!chunks.empty()) m.emplace_back(Value("chunks"), Value(std::move(chunks)));
      return m;
    };
    Value::Map record = {{Value("cmdline"), Value(Value::List{Value("zelk"), Value("create")})},
                         {Value("hostname"), Value("oldhost")},
                         {Value("username"), Value("olduser")},
                         {Value("time"), Value("2020-09-13T12:26:40.123456")},
                         {Value("time_end"), Value("2020-09-13T12:26:41.000001")}};
    w.add_archive("old-archive", {item("old", S_IFDIR | 0755, {}), item("old/file", S_IFREG | 0644, {chunk})},
                  record);
    w.finish();
  }
  CliEnv env_;
};

TEST(CliHelpTexts, ExamplesRunAsWritten) {
  std::set<std::string> commands;
  for (const auto& c : listed_commands(help_of("zelk"))) commands.insert(c);
  // Collects the excused examples that were met, so that the end of the test can find table
  // entries the help no longer contains.
  std::set<std::string> seen_not_run;
  size_t ran = 0;
  for (const auto& h : all_help_texts()) {
    std::vector<std::string> runnable;
    for (const auto& line : example_lines(h.text, commands)) {
      if (examples_not_run().count(line)) seen_not_run.insert(line);
      else runnable.push_back(line);
    }
    // Checked before the sandbox is made, because setting one up runs the program several times.
    if (runnable.empty()) continue;
    SCOPED_TRACE(h.name);
    ExampleSandbox box(h.name);
    // The examples of one text share a sandbox and run in the order of the help, so a later line
    // sees what an earlier one changed. A failing line does not stop those after it.
    for (const auto& line : runnable) {
      RunResult r = box.sh(line);
      EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.out << r.err;
      ++ran;
    }
  }
  // Fails if example_lines() stopped recognising examples, when the loop above would otherwise
  // pass with nothing run.
  EXPECT_GT(ran, 20u);
  // The table stays true: every example it excuses is still in the help.
  for (const auto& [line, why] : examples_not_run()) EXPECT_TRUE(seen_not_run.count(line)) << line;
}

// Quoted names in the help's paragraphs about sizes are printed by the command.
TEST(CliHelpTexts, SizesTheyNameArePrinted) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
  };
  // The order matters because the cases share one repository: info needs ArchiveFoo, delete
  // removes ArchiveBar, and prune then still finds ArchiveFoo and ArchiveBaz, one more than it is
  // told to keep.
  const std::vector<Case> cases = {
      {"create", {"create", "--stats", "ArchiveBaz", "data"}},
      {"info", {"info", "-a", "ArchiveFoo"}},
      {"rinfo", {"rinfo"}},
      {"delete", {"delete", "--stats", "-a", "ArchiveBar"}},
      {"prune", {"prune", "--stats", "--keep-last", "1"}},
  };
  ExampleSandbox box("create");
  // The raw string has the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  const std::regex quoted(R"re("([^"]+)")re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult epilog = box.zelk({"help", "--epilog-only", c.command});
    std::vector<std::string> names;
    // The added blank line closes the last paragraph; without it the loop, which looks for the
    // separator after each paragraph, would skip that one.
    std::string text = epilog.out + "\n\n";
    for (size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
      std::string paragraph = text.substr(at, end - at);
      // Joins wrapped lines, so that a quoted name broken across two of them, such as "Original
      // size", is read with a space as the command prints it.
      std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
      if (has(paragraph, "size"))
        for (const auto& q : matches(paragraph, quoted, 1)) names.push_back(q);
    }
    // Without any quoted name the loop below would check nothing and the case would pass.
    EXPECT_FALSE(names.empty()) << epilog.out;
    RunResult r = box.zelk(c.args);
    for (const auto& n : names) EXPECT_TRUE(has(r.out + r.err, n + ":")) << n << "\n" << r.out << r.err;
  }
}

// The status letters of create's list: each one printed is explained, with its meaning, and
// every letter explained is one the program uses.
TEST(CliHelpTexts, StatusLettersAreThoseCreatePrints) {
  // Builds a tree with one entry of each kind that the runs below should report: directory, file,
  // hard link, symbolic link, fifo and an excluded file. The set-up steps use ASSERT because a
  // missing entry would make the expected set of letters wrong.
  ExampleSandbox box("create");
  fs::create_directories(box.path("tree/dir"));
  write_file(box.path("tree/file"), "contents\n");
  ASSERT_EQ(::link(box.path("tree/file").c_str(), box.path("tree/hardlink").c_str()), 0);
  ASSERT_EQ(::symlink("file", box.path("tree/symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(box.path("tree/fifo").c_str(), 0600), 0);
  write_file(box.path("tree/left-out"), "excluded\n");
  std::string listed;
  // Three runs, because no single one gives all letters: the first covers the file kinds and the
  // excluded file, the dry run gives '+', and input from a pipe gives 'i'.
  for (const char* line :
       {"zelk create --list -e tree/left-out letters tree", "zelk create --list --dry-run letters2 tree",
        "echo piped | zelk create --list letters3 -"}) {
    RunResult r = box.sh(line);
    ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.err;
    // The --list lines arrive on standard error, so that is the stream collected.
    listed += r.err;
  }
  std::map<char, std::string> explained;
  const std::regex letter_line(R"(^- '(.)' = (.*)$)");
  for (const auto& line : lines_of(help_of("create"))) {
    std::smatch m;
    if (std::regex_match(line, m, letter_line)) explained[std::string(m[1])[0]] = m[2];
  }
  std::set<char> printed;
  // A status line is one character, a space and a path, as in "A tree/file". Messages whose first
  // word is longer fail the test of line[1] and are left out.
  for (const auto& line : lines_of(listed))
    if (line.size() > 2 && line[1] == ' ') printed.insert(line[0]);
  EXPECT_EQ(printed, (std::set<char>{'A', 'd', 'h', 's', 'f', '-', '+', 'i'}));
  for (char c : printed) EXPECT_TRUE(explained.count(c)) << c;
  const std::map<char, std::string> meaning = {{'-', "excluded"}, {'+', "dry run"}, {'i', "standard input"}};
  // operator[] adds an empty text for a letter the help does not explain, and the search in it
  // then fails, so a missing letter is reported and not passed over.
  for (const auto& [c, words] : meaning) EXPECT_TRUE(has(explained[c], words)) << c << " = " << explained[c];
  // The opposite direction: a letter in the help must be in this list, which also holds letters
  // that the three runs above do not produce.
  for (const auto& [c, text] : explained)
    EXPECT_TRUE(std::string("AMUCEdbchsfi-+?").find(c) != std::string::npos) << "'" << c << "' = " << text;
}

// What the help says of exit codes and of options that skip a question holds.
TEST(CliHelpTexts, CheckAndRdeleteDoWhatTheirHelpSays) {
  ExampleSandbox box("check");
  // Pins the sentence itself, so that the exit codes tested below (1 for damage found, 0 after its
  // repair) stay tied to what the help promises.
  EXPECT_TRUE(has(help_of("check"), "The exit code is 0 when no problem was found or when --repair repaired it"));
  // Damage the newest segment that holds data: one flipped byte in the middle.
  std::string victim;
  uintmax_t biggest = 0;
  // Picks the largest file under repo/data; of equally large ones the first met stays, because the
  // comparison is strict. Without a regular file `victim` remains empty and the assertion below
  // ends the test.
  for (const auto& e : fs::recursive_directory_iterator(box.path("repo/data")))
    if (e.is_regular_file() && e.file_size() > biggest) biggest = e.file_size(), victim = e.path();
  ASSERT_FALSE(victim.empty());
  std::string bytes = read_file(victim);
  // XOR with a value other than zero is certain to change the byte, whatever it was, and the file
  // keeps its length.
  bytes[bytes.size() / 2] ^= 0x5a;
  write_file(victim, bytes);
  EXPECT_EQ(box.sh("zelk check").exit_code, 1);
  EXPECT_EQ(box.sh("ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING=YES zelk check --repair").exit_code, 0);

  // Stays empty if the option is not listed, and the first check below then fails. The texts are
  // made with wide(), so the description is on the same line as the option.
  std::string force;
  for (const auto& line : lines_of(help_of("rdelete")))
    if (line.starts_with("  --force ")) force = line;
  EXPECT_TRUE(has(force, "without asking")) << force;
  EXPECT_FALSE(has(force, "corrupted")) << force;
  // With standard input at /dev/null nobody can answer a question there, so success and the
  // vanished repository show that --force is enough.
  RunResult r = box.sh("zelk rdelete --force < /dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(box.path("repo")));
}

}  // namespace
}  // namespace zelk::test
