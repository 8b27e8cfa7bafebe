// Process services: detaching into the background with a hand-over to the waiting
// foreground, scoped signal handlers, the child-process rules (prepared environment,
// shell-rule word splitting, only the given descriptors, SIGPIPE back to default) and
// the filter-process scope. The first-Ctrl-C manager `sig_int` lives in helpers/signals.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/base.h"
#include "zelk/platform/fd.h"

namespace zelk {

// ---- signals ----

// A scope that installs `handler` for a signal and restores the previous one on every exit.
// A name the platform does not know ("SIGINFO" on Linux) installs and restores nothing.
ScopedSignalHandler signal_handler(int signum, void (*handler)(int));
ScopedSignalHandler signal_handler(std::string_view name, void (*handler)(int));

// A raising handler for signal exception kind E: installed, it first sets its signal to
// ignored, then makes the next check_signals() raise E. E must be the kind that belongs
// to the signal it is installed for (KeyboardInterrupt: SIGINT, SigHup, SigTerm).
struct RaisingHandler {
  int signum;
};
template <class E>
  requires std::is_base_of_v<SignalException, E>
RaisingHandler raising_signal_handler() {
  return RaisingHandler{E().signum()};
}
// Throws InternalError when the handler's kind does not belong to `signum`.
ScopedSignalHandler signal_handler(int signum, RaisingHandler handler);

// Sets SIGINT to ignored (async-signal-safe; children started with ignore_sigint run it).
void ignore_sigint();

// ---- detaching ----

using platform::ProcessId;
struct DaemonIds {
  ProcessId old_id;  // identity of the process that called
  ProcessId new_id;  // identity of the background process
};

// Detaches: the foreground exits at once with status 0 (no clean-up runs), the caller
// continues in the background with standard streams on the null device. Throws OSError
// (in the calling process) when fork or setsid fails.
DaemonIds daemonize();

// Runs `body` in the background process only; the foreground waits at most `timeout`
// seconds and exits 0 once the body ended normally, 1 when it raised or did not report
// in time, 130 on Ctrl-C. Returns in the background after a successful body; an exception
// of the body propagates there. Signals are blocked across the fork, so a fast body's
// report is never lost. Throws OSError when fork or setsid fails.
DaemonIds daemonizing(const std::function<void(const DaemonIds&)>& body, double timeout = 5.0);

// ---- child environment and command lines ----

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment current_environment();
// The environment for a child: a copy of `env` (default: the process environment) without
// ZELK_PASSPHRASE and ZELK_NEW_PASSPHRASE and with ZELK_VERSION; for system programs
// LD_LIBRARY_PATH_ORIG becomes LD_LIBRARY_PATH, or a bundle's own LD_LIBRARY_PATH is dropped.
Environment prepare_subprocess_env(bool system, const std::optional<Environment>& env = std::nullopt);

// Failure of split_command_line: "No closing quotation" or "No escaped character".
ZELK_ERROR_KIND(CommandLineSplitError, Error, "CommandLineSplitError", "{}", false);

// Splits a command line by the POSIX shell's quoting rules (blanks separate words;
// '...' literal; "..." with \" and \\ escapes; \ escapes one character outside quotes).
// Nothing is expanded and no shell runs. Throws CommandLineSplitError.
std::vector<std::string> split_command_line(std::string_view line);

// ---- child processes ----

// Where a child's standard stream comes from or goes to.
struct ChildStream {
  enum class Kind { Inherit, Pipe, DevNull, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // for Kind::Fd: a descriptor of ours (it stays ours)
  static ChildStream inherit() { return {}; }
  static ChildStream pipe() { return {Kind::Pipe, -1}; }
  static ChildStream devnull() { return {Kind::DevNull, -1}; }
  static ChildStream from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct PopenOptions {
  ChildStream stdin_stream, stdout_stream, stderr_stream;
  std::optional<Environment> env;  // default: the process environment as it is
  bool ignore_sigint = false;      // the child starts with SIGINT ignored
  std::optional<std::string> cwd;
};

// A started child. The child gets only its three standard streams (every other descriptor
// is closed after fork) and starts with SIGPIPE at its default action.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipe ends still open and reaps the child if it has ended (never waits).
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for (-1 when none or closed); they stay owned here.
  int stdin_fd() const { return fds_[0].get(); }
  int stdout_fd() const { return fds_[1].get(); }
  int stderr_fd() const { return fds_[2].get(); }
  void close_stdin() { close_fd(0); }
  void close_stdout() { close_fd(1); }
  void close_stderr() { close_fd(2); }

  // The exit status, or -N after a death by signal N; no value while it runs.
  std::optional<int> poll();
  // Waits for the child. With check_signals, an interrupted wait runs check_signals(), so a
  // signal exception can end the wait (the child then still runs); without, it never throws.
  int wait(bool check = true);
  std::optional<int> returncode() const { return returncode_; }
  // Sends a signal unless the child has been reaped.
  void send_signal(int signum);
  void kill() { send_signal(SIGKILL); }
  void terminate() { send_signal(SIGTERM); }

 private:
  friend ChildProcess start_process(const std::vector<std::string>&, const PopenOptions&);
  ChildProcess() = default;
  void close_fd(int i);
  // Closes the pipe ends and reaps the child if it has ended: the end of this handle.
  void release() noexcept;
  pid_t pid_ = -1;
  platform::FileDescriptor fds_[3];
  std::optional<int> returncode_;
};

// Starts argv[0] (searched in the PATH of the child's environment when it holds no "/").
// Throws OSError naming argv[0] when it cannot be run (ENOENT, EACCES, ...), or the
// working directory when that cannot be entered.
ChildProcess start_process(const std::vector<std::string>& argv, const PopenOptions& options = {});

// Splits `command_line`, logs it at debug level and starts it. A bad or empty command line,
// a missing program and a permission problem are logged as errors (each message starting
// with `log_prefix`) and give no value; other failures propagate.
std::optional<ChildProcess> popen_with_error_handling(std::string_view command_line,
                                                      std::string_view log_prefix = {},
                                                      const PopenOptions& options = {});

// True when the descriptor is an interactive terminal.
bool is_terminal(int fd = 1);

// ---- filter processes ----

// A filter between the caller and a stream, as a scope. With an empty command, fd() is
// `stream` itself. Inbound: the filter reads `stream`, the caller reads fd(). Outbound: the
// caller writes fd(), the filter writes to `stream`. The filter starts with SIGINT ignored
// and the system environment. Throws Error "filter CMD: process creation failed".
class FilterProcess {
 public:
  FilterProcess(std::string command, int stream, bool stream_close, bool inbound);
  FilterProcess(const FilterProcess&) = delete;
  FilterProcess& operator=(const FilterProcess&) = delete;
  // The error path (no close()): kills the filter, waits for it, closes what is due.
  ~FilterProcess();

  int fd() const { return fd_; }
  // The normal path: ends the filter's input (outbound) or reads what the filter still
  // writes (inbound, so it can finish and check its input in full), waits for it and
  // closes the caller's stream when due. Throws Error "filter CMD failed, rc=N".
  void close();

 private:
  void finish(bool ok);
  std::string command_;
  int stream_;                           // borrowed, unless held in owned_stream_
  platform::FileDescriptor owned_stream_;  // `stream` when it is ours to close
  bool inbound_;
  int fd_;  // borrowed: `stream` or our pipe end in proc_
  std::optional<ChildProcess> proc_;
  bool closed_ = false;
};

inline FilterProcess create_filter_process(std::string command, int stream, bool stream_close, bool inbound) {
  return FilterProcess(std::move(command), stream, stream_close, inbound);
}

}  // namespace zelk
