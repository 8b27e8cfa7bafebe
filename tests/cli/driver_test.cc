// Start-up and exit of the driver: exit codes, final log lines, signals, --show-rc,
// --log-json records, output loggers and per-file status lines, run as real processes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/cli_helper.h"
#include "zelk/constants.h"

namespace zelk::test {
namespace {

// Checks what a caller of the program sees: exit code, standard output and standard error. Most
// tests start a small command-line test program whose commands each provoke one outcome, such as a
// warning, an exception, a crash or a wait for signals; the real binaries serve for version, usage
// and mount parsing. Each run is a separate process, so logging and signal state cannot carry over
// between cases. Where a test compares the whole of standard error, any additional log line makes
// it fail; the other checks look for fragments.
struct ExitCase {
  std::vector<std::string> args;
  int rc;
  std::vector<std::string> err_has;
  std::vector<std::string> err_lacks;
};

TEST(DriverExit, CodesAndFinalLines) {
  // Fields are arguments, exit code, fragments that must appear and fragments that must not.
  // Success is 0, a warning 1, an error 2, and the worst outcome wins: a warning logged after an
  // error leaves the code at 2. An empty list checks nothing, so "file-warning" is tested for its
  // code only.
  const std::vector<ExitCase> cases = {
      {{"ok"}, 0, {}, {}},
      {{"warn"}, 1, {"something odd: x\n"}, {}},
      {{"warn-then-error"}, 2, {"first a warning\n", "then an error\n"}, {}},
      {{"error-then-warn"}, 2, {"first an error\n", "then a warning\n"}, {}},
      {{"file-warning"}, 1, {}, {}},
      {{"raise-error"}, 2, {"Repository /r does not exist.\n"}, {"Traceback"}},
      {{"--debug", "raise-error"}, 2, {"Repository /r does not exist.\n", "Traceback", "Platform: "}, {}},
      {{"raise-traced"}, 2, {"Traced failure: x\n", "Traceback", "TracedError: Traced failure: x\n", "PID: "}, {}},
      {{"raise-unexpected"}, 2, {"Local Exception\n", "Traceback", "std::runtime_error: surprise\n"}, {}},
      {{"raise-internal"}, 2, {"Local Exception\n", "internal check failed: impossible state"}, {}},
      {{"--show-rc", "ok"}, 0, {"terminating with success status, rc 0\n"}, {}},
      {{"--show-rc", "warn"}, 1, {"terminating with warning status, rc 1\n"}, {}},
      {{"--show-rc", "raise-error"}, 2, {"terminating with error status, rc 2\n"}, {}},
      {{"--show-rc", "exit", "5"}, 5, {"terminating with abnormal status, rc 5\n"}, {}},
      {{"ok"}, 0, {}, {"terminating"}},
      {{"nope"}, 2, {"testprog_cli: error: argument <command>: invalid choice: 'nope'"}, {}},
      {{"--umask", "99", "ok"}, 2, {"error: argument --umask: invalid octal value: '99'"}, {}},
      {{"--frobnicate"}, 2, {"error: unrecognized arguments: --frobnicate"}, {}},
  };
  CliEnv env;
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    RunResult r = env.run(testprog("cli"), c.args);
    EXPECT_EQ(r.exit_code, c.rc) << r.err;
    for (const auto& s : c.err_has) EXPECT_TRUE(has(r.err, s)) << "missing " << s << " in:\n" << r.err;
    for (const auto& s : c.err_lacks) EXPECT_FALSE(has(r.err, s)) << "unexpected " << s << " in:\n" << r.err;
  }
}

TEST(DriverExit, VersionAndMainFallback) {
  CliEnv env;
  RunResult v = env.run(zelk_bin(), {"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "zelk " + std::string(VERSION) + "\n");
  // With no command the usage text goes to standard output and counts as success; the status line
  // goes to standard error, which keeps the two apart.
  RunResult none = env.run(zelk_bin(), {"--show-rc"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(has(none.out, "usage: zelk"));
  EXPECT_EQ(none.err, "terminating with success status, rc 0\n");
  RunResult sv = env.run(zelk_bin(), {"--show-version"});
  EXPECT_EQ(sv.err, "zelkbackup version " + std::string(VERSION) + "\n");
  RunResult nf = env.run(ZELK_NOFUSE_BIN, {"--version"});
  EXPECT_EQ(nf.exit_code, 0);
  EXPECT_EQ(nf.out, "zelk-nofuse " + std::string(VERSION) + "\n");
}

TEST(DriverExit, ZelkfsNameSelectsMount) {
  // Under the name zelkfs the main parser is the mount command's: no command words.
  CliEnv env;
  std::string zelkfs = std::string(ZELK_TEST_BIN_DIR) + "/zelkfs";
  // To `zelk` the word "list" would be a command. Here it is taken as the mountpoint, and the
  // refusal names it as such.
  RunResult r = env.run(zelkfs, {"list", "/repo"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "list: Mountpoint must be a writable directory")) << r.err;
  EXPECT_FALSE(has(r.err, "invalid choice")) << r.err;
  r = env.run(zelkfs, {"--nosuch", "mnt"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "usage: zelkfs")) << r.err;
}

TEST(DriverExit, ReaderThatGoesAwayEndsOutputQuietly) {
  CliEnv env;
  RunOptions o;
  o.close_stdout = true;
  RunResult r = env.run(testprog("cli"), {"--show-rc", "flood"}, o);
  // Writing to a pipe without a reader raises SIGPIPE, whose default action kills the process. The
  // program must instead notice the failed write, finish and exit with the warning code.
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "flood done\nterminating with warning status, rc 1\n");
}

TEST(DriverSignals, FatalSignalDumpsTheStack) {
  CliEnv env;
  RunResult r = env.run(testprog("cli"), {"crash-stack-overflow"});
  EXPECT_TRUE(r.signaled);
  // The code is 128 plus the signal number for a process killed by a signal as well, so `signaled`
  // is what tells a real death from an ordinary exit with that number.
  EXPECT_EQ(r.exit_code, 128 + SIGSEGV);
  // After a stack overflow the normal stack has no room left, so this report can only come from a
  // handler running on an alternate stack.
  EXPECT_TRUE(has(r.err, "Fatal error: Segmentation fault\n\nCurrent thread (most recent call first):\n")) << r.err;
  EXPECT_TRUE(has(r.err, "testprog_cli(")) << "no stack frames";
}

TEST(DriverSignals, TermHupAndDoubleCtrlC) {
  CliEnv env;
  RunOptions term;
  term.signals = {SIGTERM};
  RunResult t = env.run(testprog("cli"), {"--show-rc", "wait"}, term);
  EXPECT_EQ(t.exit_code, 143);
  // 143 is 128 + 15, but the process was not killed: it caught SIGTERM, logged it and exited by
  // itself. Likewise SIGHUP gives 129 and SIGINT 130.
  EXPECT_FALSE(t.signaled);
  EXPECT_EQ(t.err, "Received SIGTERM\nterminating with signal status, rc 143\n");

  RunOptions hup;
  hup.signals = {SIGHUP};
  RunResult h = env.run(testprog("cli"), {"--debug", "wait"}, hup);
  EXPECT_EQ(h.exit_code, 129);
  EXPECT_TRUE(has(h.err, "Received SIGHUP.\n"));
  EXPECT_FALSE(has(h.err, "Traceback")) << "SIGHUP has no trace, even with --debug";

  // The first Ctrl-C only requests a checkpoint; the second one interrupts.
  RunOptions ints;
  ints.signals = {SIGINT, SIGINT};
  RunResult i = env.run(testprog("cli"), {"--info", "--show-rc", "wait"}, ints);
  EXPECT_EQ(i.exit_code, 130);
  EXPECT_TRUE(has(i.out, "checkpoint\n"));
  EXPECT_TRUE(has(i.err, "checkpoint requested: starting checkpoint creation...\n"
                         "checkpoint requested: finished checkpoint creation!\n"));
  EXPECT_TRUE(has(i.err, "Keyboard interrupt\n"));
  EXPECT_TRUE(has(i.err, "terminating with signal status, rc 130\n"));

  RunResult td = env.run(testprog("cli"), {"--debug", "wait"}, term);
  EXPECT_EQ(td.exit_code, 143);
  // Unlike SIGHUP, SIGTERM does add a trace when `--debug` is given.
  EXPECT_TRUE(has(td.err, "Received SIGTERM\nTraceback")) << td.err;
}

TEST(DriverSignals, InfoAndTraceReportsLetTheCommandGoOn) {
  CliEnv env;
  RunOptions o;
  // SIGTERM comes last to end the waiting command. Exit code 143 therefore also shows that the two
  // signals before it did not stop the program.
  o.signals = {SIGUSR1, SIGUSR2, SIGTERM};
  RunResult r = env.run(testprog("cli"), {"--info", "wait-in-file"}, o);
  EXPECT_EQ(r.exit_code, 143);
  EXPECT_TRUE(has(r.err, "some/file 1.00 kB/2.00 kB\n"));
  EXPECT_TRUE(has(r.err, "\nReceived SIGUSR2 at "));
  EXPECT_TRUE(has(r.err, ", dumping trace...\n"));
  // Without an activity in progress SIGUSR1 reports nothing.
  RunOptions o2;
  o2.signals = {SIGUSR1, SIGTERM};
  RunResult q = env.run(testprog("cli"), {"--info", "wait"}, o2);
  EXPECT_EQ(q.exit_code, 143);
  // The exact comparison proves that SIGUSR1 printed nothing.
  EXPECT_EQ(q.err, "Received SIGTERM\n");
}

// Parses one record per line. A line that is not valid JSON throws and so fails the test, which
// means stray plain text in the log is caught too. Empty text gives an empty list.
std::vector<nlohmann::ordered_json> json_lines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(nlohmann::ordered_json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Returns the keys in the order they were written: `ordered_json` keeps that order, where the
// plain `json` type would sort them.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(DriverJson, FinalRecordsCarryMessageIds) {
  CliEnv env;
  RunOptions term;
  term.signals = {SIGTERM};
  auto t = json_lines(env.run(testprog("cli"), {"--log-json", "--show-rc", "wait"}, term).err);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(keys(t[0]), (std::vector<std::string>{"type", "time", "message", "levelname", "name", "msgid"}));
  EXPECT_EQ(t[0]["message"], "Received SIGTERM");
  EXPECT_EQ(t[0]["msgid"], "Signal.SIGTERM");
  EXPECT_EQ(t[0]["name"], "zelk.archiver");
  EXPECT_EQ(t[1]["message"], "terminating with signal status, rc 143");
  EXPECT_EQ(t[1]["levelname"], "ERROR");
  EXPECT_EQ(t[1]["name"], "zelk.output.show-rc");

  auto e = json_lines(env.run(testprog("cli"), {"--log-json", "raise-error"}).err);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["msgid"], "Repository.DoesNotExist");
  auto x = json_lines(env.run(testprog("cli"), {"--log-json", "raise-unexpected"}).err);
  // An unexpected exception gives two records, and only the first carries a message id.
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0]["message"], "Local Exception");
  EXPECT_EQ(x[0]["msgid"], "Exception");
  EXPECT_FALSE(x[1].contains("msgid"));

  RunOptions ints;
  ints.signals = {SIGINT, SIGINT};
  auto i = json_lines(env.run(testprog("cli"), {"--log-json", "wait"}, ints).err);
  // The first Ctrl-C leaves no record at this log level; its checkpoint messages need `--info`, as
  // in the plain-text test above.
  ASSERT_EQ(i.size(), 1u);
  EXPECT_EQ(i[0]["message"], "Keyboard interrupt");
  EXPECT_FALSE(i[0].contains("msgid"));
}

TEST(DriverOutput, FileStatusLinesAndRecords) {
  CliEnv env;
  // Each item is a status letter, a colon and a path. The byte 0xff cannot occur in UTF-8, so the
  // last path has no valid text form.
  const std::vector<std::string> items = {"A:added", "M:modified", "U:unchanged", "-:absent", "E:bad\xff" "name"};
  std::vector<std::string> args = {"status", "--list", "--filter", "AME"};
  args.insert(args.end(), items.begin(), items.end());
  RunResult r = env.run(testprog("cli"), args);
  EXPECT_EQ(r.exit_code, 0);
  // The filter lets A, M and E through and drops U and "-". The undecodable byte is shown as "?".
  EXPECT_EQ(r.err, "A added\nM modified\nE bad?name\n");

  std::vector<std::string> nolist = {"status"};
  nolist.insert(nolist.end(), items.begin(), items.end());
  EXPECT_EQ(env.run(testprog("cli"), nolist).err, "");

  std::vector<std::string> jargs = {"--log-json", "status", "--list", "A:a b", "E:bad\xff"};
  RunResult j = env.run(testprog("cli"), jargs);
  // The "?" in `path` loses the original byte, so such a record also has `path_b64`, the Base64
  // form of the raw path. A path that is valid text, like "a b", goes without it.
  EXPECT_EQ(j.err,
            "{\"type\": \"file_status\", \"status\": \"A\", \"path\": \"a b\"}\n"
            "{\"type\": \"file_status\", \"status\": \"E\", \"path\": \"bad?\", \"path_b64\": \"YmFk/w==\"}\n");
}

TEST(DriverOutput, StatsDryRunAndLogLevels) {
  CliEnv env;
  RunResult s = env.run(testprog("cli"), {"stats", "--stats"});
  EXPECT_EQ(s.err, "statistics: 1 file\n");
  RunResult sd = env.run(testprog("cli"), {"stats", "--stats", "--dry-run"});
  EXPECT_EQ(sd.exit_code, 0);
  // The conflict is only reported: the statistics are left out, the command still does its work
  // and the exit code stays 0.
  EXPECT_EQ(sd.err, "Ignoring --stats. It is not supported when using --dry-run.\n");
  EXPECT_EQ(sd.out, "did the work\n");

  EXPECT_EQ(env.run(testprog("cli"), {"log-levels"}).err, "cache warning\n");
  EXPECT_EQ(env.run(testprog("cli"), {"--info", "log-levels"}).err, "cache info\ncache warning\n");
  RunResult d = env.run(testprog("cli"), {"--debug", "log-levels"});
  EXPECT_TRUE(has(d.err, "testprog debug\n"));
  // Debug topics are separate from the log level: `--debug` alone does not turn them on.
  EXPECT_FALSE(has(d.err, "files cache decision"));
  RunResult topic = env.run(testprog("cli"), {"--debug-topic", "files_cache", "log-levels"});
  // Naming a topic enables just that topic. Neither the info line nor the general debug line
  // appears.
  EXPECT_EQ(topic.err, "cache warning\nfiles cache decision\n");
  RunResult topic_dbg = env.run(testprog("cli"), {"--debug", "--debug-topic=files_cache", "log-levels"});
  EXPECT_TRUE(has(topic_dbg.err, "Enabling debug topic zelk.debug.files_cache\n"));
}

TEST(DriverLogging, ConfigFileMissingAndValid) {
  CliEnv env;
  RunOptions missing;
  missing.env = {{"ZELK_LOGGING_CONF", env.dir() + "/nothere.conf"}};
  RunResult m = env.run(testprog("cli"), {"warn"}, missing);
  EXPECT_EQ(m.exit_code, 1);
  // A missing configuration file is not fatal. The failure is reported, the built-in logging takes
  // over and the command's own warning still comes out; exit code 1 stems from that warning.
  EXPECT_EQ(m.err, "setup_logging for \"" + env.dir() + "/nothere.conf\" failed with \"[Errno 2] No such file or directory: '" +
                       env.dir() + "/nothere.conf'\".\nsomething odd: x\n");

  std::ofstream(env.dir() + "/log.conf") << "[loggers]\nkeys = root\n\n[handlers]\nkeys = file\n\n"
                                            "[formatters]\nkeys = f\n\n[logger_root]\nlevel = INFO\nhandlers = file\n\n"
                                            "[handler_file]\nclass = FileHandler\nfilename = out.log\nformatter = f\n\n"
                                            "[formatter_f]\nformat = %(levelname)s %(name)s: %(message)s\n";
  RunOptions valid;
  // Both this name and out.log inside the configuration are relative, so they resolve against the
  // child's working directory, which is `env.dir()`.
  valid.env = {{"ZELK_LOGGING_CONF", "log.conf"}};
  RunResult v = env.run(testprog("cli"), {"--show-rc", "warn"}, valid);
  EXPECT_EQ(v.exit_code, 1);
  // The root logger has the file as its only handler, so even the status line of `--show-rc`
  // bypasses standard error.
  EXPECT_EQ(v.err, "");
  std::ifstream in(env.dir() + "/out.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log, "WARNING zelk.archiver: something odd: x\nWARNING zelk.output.show-rc: terminating with warning status, rc 1\n");
}

TEST(DriverProfile, UnwritableFileFailsBeforeWork) {
  CliEnv env;
  RunResult r = env.run(testprog("cli"), {"--debug-profile", env.dir() + "/missing/dir/prof", "stats"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Local Exception\n"));
  // Empty output shows that the profile file is opened before the command runs: "stats" would
  // otherwise have printed its line.
  EXPECT_EQ(r.out, "");
  RunResult ok = env.run(testprog("cli"), {"--debug-profile", "prof", "stats"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "did the work\n");
  EXPECT_FALSE(has(ok.err, "profil")) << ok.err;
  // The MessagePack form (the file name has no ".zprof" suffix), the handler as its root entry.
  std::ifstream prof(env.dir() + "/prof", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(prof)), std::istreambuf_iterator<char>());
  // In MessagePack, 0x84 opens a map of 4 entries, 0xa6 a string of 6 bytes ("format") and 0xac
  // one of 12 ("zelk-profile"). The literal is split because a hex escape takes in all hex digits
  // that follow, and the f of "format" is one.
  EXPECT_TRUE(content.starts_with("\x84\xa6" "format\xac" "zelk-profile")) << content;
  EXPECT_TRUE(has(content, "command stats")) << content;
}

}  // namespace
}  // namespace zelk::test
