// Signal services: handlers only record that a signal arrived; check_signals()
// turns a recorded SIGTERM, SIGHUP or interrupting SIGINT into its exception at safe
// points and runs the SIGUSR1/SIGUSR2 reports there. Owns the first-Ctrl-C manager,
// the scoped handler installer and the fatal-signal stack dumps.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <string_view>

namespace zelk {

// Async-signal-safe: records that `signum` should raise (or report) at the next check.
void flag_signal(int signum);
// Runs pending SIGUSR1/SIGUSR2 reports, then throws SigTerm, SigHup or
// KeyboardInterrupt for a recorded signal (and clears it).
void check_signals();
// True when any raising signal is recorded.
bool signal_pending();
// Waits until `fd` has input (or its end, or an error, for the read to report), running
// check_signals() first and after every signal. The signals with handlers here are let in only
// inside the wait itself, so one that comes just before it still ends the wait rather than
// leaving a blocking read behind. Throws what check_signals throws. With `work`, it runs before
// each wait (signals open); while it returns true (some left), each wait lasts a few
// milliseconds and the work runs again.
void wait_readable(int fd, const std::function<bool()>& work = {});
// The stack at the check that last raised a signal exception ("" if none).
std::string signal_trace_text();
// The first SIGTERM or SIGHUP recorded in this process (0 when none), whether a check raised
// it since or not: a run that got one ends with its code, wherever it arrived.
int received_stop_signal();
// A recorded SIGTERM or SIGHUP that no check has raised yet, taken without raising it (0 when
// none): for a caller that hands it on, such as to a child. It still counts as received.
int take_stop_signal();
// Test-only: forgets every recorded signal.
void reset_signals_for_tests();
// Tests only: when ZELK_TESTONLY_SIGNAL_AT is `point` (SIGTERM), `point`:SIGHUP or
// `point`:SIGINT, the process sends itself that signal here, so that a test can stop a command
// at a fixed point.
void testonly_signal_point(std::string_view point);

// A signal handler: records the signal with flag_signal (SIGUSR1, SIGUSR2).
void flagging_handler(int signum);
// A raising handler: first sets its own signal to ignored, so that more deliveries
// while the program unwinds are ignored, then records it to raise at the next check.
void raising_handler(int signum);

// Installs `fn` for a signal (without SA_RESTART, so blocking calls return EINTR
// and reach a check) and restores the previous handler when the scope ends.
class ScopedSignalHandler {
 public:
  ScopedSignalHandler(int signum, void (*fn)(int));
  // A name such as "SIGINFO" that the platform does not know installs nothing.
  ScopedSignalHandler(std::string_view name, void (*fn)(int));
  ~ScopedSignalHandler();
  ScopedSignalHandler(const ScopedSignalHandler&) = delete;
  ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

 private:
  int signum_ = -1;
  struct sigaction old_ {};
};

// Signal number for a name ("SIGTERM"); -1 when unknown on this platform.
int signal_number(std::string_view name);

// The first-Ctrl-C manager: while entered, the first SIGINT only records an
// interrupt request and puts the previous (raising) SIGINT handler back, so a
// second SIGINT interrupts. Entered once per process.
class SigIntManager {
 public:
  void enter();  // throws InternalError when entered a second time
  void leave();  // restores the previous handler if the manager still holds it
  explicit operator bool() const;  // a SIGINT arrived
  bool action_triggered() const;   // a checkpoint or stop is requested, not yet done
  bool action_done() const;
  void action_completed();         // clears action_triggered, sets action_done
  void reset_for_tests();
};
SigIntManager& sig_int();

// RAII: enters sig_int for a scope.
class SigIntScope {
 public:
  SigIntScope() { sig_int().enter(); }
  ~SigIntScope() { sig_int().leave(); }
  SigIntScope(const SigIntScope&) = delete;
  SigIntScope& operator=(const SigIntScope&) = delete;
};

// What check_signals runs for SIGUSR1 and SIGUSR2 (set by the driver).
void set_signal_reports(std::function<void()> info_report, std::function<void()> trace_report);
// Replaces only the SIGUSR1 report; returns the one it replaces.
std::function<void()> replace_info_report(std::function<void()> info_report);

// The activity that a SIGUSR1 report describes: the innermost one that is alive.
// `describe` gives the report line ("path pos/size"); it runs at a check point.
class InfoActivity {
 public:
  explicit InfoActivity(std::function<std::string()> describe);
  ~InfoActivity();
  InfoActivity(const InfoActivity&) = delete;
  InfoActivity& operator=(const InfoActivity&) = delete;
  // The innermost activity's line, or "" when none is in progress.
  static std::string current();

 private:
  InfoActivity* outer_;
  std::function<std::string()> describe_;
};

// The SIGUSR1 report lines for the activities of the backup and the
// extraction of one file: "path pos/size" of the open descriptor (both 0 when either
// cannot be read), and "path pos/???" (pos 0 when it cannot be read).
std::string backup_file_report(const std::string& path, int fd);
std::string extract_file_report(const std::string& path, int fd);

// Writes the stack of the calling thread to descriptor `fd` (async-signal-safe after
// enable_fatal_signal_dumps primed the unwinder).
void dump_stack(int fd);
// On SIGSEGV, SIGFPE, SIGABRT, SIGBUS and SIGILL, writes the stack to standard error
// on an alternate signal stack, then lets the signal end the process.
void enable_fatal_signal_dumps();

}  // namespace zelk
