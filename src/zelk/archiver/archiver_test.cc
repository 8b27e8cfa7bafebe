/*
 * Checks the pending exit code, checkpoints, registered commands, result and failure texts, file
 * progress reports and the MessagePack check. The ArchiverTest cases send the log to a string
 * stream, so they can compare the whole log text. Exit code, logging and signal state belong to
 * the process and not to an Archiver, which is why the fixture resets the first two around each of
 * its cases and the Ctrl-C case resets the signal state itself.
 */
#include "zelk/archiver/archiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "zelk/archiver/main.h"
#include "zelk/constants.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/signals.h"
#include "scoped_log_capture.h"

namespace zelk {
namespace {

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    reset_ec_for_tests();
    LoggingOptions o;
    o.stream = &out;
    o.level = "info";
    o.env_var = std::nullopt;
    setup_logging(o);
  }
  void TearDown() override {
    // Logging still refers to `out`, so it is reset here, before the fixture and its stream are
    // destroyed.
    reset_logging_for_tests();
    reset_ec_for_tests();
  }
  std::ostringstream out;
};

TEST_F(ArchiverTest, ErrorsAndWarningsRaiseThePendingCode) {
  Archiver a;
  a.print_warning("w %d", 1);
  EXPECT_EQ(a.exit_code, 1);
  a.print_error("e %s", "x");
  EXPECT_EQ(a.exit_code, 2);
  a.print_warning("later");
  EXPECT_EQ(a.exit_code, 2);
  // Without arguments the text is not a template, so the percent sign comes out unchanged.
  a.print_error("100% literal");
  EXPECT_EQ(out.str(), "w 1\ne x\nlater\n100% literal\n");
}

TEST_F(ArchiverTest, HandlerResultMergesWithProcessCode) {
  Archiver a;
  a.register_command("t", CommandSpec{[](Archiver&, ParsedArgs&) { return 0; }, "", false, false, false, false});
  // The process code is already 1 when the handler returns 0; run must give back the merged code
  // and not the handler's own.
  set_ec(1);
  ParsedArgs p = a.parse_args({"zelk", "t"});
  EXPECT_EQ(a.run(p), 1);
}

TEST_F(ArchiverTest, TimedCheckpoints) {
  Archiver a;
  int calls = 0;
  // An interval of 0 turns timed checkpoints off; the next call has an interval, but the Archiver
  // was only just built.
  EXPECT_FALSE(a.maybe_checkpoint([&] { ++calls; }, 0));
  EXPECT_FALSE(a.maybe_checkpoint([&] { ++calls; }, 3600));
  // Moving the stamp back 2 seconds makes a 1-second interval overdue without a sleep.
  a.last_checkpoint -= 2;
  EXPECT_TRUE(a.maybe_checkpoint([&] { ++calls; }, 1));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(a.maybe_checkpoint([&] { ++calls; }, 1));  // the clock restarted
  EXPECT_EQ(out.str(), "");
}

TEST_F(ArchiverTest, FirstCtrlCRequestsOneCheckpoint) {
  sig_int().reset_for_tests();
  {
    // The raising handler goes in first and SigIntScope on top of it, so that there is a raising
    // handler to return to once the first request is used up.
    ScopedSignalHandler raising(SIGINT, raising_handler);
    SigIntScope scope;
    Archiver a;
    int calls = 0;
    raise(SIGINT);  // first Ctrl-C: a request only
    EXPECT_TRUE(static_cast<bool>(sig_int()));
    EXPECT_FALSE(signal_pending());
    EXPECT_TRUE(a.maybe_checkpoint([&] { ++calls; }, 0));
    EXPECT_TRUE(sig_int().action_done());
    // The request was completed by the call before, so with interval 0 nothing is left to trigger
    // a checkpoint.
    EXPECT_FALSE(a.maybe_checkpoint([&] { ++calls; }, 0));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.str(), "checkpoint requested: starting checkpoint creation...\n"
                         "checkpoint requested: finished checkpoint creation!\n");
    raise(SIGINT);  // second Ctrl-C: the raising handler is back
    EXPECT_TRUE(signal_pending());
    bool interrupted = false;
    try {
      check_signals();
    } catch (const KeyboardInterrupt&) {
      interrupted = true;
    }
    EXPECT_TRUE(interrupted);
  }
  // Leaves no request or pending signal behind for the tests that follow in this process.
  sig_int().reset_for_tests();
  reset_signals_for_tests();
}

TEST(ShowRc, Lines) {
  // One row for each kind of status. 130 is 128 plus 2, the number of SIGINT; 5 fits none of the
  // named kinds and counts as abnormal.
  const std::vector<std::tuple<int, Level, std::string>> rows = {
      {0, Level::INFO, "terminating with success status, rc 0"},
      {1, Level::WARNING, "terminating with warning status, rc 1"},
      {2, Level::ERROR, "terminating with error status, rc 2"},
      {130, Level::ERROR, "terminating with signal status, rc 130"},
      {5, Level::ERROR, "terminating with abnormal status, rc 5"},
  };
  for (const auto& [rc, level, line] : rows) {
    auto got = show_rc_line(rc);
    EXPECT_EQ(got.first, level);
    EXPECT_EQ(got.second, line);
  }
}

