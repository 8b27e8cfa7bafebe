/*
 * Separates the arrival of a signal from the reaction to it: handlers only set flags, and
 * check_signals, called at points where an exception or a report is acceptable, clears them and
 * acts. Blocking waits go through wait_readable, which closes the gap between that check and the
 * sleep. The sig_int manager is a second path for Ctrl-C, with flags that its users poll instead
 * of an exception. Fatal signals are the exception to deferral: their handler prints the stack at
 * once and lets the process die.
 */
#include "zelk/helpers/signals.h"

#include <execinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {
volatile sig_atomic_t g_term = 0, g_hup = 0, g_int = 0, g_usr1 = 0, g_usr2 = 0;
// Never cleared by a check: the signal that ends the run's exit code.
volatile sig_atomic_t g_stop_received = 0;

// sig_int state; written by its handler, so plain sig_atomic_t flags.
volatile sig_atomic_t g_sigint_seen = 0, g_action_triggered = 0, g_action_done = 0;
// Nonzero while manager_handler is installed and g_manager_prev holds the action to put back. Both
// the handler and leave() clear it, so the action is restored once.
volatile sig_atomic_t g_manager_holds = 0;
bool g_manager_entered = false;
struct sigaction g_manager_prev {};

std::string g_signal_trace;
std::function<void()> g_info_report, g_trace_report;
// Head of a chain of live activities, linked through outer_.
InfoActivity* g_innermost = nullptr;

std::string current_stack_text() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  std::string out = "Traceback (most recent call last):\n";
  char** syms = ::backtrace_symbols(frames, n);
  // Runs from the outermost frame inwards to match the "most recent call last" heading, and omits
  // frame 0, this function itself. A failed symbol lookup prints "?" for each frame.
  for (int i = n - 1; i >= 1; --i) out += std::string("  ") + (syms ? syms[i] : "?") + "\n";
  std::free(syms);
  return out;
}

void manager_handler(int) {
  // Put the previous (raising) handler back first, so a second Ctrl-C interrupts.
  if (g_manager_holds) {
    sigaction(SIGINT, &g_manager_prev, nullptr);
    g_manager_holds = 0;
  }
  // g_int stays untouched, so check_signals does not throw for this first Ctrl-C.
  g_sigint_seen = 1;
  g_action_triggered = 1;
}
}  // namespace

void flag_signal(int signum) {
  // Keeps the first of SIGTERM and SIGHUP; a later one does not replace it, and SIGINT is not
  // recorded here.
  if ((signum == SIGTERM || signum == SIGHUP) && g_stop_received == 0) g_stop_received = signum;
  if (signum == SIGTERM) g_term = 1;
  else if (signum == SIGHUP) g_hup = 1;
  else if (signum == SIGINT) g_int = 1;
  else if (signum == SIGUSR1) g_usr1 = 1;
  else if (signum == SIGUSR2) g_usr2 = 1;
}

// Leaves out SIGUSR1 and SIGUSR2, which ask for a report and do not stop anything.
bool signal_pending() { return g_term || g_hup || g_int; }

void wait_readable(int fd, const std::function<bool()>& work) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&handled, s);
  for (;;) {
    // Runs before the signals are blocked. True means that more work remains, so the wait below
    // gets a 5 ms timeout and the loop comes back here; otherwise it waits without one.
    const bool more = work && work();
    sigset_t open_mask;
    pthread_sigmask(SIG_BLOCK, &handled, &open_mask);
    // Whatever check_signals throws, the thread's own mask comes back (and what was held
    // back meanwhile is delivered then, to be raised at the next check).
    struct RestoreMask {
      sigset_t mask;
      ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{open_mask};
    // A SIGTERM that arrives just after this check stays pending until ppoll opens the mask. ppoll
    // then fails with EINTR, and the next round throws from here.
    check_signals();
    struct pollfd p {fd, POLLIN, 0};
    const struct timespec soon {0, 5000000};
    // ppoll lets the signals in and waits in one step: none can slip in between.
    int rc = ::ppoll(&p, 1, more ? &soon : nullptr, &open_mask);
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) return;  // the read that follows reports it
  }
}

std::string signal_trace_text() { return g_signal_trace; }

