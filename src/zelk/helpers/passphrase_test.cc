#include "zelk/helpers/passphrase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "pty_session.h"
#include "scoped_env.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/logger.h"

// GCC 12 reports the error arguments built from a Passphrase in the first test as a use of
// uninitialised memory (a false positive of that release, which inlining decisions expose).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zelk {
namespace {

using testing::PtyStep;
using testing::run_in_pty;
using testing::ScopedEnv;

// Every passphrase variable cleared, so a test sees only what it sets.
struct CleanPassphraseEnv : ScopedEnv {
  CleanPassphraseEnv()
      : ScopedEnv({{"ZELK_PASSPHRASE", std::nullopt},
                   {"ZELK_PASSCOMMAND", std::nullopt},
                   {"ZELK_PASSPHRASE_FD", std::nullopt},
                   {"ZELK_NEW_PASSPHRASE", std::nullopt},
                   {"ZELK_DISPLAY_PASSPHRASE", std::nullopt}}) {
    reset_passphrase_fd_cache_for_tests();
  }
};

// The outcome of a body as text: the value, or the error kind and message.
std::string describe(const std::function<Passphrase()>& f) {
  try {
    return "ok:" + f().reveal();
  } catch (const Error& e) {
    return std::string(e.name()) + ":" + e.get_message();
  }
}

TEST(Passphrase, EveryDiagnosticFormIsMasked) {
  const std::string secret = "s3cr3t-\xc3\xa4-value";
  for (const Passphrase& p : {Passphrase(secret), Passphrase()}) {
    EXPECT_EQ(p.repr(), "<Passphrase \"***hidden***\">");
    EXPECT_EQ(repr(Value(p)), "'<Passphrase \"***hidden***\">'");
    std::ostringstream os;
    os << p;
    EXPECT_EQ(os.str(), "<Passphrase \"***hidden***\">");
    EXPECT_EQ(json_line(Value(Value::Map{{Value("passphrase"), Value(p)}})),
              "{\"passphrase\": \"<Passphrase \\\"***hidden***\\\">\"}");
    EXPECT_EQ(Error(p).get_message(), "Error: <Passphrase \"***hidden***\">");
    EXPECT_EQ(PasscommandFailure(p).get_message(),
              "passcommand supplied in ZELK_PASSCOMMAND failed: <Passphrase \"***hidden***\">");
    create_logger("zelk.test").info("passphrase is %s / %r", p, p);
  }
  EXPECT_EQ(testing_support::captured_log().str().find(secret), std::string::npos);
  EXPECT_NE(testing_support::captured_log().str().find("passphrase is <Passphrase"), std::string::npos);
}

TEST(Passphrase, EnvironmentSourcesInOrder) {
  CleanPassphraseEnv env;
  EXPECT_FALSE(Passphrase::env_passphrase());
  // Empty ZELK_PASSPHRASE is available: neither the command nor the (bad) descriptor is used.
  env.set("ZELK_PASSCOMMAND", "false");
  env.set("ZELK_PASSPHRASE_FD", "987");
  env.set("ZELK_PASSPHRASE", "");
  EXPECT_EQ(describe([] { return *Passphrase::env_passphrase(); }), "ok:");
  env.set("ZELK_PASSPHRASE", std::nullopt);
  env.set("ZELK_PASSCOMMAND", "printf 'from command\\n\\n'");
  EXPECT_EQ(describe([] { return *Passphrase::env_passphrase(); }), "ok:from command");
  env.set("ZELK_PASSCOMMAND", std::nullopt);
  env.set("ZELK_PASSPHRASE_FD", "not a number");
  EXPECT_FALSE(Passphrase::env_passphrase());
  env.set("ZELK_NEW_PASSPHRASE", "");
  EXPECT_EQ(describe([] { return *Passphrase::env_new_passphrase(); }), "ok:");
}

TEST(Passphrase, CommandFailuresAndEnvironment) {
  CleanPassphraseEnv env;
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"sh -c 'exit 3'",
       "PasscommandFailure:passcommand supplied in ZELK_PASSCOMMAND failed: Command ['sh', '-c', 'exit 3'] returned "
       "non-zero exit status 3."},
      {"/nonexistent/passcmd",
       "PasscommandFailure:passcommand supplied in ZELK_PASSCOMMAND failed: [Errno 2] No such file or directory: "
       "'/nonexistent/passcmd'"},
      {"printf 'unclosed",
       "PasscommandFailure:passcommand supplied in ZELK_PASSCOMMAND failed: No closing quotation"},
      {"printf 'a\\r\\nb\\r\\n'", "ok:a\nb"},
  };
  for (const auto& c : cases) {
    env.set("ZELK_PASSCOMMAND", c.command);
    EXPECT_EQ(describe([] { return *Passphrase::env_passcommand(); }), c.want) << c.command;
  }
  // The command never sees the passphrases themselves.
  env.set("ZELK_PASSPHRASE", "old-secret");
  env.set("ZELK_NEW_PASSPHRASE", "new-secret");
  env.set("ZELK_PASSCOMMAND", "sh -c 'env; echo ${ZELK_PASSPHRASE-unset}${ZELK_NEW_PASSPHRASE-unset}'");
  std::string seen = Passphrase::env_passcommand()->reveal();
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("unsetunset"), std::string::npos);
}

