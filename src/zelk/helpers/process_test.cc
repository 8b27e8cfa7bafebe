/*
 * Runs the process services against real children: shell tools such as cat and gzip, and helper
 * programs named testprog_*, because signal actions, inherited descriptors and exit codes show
 * only across a real fork and exec. The early tests cover word splitting and the prepared
 * environment, later ones child handles, filters, signal handlers and detaching. LogCapture
 * collects the log text that failure paths are checked by. The daemon tests start a foreground as
 * a child, judge its exit status and learn about the background through a file it writes. Signal
 * and environment state belongs to the whole test process, so tests that change it put it back.
 */
#include "zelk/helpers/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zelk/constants.h"
#include "zelk/locking.h"
#include "scoped_log_capture.h"
#include "zelk/logger.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

using testing_support::LogCapture;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/zelk-process-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads until end of file, which on a pipe comes once no process holds its write end any more. A
// read error other than EINTR also ends the loop and returns what has arrived so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A file that does not exist gives an empty string, not an error; wait_for_file relies on this to
// poll for a file before it has been created.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The "/" in the result makes start_process take it as a path and not search PATH.
std::string prog(const char* name) { return std::string(ZELK_TEST_BIN_DIR) + "/testprog_" + name; }

}  // namespace

TEST(SplitCommandLine, ShellQuotingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"gzip -d", {"gzip", "-d"}},
      {"  a \t b\n", {"a", "b"}},
      {"'a b' c", {"a b", "c"}},
      {"\"a \\\" \\\\ \\x $HOME\"", {"a \" \\ \\x $HOME"}},
      {"a\\ b", {"a b"}},
      {"x'y'\"z\"", {"xyz"}},
      {"'' \"\"", {"", ""}},
      {"a;b | c", {"a;b", "|", "c"}},
      {"'it''s'", {"its"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
  // The three ways to end too early: inside single quotes, inside double quotes, and after a
  // backslash with no character to escape.
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_THROW(split_command_line(bad), CommandLineSplitError);
  try {
    split_command_line("a 'b");
  } catch (const CommandLineSplitError& e) {
    EXPECT_EQ(e.get_message(), "No closing quotation");
  }
}

TEST(PrepareSubprocessEnv, DropsPassphrasesSetsVersionRepairsLibraryPath) {
  Environment env{{"ZELK_PASSPHRASE", "secret"}, {"ZELK_NEW_PASSPHRASE", "new"}, {"HOME", "/h"},
                  {"LD_LIBRARY_PATH", "/bundle/lib"}, {"LD_LIBRARY_PATH_ORIG", "/orig"}};
  // For a system program the saved "/orig" replaces "/bundle/lib". With false, below, the bundle's
  // path stays, since its own programs need those libraries; the passphrases go in both cases.
  Environment sys = prepare_subprocess_env(true, env);
  EXPECT_EQ(sys.count("ZELK_PASSPHRASE"), 0u);
  EXPECT_EQ(sys.count("ZELK_NEW_PASSPHRASE"), 0u);
  EXPECT_EQ(sys.at("ZELK_VERSION"), std::string(VERSION));
  EXPECT_EQ(sys.at("HOME"), "/h");
  EXPECT_EQ(sys.at("LD_LIBRARY_PATH"), "/orig");
  Environment own = prepare_subprocess_env(false, env);
  EXPECT_EQ(own.at("LD_LIBRARY_PATH"), "/bundle/lib");
  EXPECT_EQ(own.count("ZELK_PASSPHRASE"), 0u);
  // An unrelated library path stays for system programs.
  Environment plain = prepare_subprocess_env(true, Environment{{"LD_LIBRARY_PATH", "/opt/x"}});
  EXPECT_EQ(plain.at("LD_LIBRARY_PATH"), "/opt/x");
}

// The helper program prints its environment, its open descriptors and its signal actions, and the
// test looks for them in that text.
TEST(ChildProcess, SeesNoPassphraseAndOnlyItsStreams) {
  LogCapture logs;
  ::setenv("ZELK_PASSPHRASE", "from-env", 1);
  ::setenv("ZELK_NEW_PASSPHRASE", "new-from-env", 1);
  // A descriptor that is not close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child is meant to get, so the
  // descriptor would prove nothing.
  ASSERT_GE(leaky, 3);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec either
  // An ignored signal stays ignored through exec, unlike a handler, which falls back to the
  // default. The child therefore reports "sigpipe default" only if it was reset between fork and
  // exec.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);  // as the program runs: SIGPIPE ignored
  PopenOptions o;
  o.stdout_stream = ChildStream::pipe();
  // Copies the process environment, so it must come after the setenv calls: the passphrases have
  // to be there to be dropped.
  o.env = prepare_subprocess_env(false);
  o.ignore_sigint = true;
  auto child = popen_with_error_handling(prog("child"), "test: ", o);
  sigaction(SIGPIPE, &old, nullptr);
  ::unsetenv("ZELK_PASSPHRASE");
  ::unsetenv("ZELK_NEW_PASSPHRASE");
  ASSERT_TRUE(child);
  // Reading to the end comes before wait(): a child whose output fills the pipe would block in its
  // write and never exit.
  std::string out = read_all(child->stdout_fd());
  EXPECT_EQ(child->wait(), 0);
  ::close(leaky);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_NE(out.find("ZELK_PASSPHRASE=<unset>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ZELK_NEW_PASSPHRASE=<unset>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ZELK_VERSION=" + std::string(VERSION) + "\n"), std::string::npos) << out;
  // From "fds" on, the first word is skipped and the numbers are collected up to "sigpipe": 0 2 1
  // gives {0, 2, 1}, sorted below because the order of the listing does not matter.
  std::istringstream fds(out.substr(out.find("fds")));
  std::string word;
  std::vector<int> seen;
  fds >> word;
  while (fds >> word && word != "sigpipe") seen.push_back(std::stoi(word));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << out;
  EXPECT_NE(out.find("sigpipe default"), std::string::npos) << out;
  EXPECT_NE(out.find("sigint ignored"), std::string::npos) << out;
  EXPECT_NE(logs.text().find("test: command line: ['" + prog("child") + "']"), std::string::npos);
}

TEST(ChildProcess, StartFailuresAreLoggedNotRaised) {
  LogCapture logs;
  TempDir t;
  std::string noexec = (t.path / "noexec").string();
  std::ofstream(noexec) << "#!/bin/sh\n";
  // With no execute bit set at all, exec fails with EACCES even for root, so the case also works
  // when the tests run as root.
  fs::permissions(noexec, fs::perms::owner_read);
  struct Case {
    std::string line, logged;
  } cases[] = {
      {"no-such-program-zelk --x", "p: executable not found: no-such-program-zelk"},
      {noexec, "p: permission denied: " + noexec},
      {"'unclosed", "p: No closing quotation"},
      {"   ", "p: an empty command line is not permitted"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(popen_with_error_handling(c.line, "p: ")) << c.line;
    // The captured log grows over the loop; the expected texts all differ, so an earlier case
    // cannot satisfy a later one.
    EXPECT_NE(logs.text().find(c.logged), std::string::npos) << logs.text();
  }
  // A failed start is left for the caller to judge: the logged errors do not change get_ec().
  EXPECT_EQ(get_ec(), 0);
}

TEST(ChildProcess, ExitStatusAndSignalDeath) {
  auto ok = start_process({"sh", "-c", "exit 3"});
  EXPECT_EQ(ok.wait(), 3);
  auto sleeper = start_process({"sleep", "30"});
  // poll() must return at once without a value here; the sleep is far from its end. The kill then
  // shows up as a negative status, -9 for SIGKILL.
  EXPECT_FALSE(sleeper.poll());
  sleeper.kill();
  EXPECT_EQ(sleeper.wait(), -SIGKILL);
}

TEST(ChildProcess, StreamsMayBeSwappedAcrossStandardNumbers) {
  // The child's stdout is our descriptor 0's target and its stdin a pipe: the sources must
  // not overwrite each other while they are put in place.
  TempDir t;
  std::string file = (t.path / "out").string();
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  PopenOptions o;
  o.stdin_stream = ChildStream::pipe();
  // from_fd only lends the descriptor, so the test still has to close its own copy after the
  // start.
  o.stdout_stream = ChildStream::from_fd(out);
  auto c = start_process({"cat"}, o);
  ::close(out);
  ASSERT_EQ(::write(c.stdin_fd(), "hello", 5), 5);
  // cat ends only at the end of its input, so waiting before this close would never return.
  c.close_stdin();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(read_file(file), "hello");
}

TEST(ChildProcess, MoveAssignmentEndsTheOldHandleAndTakesTheNew) {
  PopenOptions o;
  o.stdin_stream = ChildStream::pipe();
  o.stdout_stream = ChildStream::pipe();
  auto a = start_process({"cat"}, o);
  auto b = start_process({"cat"}, o);
  // Taken before the move, because afterwards a answers with b's numbers.
  const int old_in = a.stdin_fd(), old_out = a.stdout_fd();
  const pid_t old_pid = a.pid(), new_pid = b.pid();
  a = std::move(b);
  // The replaced handle's pipe ends are closed (its cat sees the end of its input and ends).
  EXPECT_EQ(::fcntl(old_in, F_GETFD), -1);
  EXPECT_EQ(::fcntl(old_out, F_GETFD), -1);
  // The assignment reaps the old child only if it has already ended, so it may still be running
  // here. waitpid then collects it, or fails with ECHILD when it is gone; both end the loop. The
  // old cat does see the end of its input, since b's cat, started later, did not keep a copy of
  // the write end.
  int status = 0;
  while (::waitpid(old_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The handle moved from must hold nothing, or its destructor would close pipe ends and reap a
  // child that now belong to a.
  EXPECT_EQ(b.pid(), -1);
  EXPECT_EQ(b.stdin_fd(), -1);
  EXPECT_EQ(b.stdout_fd(), -1);
  ASSERT_EQ(a.pid(), new_pid);
  ASSERT_EQ(::write(a.stdin_fd(), "hi", 2), 2);
  a.close_stdin();
  char buf[8];
  EXPECT_EQ(::read(a.stdout_fd(), buf, sizeof buf), 2);
  EXPECT_EQ(a.wait(), 0);
}

TEST(FilterProcess, OutboundAndInboundRoundTrip) {
  LogCapture logs;
  TempDir t;
  std::string gz = (t.path / "data.gz").string();
  // Larger than a pipe's usual capacity, so the write below can finish only while gzip reads. Each
  // seventh byte is changed (index 0 is 'a', 7 is 'h', 14 is 'o') to make lost or shifted data
  // visible.
  std::string payload(300000, 'x');
  for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
  {
    int fd = ::open(gz.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto f = create_filter_process("gzip -c", fd, true, false);
    ASSERT_NE(f.fd(), fd);
    // A blocking write to a pipe returns after the full amount has been taken, so one call is
    // enough unless a signal interrupts it.
    ASSERT_EQ(::write(f.fd(), payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    // Ends gzip's input, waits for it and closes the file. Without the wait the next block could
    // open a file that gzip has not finished.
    f.close();
  }
  {
    int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
    auto f = create_filter_process("gzip -dc", fd, true, true);
    EXPECT_EQ(read_all(f.fd()), payload);
    f.close();
  }
  {
    // An empty command is the stream itself.
    int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
    auto f = create_filter_process("", fd, true, true);
    // No process stands between, so the caller works on the file directly; close() still closes
    // it, because stream_close is true.
    EXPECT_EQ(f.fd(), fd);
    f.close();
  }
  EXPECT_NE(logs.text().find("filter cmd exited with code 0"), std::string::npos);
}

TEST(FilterProcess, InboundReaderStoppingEarlyDoesNotHang) {
  LogCapture logs;
  TempDir t;
  std::string big = (t.path / "big").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for the filter.
  std::ofstream(big) << std::string(4 << 20, 'z');  // far more than a pipe holds
  int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  auto f = create_filter_process("cat", fd, true, true);
  char buf[100];
  ASSERT_EQ(::read(f.fd(), buf, sizeof buf), 100);
  // close() returns once cat has finished: its rest is read and dropped. A hang would stall
  // the whole test run, so a watchdog ends the process with a failure instead.
  std::atomic<bool> closed{false};
  std::thread watchdog([&] {
    // Up to 600 naps of 100 ms, 60 s in all. The short naps let the thread notice success quickly,
    // so the join costs little.
    for (int i = 0; i < 600 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!closed) {
      std::fprintf(stderr, "FilterProcess.InboundReaderStoppingEarlyDoesNotHang: close() did not return in 60 s\n");
      // A test failure could not free the main thread stuck in close(), so the process is ended
      // directly, without destructors or exit handlers.
      std::_Exit(1);
    }
  });
  f.close();
  // Must stand between close() and join(): unset, the watchdog would run its full time and then
  // end a run that had succeeded.
  closed = true;
  watchdog.join();
  EXPECT_NE(logs.text().find("filter cmd exited with code 0"), std::string::npos) << logs.text();
}

TEST(FilterProcess, FailuresAndExceptionsInTheBody) {
  LogCapture logs;
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  try {
    // With stream_close false the descriptor stays with the test, which uses it for three filters
    // and closes it at the end.
    auto f = create_filter_process("sh -c 'exit 5'", null_fd, false, false);
    f.close();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: filter sh -c 'exit 5' failed, rc=5");
  }
  try {
    auto f = create_filter_process("no-such-filter-zelk", null_fd, false, false);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: filter no-such-filter-zelk: process creation failed");
  }
  // A signal exception in the body kills the filter (which would otherwise never end) and
  // passes through; the filter's status is not reported as a failure.
  auto started = std::chrono::steady_clock::now();
  try {
    // Leaving the scope by the throw skips close(), so the destructor takes the error path.
    // Waiting for the filter to end by itself would take 60 s, far above the 20 s limit checked
    // below.
    auto f = create_filter_process("sleep 60", null_fd, false, true);
    throw SigTerm();
  } catch (const SigTerm&) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_NE(logs.text().find("Exception, killing the filter..."), std::string::npos);
  ::close(null_fd);
}

TEST(FilterProcess, StreamHandedOverIsClosedWhenTheFilterCannotStart) {
  LogCapture logs;
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A constructor that throws leaves no complete object, so ~FilterProcess does not run. The
  // descriptor is closed only if a member such as owned_stream_ already holds it when the start
  // fails.
  EXPECT_THROW(create_filter_process("no-such-filter-zelk", fd, true, false), Error);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the stream leaked";
}

TEST(Signals, RaisingHandlerMustMatchItsSignal) {
  EXPECT_THROW(signal_handler(SIGHUP, raising_signal_handler<SigTerm>()), InternalError);
  {
    // kill() on the own process delivers an unblocked signal before it returns, so check_signals()
    // finds it recorded. The handler itself throws nothing; the exception starts in
    // check_signals(), in ordinary code.
    auto h = signal_handler(SIGTERM, raising_signal_handler<SigTerm>());
    ::kill(::getpid(), SIGTERM);
    EXPECT_THROW(check_signals(), SigTerm);
    // The handler set itself to ignored: a second SIGTERM while unwinding is dropped.
    ::kill(::getpid(), SIGTERM);
    EXPECT_FALSE(signal_pending());
  }
  // An unknown name installs nothing.
  auto none = signal_handler("SIGINFO", flagging_handler);
  reset_signals_for_tests();
}

TEST(Signals, FirstCtrlCRequestsSecondInterruptsThirdIgnored) {
  sig_int().reset_for_tests();
  reset_signals_for_tests();
  {
    // The raising handler goes in first and the manager on top of it. The first Ctrl-C is then a
    // mere request, seen through action_triggered(); after action_completed() the second becomes
    // KeyboardInterrupt, and the third is dropped because the raising handler has set SIGINT to
    // ignored.
    auto raising = signal_handler(SIGINT, raising_signal_handler<KeyboardInterrupt>());
    SigIntScope manager;
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(static_cast<bool>(sig_int()));
    EXPECT_TRUE(sig_int().action_triggered());
    EXPECT_FALSE(signal_pending());
    check_signals();  // the first one raises nothing
    sig_int().action_completed();
    EXPECT_FALSE(sig_int().action_triggered());
    EXPECT_TRUE(sig_int().action_done());
    ::kill(::getpid(), SIGINT);
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
    ::kill(::getpid(), SIGINT);
    EXPECT_FALSE(signal_pending());
    EXPECT_THROW(sig_int().enter(), InternalError);  // entered once per process
  }
  // sig_int() is shared by the whole process and can be entered once, so later tests need it
  // reset, after the scope above has put the handlers back.
  sig_int().reset_for_tests();
  reset_signals_for_tests();
}

// ---- daemonizing, through a helper program ----

namespace {
struct DaemonRun {
  int status;
  std::string ids;
};

// Starts the helper and waits for its foreground only. The background process is no child of the
// test, goes on after the return and reports through the file `out`. The arguments go to
// start_process as separate words, so paths need no quoting; `extra` is added only when given.
DaemonRun run_daemon(const std::string& mode, const std::string& timeout, const fs::path& out,
                     const std::string& extra = {}) {
  std::vector<std::string> argv{prog("daemon"), mode, timeout, out.string()};
  if (!extra.empty()) argv.push_back(extra);
  PopenOptions o;
  o.stderr_stream = ChildStream::devnull();
  auto c = start_process(argv, o);
  return {c.wait(), ""};
}

// Looks every 10 ms, 1000 times for the default 10 seconds. On a timeout it returns what the file
// holds, so the caller's own check fails and can show it.
std::string wait_for_file(const fs::path& p, const std::string& needle, int seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    std::string s = read_file(p);
    if (s.find(needle) != std::string::npos) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(p);
}

// The file starts with the old and then the new process id. A missing number gives 0, which
// callers must reject before using it: kill(0, ...) would signal the test's own process group.
pid_t background_pid(const std::string& ids) {
  std::istringstream in(ids);
  pid_t old_pid = 0, new_pid = 0;
  in >> old_pid >> new_pid;
  return new_pid;
}
}  // namespace

TEST(Daemonizing, ForegroundExitsZeroOnlyAfterSuccess) {
  TempDir t;
  // A body that reports at once may signal before the foreground waits: never lost.
  for (int i = 0; i < 10; ++i) {
    fs::path out = t.path / ("ok" + std::to_string(i));
    auto r = run_daemon("ok", "5", out);
    EXPECT_EQ(r.status, 0) << "run " << i;
    std::string ids = wait_for_file(out, "done");
    EXPECT_NE(ids.find("done"), std::string::npos);
    pid_t old_pid = 0, new_pid = 0;
    std::istringstream(ids) >> old_pid >> new_pid;
    EXPECT_NE(old_pid, new_pid);
  }
}

TEST(Daemonizing, FailureTimeoutAndCtrlC) {
  TempDir t;
  EXPECT_EQ(run_daemon("raise", "5", t.path / "raise").status, 1);
  // Longer than the wait: 1 even though the background succeeds later.
  auto slow = run_daemon("slow", "0.5", t.path / "slow");
  EXPECT_EQ(slow.status, 1);
  EXPECT_NE(wait_for_file(t.path / "slow", "done").find("done"), std::string::npos);

  fs::path out = t.path / "hang";
  // The 20 s limit keeps the foreground waiting while the test finds the background id and sends
  // SIGINT; a timeout would exit with 1 instead.
  std::vector<std::string> argv{prog("daemon"), "hang", "20", out.string()};
  PopenOptions o;
  o.stderr_stream = ChildStream::devnull();
  auto fg = start_process(argv, o);
  std::string ids = wait_for_file(out, " ");
  pid_t bg = background_pid(ids);
  ASSERT_GT(bg, 0);
  ::kill(fg.pid(), SIGINT);
  // 130 is the shell's convention for an end by Ctrl-C: 128 plus signal number 2.
  EXPECT_EQ(fg.wait(), 130);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(bg, 0), 0);  // the background keeps running
  ::kill(bg, SIGKILL);
}

TEST(Daemonizing, LockChangesOwnerBeforeTheForegroundExits) {
  TempDir t;
  std::string lockpath = (t.path / "lock").string();
  fs::path out = t.path / "ids";
  auto r = run_daemon("lock", "5", out, lockpath);
  ASSERT_EQ(r.status, 0);
  std::string ids = read_file(out);  // written before the hand-over
  pid_t bg = background_pid(ids);
  ASSERT_GT(bg, 0);
  ProcessId bg_id{platform::hostid(), bg, 0};
  std::vector<std::string> owners;
  for (const auto& e : fs::directory_iterator(lockpath + ".exclusive")) owners.push_back(e.path().filename());
  // Comparing the full list also proves that the foreground's owner file is gone, not just that
  // the background's is there. The roster below must agree with it.
  EXPECT_EQ(owners, std::vector<std::string>{owner_file_name(bg_id)});
  LockRoster roster(lockpath + ".roster");
  EXPECT_EQ(roster.get("exclusive"), std::vector<ProcessId>{bg_id});
  ::kill(bg, SIGKILL);
}