int received_stop_signal() { return g_stop_received; }

// Consumes a stop request without throwing. If both are pending, SIGTERM is returned first and
// SIGHUP stays for the next call.
int take_stop_signal() {
  if (g_term) {
    g_term = 0;
    return SIGTERM;
  }
  if (g_hup) {
    g_hup = 0;
    return SIGHUP;
  }
  return 0;
}

void testonly_signal_point(std::string_view point) {
  const char* v = std::getenv("ZELK_TESTONLY_SIGNAL_AT");
  if (!v) return;
  std::string_view at(v);
  int signum = SIGTERM;
  // Both suffixes are 7 characters long. A value of "commit:SIGINT" raises SIGINT at the point
  // "commit", and one without a suffix raises SIGTERM.
  if (at.ends_with(":SIGHUP")) {
    signum = SIGHUP;
    at.remove_suffix(7);
  } else if (at.ends_with(":SIGINT")) {
    signum = SIGINT;
    at.remove_suffix(7);
  }
  if (at == point) ::raise(signum);  // to this thread, which has it unblocked
}

void reset_signals_for_tests() {
  g_stop_received = 0;
  g_term = 0;
  g_hup = 0;
  g_int = 0;
  g_usr1 = 0;
  g_usr2 = 0;
  g_signal_trace.clear();
}

void check_signals() {
  // Reports come before the stop signals, since a throw would skip them. Each flag is cleared
  // before its action, so a signal that arrives during a report is kept for the next check.
  if (g_usr2) {
    g_usr2 = 0;
    if (g_trace_report) g_trace_report();
  }
  if (g_usr1) {
    g_usr1 = 0;
    if (g_info_report) g_info_report();
  }
  if (g_term) {
    g_term = 0;
    // Captured before the throw, because unwinding discards the frames it describes. A
    // lower-ranked stop signal that is also pending keeps its flag.
    g_signal_trace = current_stack_text() + "SigTerm";
    throw SigTerm();
  }
  if (g_hup) {
    g_hup = 0;
    g_signal_trace = current_stack_text() + "SigHup";
    throw SigHup();
  }
  if (g_int) {
    g_int = 0;
    g_signal_trace = current_stack_text() + "KeyboardInterrupt";
    throw KeyboardInterrupt();
  }
}

void flagging_handler(int signum) { flag_signal(signum); }

void raising_handler(int signum) {
  // Later signals of this kind are ignored until a handler is installed again. The exception
  // itself comes from check_signals, not from here.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(signum, &ign, nullptr);
  flag_signal(signum);
}

int signal_number(std::string_view name) {
  static const struct {
    const char* name;
    int num;
  } table[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM},
    {"SIGCHLD", SIGCHLD},
#ifdef SIGINFO
    {"SIGINFO", SIGINFO},
#endif
  };
  for (const auto& e : table)
    if (name == e.name) return e.num;
  return -1;
}

ScopedSignalHandler::ScopedSignalHandler(int signum, void (*fn)(int)) : signum_(signum) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and reach a check
  // On failure old_ was not filled, and -1 keeps the destructor from installing it.
  if (sigaction(signum, &sa, &old_) != 0) signum_ = -1;
}

ScopedSignalHandler::ScopedSignalHandler(std::string_view name, void (*fn)(int)) {
  int n = signal_number(name);
  if (n < 0) return;
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  if (sigaction(n, &sa, &old_) == 0) signum_ = n;
}

ScopedSignalHandler::~ScopedSignalHandler() {
  // Puts back what was active at construction, so nested handlers for one signal must end in
  // reverse order.
  if (signum_ >= 0) sigaction(signum_, &old_, nullptr);
}

// ---- sig_int ----

void SigIntManager::enter() {
  // leave() does not clear this flag, so a second enter() fails until reset_for_tests.
  ZELK_CHECK(!g_manager_entered, "sig_int can be entered only once");
  g_manager_entered = true;
  struct sigaction sa {};
  sa.sa_handler = manager_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_manager_prev);
  g_manager_holds = 1;
}

void SigIntManager::leave() {
  // Does nothing when the first Ctrl-C has already put the previous action back.
  if (g_manager_holds) {
    g_manager_holds = 0;
    sigaction(SIGINT, &g_manager_prev, nullptr);
  }
}