TEST(RemoteFailure, ImportantAndNot) {
  setenv("ZELK_SHOW_SYSINFO", "no", 1);
  FailureReport lock = remote_failure_report(false, "full text", "Failed to create/acquire the lock", "LockTimeout",
                                             "Platform: x\nPID: 1\n");
  EXPECT_EQ(*lock.message, "Failed to create/acquire the lock");
  EXPECT_EQ(lock.msgid, "LockTimeout");
  EXPECT_EQ(lock.trace_level, Level::DEBUG);
  // Each line of the system information gets the server prefix, and the final line feed is
  // dropped.
  EXPECT_EQ(*lock.trace, "Zelk server: Platform: x\nZelk server: PID: 1");
  EXPECT_EQ(lock.exit_code, 2);
  // With true as first argument the full text becomes the message and the trace level rises from
  // DEBUG to ERROR.
  FailureReport imp = remote_failure_report(true, "full text", "short", "PathNotAllowed", "");
  EXPECT_EQ(*imp.message, "full text");
  EXPECT_EQ(imp.trace_level, Level::ERROR);
  unsetenv("ZELK_SHOW_SYSINFO");
}

TEST(RegisteredCommands, OptionsAndErrors) {
  Archiver a;
  a.register_command("cmd", CommandSpec{[](Archiver&, ParsedArgs&) { return 0; }, "", false, true, true, true});
  // The same setting is given on both sides of the command: --info before it and --debug after it.
  // The later, command-level one must win.
  ParsedArgs p = a.parse_args({"zelk", "--info", "--debug-topic", "x", "--umask=0022", "--lock-wait", "7", "cmd",
                               "--list", "--filter", "AM", "--debug", "-n", "--stats", "arg", "--debug"});
  EXPECT_EQ(p.command, "cmd");
  EXPECT_EQ(p.log_level, "debug");
  EXPECT_EQ(p.debug_topics, std::vector<std::string>{"x"});
  EXPECT_EQ(p.umask, 0022);
  EXPECT_EQ(p.lock_wait, 7);
  EXPECT_TRUE(*p.output_list);
  EXPECT_EQ(*p.output_filter, "AM");
  EXPECT_TRUE(*p.dry_run && *p.stats);
  // Everything from the first argument on belongs to the command.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"arg", "--debug"}));
  // Returns the exit status a parse error carries, or -1 when parsing succeeds, a value the
  // expected statuses cannot be confused with.
  auto status_of = [&](std::vector<std::string> args) {
    try {
      a.parse_args(args);
    } catch (const argparse::ParserExit& e) {
      return e.status;
    }
    return -1;
  };
  EXPECT_EQ(status_of({"zelk", "--lock-wait", "soon", "cmd"}), 2);
  EXPECT_EQ(status_of({"zelk", "--list", "cmd"}), 2);  // a command option before the command
  EXPECT_EQ(status_of({"zelk", "--debug-topic"}), 2);
  try {
    // The program is named by a path, yet the version line must show the bare name.
    a.parse_args({"/usr/bin/zelk", "--version"});
    FAIL();
  } catch (const argparse::ParserExit& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "zelk " + std::string(VERSION) + "\n");
  }
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST(SignalReports, FileInProgressLines) {
  char tmpl[] = "/tmp/zelk-report-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  // Puts the offset at 4 of 10 bytes, so the reports must show the position and not the size
  // alone; the extract report does not know the total.
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  EXPECT_EQ(backup_file_report("home/f", fd), "home/f 4 B/10 B");
  EXPECT_EQ(extract_file_report("home/f", fd), "home/f 4 B/???");
  close(fd);
  unlink(tmpl);
  // A descriptor that cannot be read gives zeros.
  EXPECT_EQ(backup_file_report("home/f", fd), "home/f 0 B/0 B");
  EXPECT_EQ(extract_file_report("home/f", -1), "home/f 0 B/???");
  {
    InfoActivity outer([] { return backup_file_report("outer", -1); });
    // Activities nest: while both exist the inner one is current, and after the block none is.
    InfoActivity inner([] { return std::string("inner"); });
    EXPECT_EQ(InfoActivity::current(), "inner");
  }
  EXPECT_EQ(InfoActivity::current(), "");
}

TEST(MsgpackCheck, AnUnsupportedLibraryStopsTheRunAndASlowOneWarns) {
  struct Case {
    MsgpackSupport support;
    std::optional<int> stop;
    std::string text;  // what the log must hold; empty: nothing
  };
  const std::vector<Case> cases = {
      {{true, true}, std::nullopt, ""},
      {{true, false}, std::nullopt, "performance will be lower"},
      {{false, true}, EXIT_ERROR, "You do not have a supported version of the MessagePack library installed. Terminating."},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture logs;
    EXPECT_EQ(check_msgpack_support(c.support), c.stop) << c.text;
    if (c.text.empty()) {
      // The silent case has no text to look for, so it checks that the log does not mention the
      // library at all.
      EXPECT_EQ(logs.text().find("MessagePack"), std::string::npos) << logs.text();
    } else {
      EXPECT_NE(logs.text().find(c.text), std::string::npos) << logs.text();
    }
  }
  // The library this program is built with passes.
  EXPECT_TRUE(msgpack_support().supported);
}

}  // namespace
}  // namespace zelk