TEST(Passphrase, DescriptorIsReadOnceAndCached) {
  CleanPassphraseEnv env;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "word\r\n", 6), 6);
  ::close(p[1]);
  env.set("ZELK_PASSPHRASE_FD", std::to_string(p[0]));
  EXPECT_EQ(describe([] { return *Passphrase::env_passphrase(); }), "ok:word");
  // The descriptor is closed now; a second read still gives the passphrase.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(describe([] { return *Passphrase::fd_passphrase(); }), "ok:word");
}

TEST(Passphrase, NewFromEnvironmentAsksNothing) {
  CleanPassphraseEnv env;
  env.set("ZELK_NEW_PASSPHRASE", "brand new");
  env.set("ZELK_PASSPHRASE", "current");
  auto r = run_in_pty([] { return describe([] { return Passphrase::new_passphrase(true); }); }, {});
  EXPECT_EQ(r.result, "ok:brand new");
  EXPECT_EQ(r.terminal, "");
  env.set("ZELK_NEW_PASSPHRASE", std::nullopt);
  EXPECT_EQ(describe([] { return Passphrase::new_passphrase(true); }), "ok:current");
}

TEST(Passphrase, TerminalDialogue) {
  CleanPassphraseEnv env;
  const std::string q = "Do you want your passphrase to be displayed for verification? [yN]: ";
  // A mismatch asks again; the typed passphrases are not echoed.
  auto r = run_in_pty([] { return describe([] { return Passphrase::new_passphrase(false); }); },
                      {{"Enter new passphrase: ", "\n"},
                       {"Passphrase must not be blank", ""},
                       {"Enter new passphrase: ", "first-try\n"},
                       {"Enter same passphrase again: ", "other\n"},
                       {"Passphrases do not match", ""},
                       {"Enter new passphrase: ", "second-try\n"},
                       {"Enter same passphrase again: ", "second-try\n"},
                       {q, "n\n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal;
  EXPECT_EQ(r.result, "ok:second-try");
  EXPECT_EQ(r.terminal.find("try"), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find("Your passphrase"), std::string::npos);

  // On request the passphrase is shown, with its UTF-8 hex form when it is not ASCII.
  r = run_in_pty([] { return describe([] { return Passphrase::new_passphrase(true); }); },
                 {{"Enter new passphrase: ", "p\xc3\xa4ss\n"},
                  {"Enter same passphrase again: ", "p\xc3\xa4ss\n"},
                  {q, "maybe\n"},
                  {"Invalid answer, try again.", ""},
                  {q, "y\n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal;
  EXPECT_EQ(r.result, "ok:p\xc3\xa4ss");
  EXPECT_NE(r.terminal.find("Your passphrase (between double-quotes): \"p\xc3\xa4ss\""), std::string::npos)
      << r.terminal;
  EXPECT_NE(r.terminal.find("Make sure the passphrase displayed above is exactly what you wanted."),
            std::string::npos);
  EXPECT_NE(r.terminal.find("Your passphrase (UTF-8 encoding in hex): 70c3a47373"), std::string::npos);
  EXPECT_NE(r.terminal.find("As you have a non-ASCII passphrase, it is recommended to keep the UTF-8 encoding in "
                            "hex together with the passphrase at a safe place."),
            std::string::npos);

  // Two empty answers are accepted when empty is allowed; ZELK_DISPLAY_PASSPHRASE answers the question.
  env.set("ZELK_DISPLAY_PASSPHRASE", "no");
  r = run_in_pty([] { return describe([] { return Passphrase::new_passphrase(true); }); },
                 {{"Enter new passphrase: ", "\n"}, {"Enter same passphrase again: ", "\n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal;
  EXPECT_EQ(r.result, "ok:");
  EXPECT_EQ(r.terminal.find("Your passphrase"), std::string::npos) << r.terminal;
}

TEST(Passphrase, EndOfInputAndRetryLimit) {
  CleanPassphraseEnv env;
  auto r = run_in_pty([] { return describe([] { return Passphrase::getpass("Enter passphrase: "); }); },
                      {{"Enter passphrase: ", "\x04"}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.result,
            "NoPassphraseFailure:can not acquire a passphrase: ZELK_PASSPHRASE is not set. ZELK_PASSCOMMAND is not "
            "set. Interactive password query failed.");
  std::vector<PtyStep> steps;
  for (int i = 0; i < 10; ++i) {
    steps.push_back({"Enter new passphrase: ", "a\n"});
    steps.push_back({"Enter same passphrase again: ", "b\n"});
  }
  r = run_in_pty([] { return describe([] { return Passphrase::new_passphrase(true); }); }, steps);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.result, "PasswordRetriesExceeded:exceeded the maximum password retries");
}

// A signal that comes in after the last check but before the read starts must still end the
// wait: its handler ignores repeats, so nothing else would ever wake the read.
TEST(Passphrase, SignalJustBeforeTheReadEndsIt) {
  CleanPassphraseEnv env;
  struct Case {
    const char* name;
    int signum;
    std::function<void()> read;
  };
  int feed[2];
  ASSERT_EQ(::pipe(feed), 0);  // its writer stays open: the read would wait for ever
  const std::string fd_text = std::to_string(feed[0]);
  const std::vector<Case> cases{
      {"at the terminal", SIGINT, [] { Passphrase::getpass("Enter new passphrase: "); }},
      {"from the descriptor", SIGTERM,
       [&] {
         ::setenv("ZELK_PASSPHRASE_FD", fd_text.c_str(), 1);
         Passphrase::fd_passphrase();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_in_pty(
        [&] {
          ScopedSignalHandler h(c.signum, raising_handler);
          ::raise(c.signum);  // recorded now, raised by no check yet
          try {
            c.read();
            return std::string("read");
          } catch (const SignalException& e) {
            return "signal " + std::to_string(e.signum());
          }
        },
        {}, 10000);
    EXPECT_FALSE(r.timed_out) << r.terminal;
    EXPECT_EQ(r.result, "signal " + std::to_string(c.signum));
  }
  ::close(feed[0]);
  ::close(feed[1]);
}

// A signal that only reports (SIGUSR1) while the reader waits for the rest of a line that
// comes slowly through a pipe must not change what was read so far.
TEST(Passphrase, ReportingSignalMidLineKeepsTheLine) {
  CleanPassphraseEnv env;
  int feed[2], res[2];
  ASSERT_EQ(::pipe(feed), 0);
  ASSERT_EQ(::pipe(res), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();  // no terminal: the line comes from standard input
    ::dup2(feed[0], 0);
    ::close(feed[1]);
    ScopedSignalHandler h(SIGUSR1, flagging_handler);
    std::string r = describe([] { return Passphrase::getpass(""); });
    ssize_t n = ::write(res[1], r.data(), r.size());
    ::_exit(n == static_cast<ssize_t>(r.size()) ? 0 : 1);
  }
  ::close(res[1]);
  // A failed step must not leave the reader waiting for ever.
  struct Reader {
    pid_t pid;
    int fds[3];
    ~Reader() {
      for (int fd : fds) ::close(fd);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reader{pid, {feed[0], feed[1], res[0]}};
  ASSERT_EQ(::write(feed[1], "ab", 2), 2);
  // The reader waits for the rest of the line once the pipe is empty and it sleeps with no
  // signal pending (after the signal: once it has been taken and the reader sleeps again).
  auto waiting = [&] {
    int queued = -1;
    if (::ioctl(feed[0], FIONREAD, &queued) != 0 || queued != 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool asleep = false, pending = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) asleep = line.find("S (sleeping)") != std::string::npos;
      if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
        pending = pending || (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGUSR1 - 1))) != 0;
    }
    return asleep && !pending;
  };
  auto wait_until_waiting = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return waiting();
  };
  ASSERT_TRUE(wait_until_waiting());
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(wait_until_waiting());
  ASSERT_EQ(::write(feed[1], "c\n", 2), 2);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(res[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "ok:abc");
}

}  // namespace
}  // namespace zelk