SigIntManager::operator bool() const { return g_sigint_seen != 0; }
bool SigIntManager::action_triggered() const { return g_action_triggered != 0; }
bool SigIntManager::action_done() const { return g_action_done != 0; }
void SigIntManager::action_completed() {
  // The bool operator stays true after this, as g_sigint_seen is not cleared.
  g_action_triggered = 0;
  g_action_done = 1;
}
void SigIntManager::reset_for_tests() {
  leave();
  g_manager_entered = false;
  g_sigint_seen = 0;
  g_action_triggered = 0;
  g_action_done = 0;
}

SigIntManager& sig_int() {
  static SigIntManager m;
  return m;
}

// ---- reports ----

void set_signal_reports(std::function<void()> info_report, std::function<void()> trace_report) {
  g_info_report = std::move(info_report);
  g_trace_report = std::move(trace_report);
}

std::function<void()> replace_info_report(std::function<void()> info_report) {
  // Hands back the former report, so that the caller can reinstate it later.
  std::swap(g_info_report, info_report);
  return info_report;
}

InfoActivity::InfoActivity(std::function<std::string()> describe)
    : outer_(g_innermost), describe_(std::move(describe)) {
  g_innermost = this;
}
// Correct only when activities end in the reverse order of their creation.
InfoActivity::~InfoActivity() { g_innermost = outer_; }
std::string InfoActivity::current() { return g_innermost && g_innermost->describe_ ? g_innermost->describe_() : ""; }

std::string backup_file_report(const std::string& path, int fd) {
  // Seeking by 0 from the current place reads the position without moving it. With no descriptor
  // or a failed call, both sizes print as zero.
  off_t pos = fd >= 0 ? os::lseek(fd, 0, SEEK_CUR) : -1;
  struct stat st {};
  bool ok = pos >= 0 && os::fstat(fd, &st) == 0;
  double p = ok ? double(pos) : 0.0, total = ok ? double(st.st_size) : 0.0;
  return path + " " + format_file_size(p) + "/" + format_file_size(total);
}

std::string extract_file_report(const std::string& path, int fd) {
  off_t pos = fd >= 0 ? os::lseek(fd, 0, SEEK_CUR) : -1;
  return path + " " + format_file_size(pos >= 0 ? double(pos) : 0.0) + "/???";
}

// ---- stack dumps ----

void dump_stack(int fd) {
  // backtrace_symbols_fd writes straight to the descriptor and does not call malloc, which matters
  // when a crash has left the heap broken.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

namespace {
void write_str(const char* s) {
  size_t len = std::strlen(s);
  // write may take only part of the text, so the rest is retried; an error ends the attempt
  // silently.
  while (len > 0) {
    ssize_t n = ::write(2, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

void fatal_handler(int signum) {
  const char* name = signum == SIGSEGV ? "Segmentation fault"
                     : signum == SIGFPE ? "Floating point exception"
                     : signum == SIGABRT ? "Aborted"
                     : signum == SIGBUS ? "Bus error"
                     : "Illegal instruction";
  write_str("Fatal error: ");
  write_str(name);
  write_str("\n\nCurrent thread (most recent call first):\n");
  dump_stack(2);
  // SA_RESETHAND put the default action back: re-raise so the process ends by the signal.
  raise(signum);
}
}  // namespace

void enable_fatal_signal_dumps() {
  static bool done = false;
  if (done) return;
  done = true;
  void* prime[2];
  ::backtrace(prime, 2);  // loads the unwinder now, not inside a signal handler
  // A stack overflow leaves no room for a handler on the normal stack. The buffer is static
  // because the kernel keeps using it after this function returns; sigaltstack covers only the
  // calling thread.
  static std::vector<char> altstack(std::max<size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss {};
  ss.ss_sp = altstack.data();
  ss.ss_size = altstack.size();
  sigaltstack(&ss, nullptr);
  for (int s : {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = fatal_handler;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER leaves the signal unblocked inside its handler, so the final raise takes effect
    // at once.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigaction(s, &sa, nullptr);
  }
}

}  // namespace zelk
