// The command line as users meet it: main and command help, help topics, usage errors
// with their exit code 2, and the refusal rules of a forced `serve` command.
#include <gtest/gtest.h>

#include "cli/cli_helper.h"
#include "zelk/archiver/help_cmd.h"
#include "zelk/helpers/nanorst.h"

namespace zelk::test {
namespace {

RunOptions columns() {
  RunOptions o;
  o.env = {{"COLUMNS", "80"}};
  return o;
}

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
  EXPECT_LT(h.out.find("\n    rdelete "), rinfo);
  EXPECT_LT(rinfo, rlist);
  EXPECT_LT(rlist, rename);
  EXPECT_NE(rename, std::string::npos);
  size_t recreate = h.out.find("\n    recreate "), rcompress = h.out.find("\n    rcompress ");
  EXPECT_LT(rlist, recreate);
  EXPECT_LT(recreate, rename);
  EXPECT_LT(h.out.find("\n    prune "), rcompress);
  EXPECT_LT(rcompress, h.out.find("\n    rcreate "));
  EXPECT_EQ(env.run(zelk_bin(), {"--help"}, columns()).out, h.out);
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
  EXPECT_EQ(env.run(zelk_bin(), {"help", "--epilog-only", "help"}, columns()).out, "\n");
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

TEST(CliUsage, ErrorsEndWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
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
    std::string body = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.last_line);
    EXPECT_EQ(r.err.substr(0, 7), "usage: ");
  }
  RunResult bypass = env.run(zelk_bin(), {"help", "--bypass-lock"});
  EXPECT_EQ(bypass.exit_code, 2);
  EXPECT_EQ(bypass.err, "Error: Not allowed to bypass locking mechanism for chosen command\n");
}

TEST(CliForcedServe, ClientTakesOnlyItsThreeSettings) {
  CliEnv env;
  auto run = [&](const std::vector<std::string>& args, const std::string& original) {
    RunOptions o;
    o.env = {{"SSH_ORIGINAL_COMMAND", original}};
    return env.run(testprog("serve_stub"), args, o);
  };
  RunResult r = run({"--umask", "0027", "--lock-wait", "10", "serve"}, "zelk serve --lock-wait 5 --umask 0000");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "lock_wait=5 umask=0027 level=warning topics=\n");
  RunResult keep = run({"--lock-wait", "10", "serve"}, "LANG=C X=1 /usr/bin/zelk serve --debug-topic t --info");
  EXPECT_EQ(keep.out, "lock_wait=10 umask=0077 level=info topics=t\n");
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
  o.env = {{"SSH_ORIGINAL_COMMAND", "zelk help"}};
  EXPECT_EQ(env.run(zelk_bin(), {"help", "help"}, o).exit_code, 0);
}

}  // namespace
}  // namespace zelk::test
