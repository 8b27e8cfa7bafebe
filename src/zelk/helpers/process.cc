/*
 * Detaches the program into the background, starts child processes and runs filter commands on a
 * stream. Detaching forks twice; in the waiting form the background process then tells the
 * foreground by signal whether its start succeeded, and that decides the foreground's exit status.
 * Child processes go from a command line through word splitting to a fork and exec, with a failed
 * exec sent back over a pipe so that it surfaces as an ordinary error in the parent.
 * `FilterProcess` builds on this by putting a child between a descriptor and the caller, and must
 * be closed explicitly for the filter's exit code to be checked. Much of the ordering here
 * concerns signals: they are blocked around forks and checked again when a blocking call is
 * interrupted.
 */
#include "zelk/helpers/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "zelk/constants.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/log_seam.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

extern char** environ;

namespace zelk {

namespace {
const HelperLog& logger() {
  static const HelperLog l("zelk.helpers.process");
  return l;
}

// Deadlines use the monotonic clock, so setting the system time neither shortens nor extends a
// wait.
double monotonic_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The trace text of the exception in flight, for the hand-over warnings.
std::string current_exception_trace() {
  // Rethrows the current exception to find its type, so this may be called only from inside a
  // catch block; with no exception in flight, `throw;` ends the process.
  try {
    throw;
  } catch (const Exception& e) {
    return e.trace_text();
  } catch (const SignalException& e) {
    return "signal exception (signal " + std::to_string(e.signum()) + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// If `target` was closed, `open` may return that very number. Closing it as a leftover would then
// undo the redirection, so only its close-on-exec flag is cleared. `dup2` yields a copy without
// that flag. If /dev/null can't be opened, `target` stays as it was.
void redirect_to_devnull(int target) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

// Must be called before the first fork, so that the descriptor names the foreground process and
// both sides inherit it.
int pidfd_open_self() {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
#else
  return -1;
#endif
}

// Signals the foreground through its pidfd when there is one, so a recycled pid is never hit.
int signal_foreground(int pidfd, pid_t pid, int signum) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, signum, nullptr, 0) == 0) return 0;
    // Only a kernel without this call leads on to plain `kill`. Other errors, such as the process
    // being gone, are returned with errno intact for the caller.
    if (errno != ENOSYS) return -1;
  }
#endif
  return ::kill(pid, signum);
}

// Filled in differently on the two sides: `intermediate` is set only in the foreground,
// `ids.new_id` only in the background.
struct ForkResult {
  bool background;
  DaemonIds ids;
  pid_t intermediate;
  sigset_t old_mask;
  platform::FileDescriptor pidfd;  // the foreground process, for signalling it
};

// Steps shared by both forms: fork, new session, second fork. Returns in the foreground
// (background false) and in the background process. The hand-over signals stay blocked in
// the foreground; the background gets the original mask back.
ForkResult detach() {
  ForkResult r{};
  r.ids.old_id = platform::get_process_id();
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGTERM);
  // Blocking comes before the fork; a fast background process could otherwise send its report
  // before the foreground has its handlers in place, and the default action would kill it.
  sigprocmask(SIG_BLOCK, &block, &r.old_mask);
  r.pidfd.reset(pidfd_open_self());
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    sigprocmask(SIG_SETMASK, &r.old_mask, nullptr);
    throw_os_error(e);
  }
  if (pid > 0) {
    // The intermediate process reports a failed setsid or fork by its exit status.
    int status = 0;
    // The intermediate process exits at once after its own fork, so this wait is short. It also
    // reaps that process.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status carries an errno value, with 0 for success. If the intermediate process was
    // killed by a signal there is no such value, and ECHILD stands in.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      sigprocmask(SIG_SETMASK, &r.old_mask, nullptr);
      throw_os_error(WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD);
    }
    r.background = false;
    r.intermediate = pid;
    return r;
  }
  // `errno ? errno : 1` keeps a failure from being reported as status 0, which the foreground
  // takes for success.
  if (::setsid() < 0) ::_exit(errno ? errno : 1);
  pid_t pid2 = ::fork();
  if (pid2 < 0) ::_exit(errno ? errno : 1);
  // With the session leader gone, the background process is not a leader itself and so can't
  // acquire a controlling terminal by opening one.
  if (pid2 > 0) ::_exit(0);
  // The background process.
  if (::chdir("/") != 0) {
    // The root directory is always there; nothing sensible to do otherwise.
  }
  // Standard error is left open here; each caller redirects it when it no longer needs to show
  // messages.
  redirect_to_devnull(0);
  redirect_to_devnull(1);
  r.background = true;
  r.ids.new_id = platform::get_process_id();
  sigprocmask(SIG_SETMASK, &r.old_mask, nullptr);
  return r;
}

// Uses `_exit` so that exit handlers and static destructors, which the background process has
// copies of, don't run in the foreground as well.
[[noreturn]] void foreground_exit(const ProcessId& old_id, int status) {
  logger().debug("Daemonizing: Foreground process (%s, %s, %s) is now dying.", old_id.host,
                 static_cast<int64_t>(old_id.pid), static_cast<int64_t>(old_id.thread));
  ::_exit(status);
}

// The foreground's wait: the hand-over signals are blocked on entry and unblocked only
// inside ppoll, so a report sent before we got here is still pending and is seen.
int foreground_wait(const ForkResult& r, double timeout) {
  const ProcessId& old_id = r.ids.old_id;
  logger().debug("Daemonizing: Foreground process (%s, %s, %s) is waiting for background process...", old_id.host,
                 static_cast<int64_t>(old_id.pid), static_cast<int64_t>(old_id.thread));
  int status = 1;
  {
    // The handlers go in while the signals are still blocked, so none can arrive between
    // installing them and the wait.
    ScopedSignalHandler h_int(SIGINT, raising_handler);
    ScopedSignalHandler h_hup(SIGHUP, raising_handler);
    ScopedSignalHandler h_term(SIGTERM, raising_handler);
    sigset_t wait_mask = r.old_mask;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);
    sigdelset(&wait_mask, SIGTERM);
    try {
      double deadline = monotonic_now() + std::max(0.0, timeout);
      while (true) {
        // The remaining time is worked out afresh on every round, so unrelated signals don't
        // prolong the wait. With 2.5 seconds left, `tv_sec` becomes 2 and `tv_nsec` 500000000.
        double left = deadline - monotonic_now();
        if (left <= 0) {
          // The report may have come just now: one last look without waiting.
          struct timespec zero {};
          if (::ppoll(nullptr, 0, &zero, &wait_mask) < 0 && errno == EINTR) check_signals();
          logger().warning("Daemonizing: Background process did not respond (timeout). Is it alive?");
          status = 1;
          break;
        }
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
        if (::ppoll(nullptr, 0, &ts, &wait_mask) < 0 && errno == EINTR) check_signals();
      }
    } catch (const SigTerm&) {
      // SIGTERM is the background's report of success, SIGHUP its report of failure.
      status = 0;
    } catch (const SigHup&) {
      status = 1;
    } catch (const KeyboardInterrupt&) {
      logger().debug("Daemonizing: Foreground process (%s, %s, %s) received SIGINT.", old_id.host,
                     static_cast<int64_t>(old_id.pid), static_cast<int64_t>(old_id.thread));
      // 130 is 128 plus the number of SIGINT, the shell convention for a process ended by that
      // signal.
      status = 130;
    } catch (const Exception& e) {
      logger().warning("Daemonizing: Foreground process received an exception while waiting:\n" + e.trace_text());
      status = 1;
    } catch (const std::exception& e) {
      logger().warning(std::string("Daemonizing: Foreground process received an exception while waiting:\n") +
                       e.what());
      status = 1;
    }
  }
  return status;
}
}  // namespace

// ---- signals ----

ScopedSignalHandler signal_handler(int signum, void (*handler)(int)) { return ScopedSignalHandler(signum, handler); }

ScopedSignalHandler signal_handler(std::string_view name, void (*handler)(int)) {
  return ScopedSignalHandler(name, handler);
}

ScopedSignalHandler signal_handler(int signum, RaisingHandler handler) {
  // The handler value only names a signal kind, and `raising_handler` is what gets installed, so a
  // mismatch would otherwise go unnoticed.
  ZELK_CHECK(handler.signum == signum, "a raising handler must be installed for the signal of its kind");
  return ScopedSignalHandler(signum, raising_handler);
}

// An ignored signal stays ignored across exec, unlike a caught one, which is why `start_process`
// can call this in the child.
void ignore_sigint() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

// ---- detaching ----

DaemonIds daemonize() {
  // The foreground exits with 0 as soon as the forks have worked and doesn't wait for the
  // background to get going. No report is sent, so the pidfd is dropped.
  ForkResult r = detach();
  if (!r.background) foreground_exit(r.ids.old_id, 0);
  r.pidfd.reset();
  redirect_to_devnull(2);
  return r.ids;
}

// Returns or throws only in the background process. The foreground waits inside `foreground_wait`
// and exits with the status it returns, so `body` should hold the start-up work whose success the
// caller wants reflected.
DaemonIds daemonizing(const std::function<void(const DaemonIds&)>& body, double timeout) {
  ForkResult r = detach();
  if (!r.background) foreground_exit(r.ids.old_id, foreground_wait(r, timeout));
  const ProcessId& new_id = r.ids.new_id;
  // A destructor does the redirection, so standard error stays usable during `body` and the
  // hand-over messages, and goes to /dev/null on return and on a throw alike.
  struct StderrToNull {
    ~StderrToNull() { redirect_to_devnull(2); }
  } at_exit;
  logger().debug("Daemonizing: Background process (%s, %s, %s) is starting...", new_id.host,
                 static_cast<int64_t>(new_id.pid), static_cast<int64_t>(new_id.thread));
  // A failed signal is logged and not thrown: the foreground may have timed out and exited
  // already, and the background should carry on.
  auto report = [&](int signum) {
    if (signal_foreground(r.pidfd.get(), r.ids.old_id.pid, signum) != 0) {
      OSError err(errno);
      logger().error("Daemonizing: Trying to kill the foreground process raised an exception:\n" + err.trace_text());
    }
  };
  try {
    body(r.ids);
  } catch (...) {
    logger().warning("Daemonizing: Background process raised an exception while starting:\n" +
                     current_exception_trace());
    report(SIGHUP);
    throw;
  }
  logger().debug("Daemonizing: Background process (%s, %s, %s) has started.", new_id.host,
                 static_cast<int64_t>(new_id.pid), static_cast<int64_t>(new_id.thread));
  // Sent only once `body` has returned, since the foreground exits with 0 on receiving it.
  report(SIGTERM);
  return r.ids;
}

// ---- environment ----

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Only the first `=` separates, so `A=b=c` gives name `A` and value `b=c`. Entries with no `=`
    // or an empty name are skipped.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

namespace {
// A self-contained bundle puts its own library directory, beside the executable, into
// LD_LIBRARY_PATH; system programs must not load our copies.
bool library_path_is_bundles(const std::string& value) {
  char buf[PATH_MAX];
  // `readlink` does not terminate its result, so the string is built from the returned length.
  ssize_t n = os::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string dir = exe.substr(0, slash);
  size_t start = 0;
  // `<=` lets the loop also see an empty last entry. For an executable `/opt/z/zelk`, the entries
  // `/opt/z` and `/opt/z/lib` match, but `/opt/zz` does not, because the prefix test includes the
  // slash.
  while (start <= value.size()) {
    size_t c = value.find(':', start);
    std::string entry = value.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (entry == dir || entry.starts_with(dir + "/")) return true;
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return false;
}
}  // namespace

// Passphrases are removed from a supplied environment as well as from the inherited one, so
// children don't get them this way. `system` marks programs that are not part of the bundle and
// must load the system's libraries.
Environment prepare_subprocess_env(bool system, const std::optional<Environment>& env) {
  Environment out = env ? *env : current_environment();
  out.erase("ZELK_PASSPHRASE");
  out.erase("ZELK_NEW_PASSPHRASE");
  out["ZELK_VERSION"] = std::string(VERSION);
  if (system) {
    // A saved original value takes precedence and is restored even if empty. Without one, the
    // variable is dropped only if it points into the bundle; a path the user set is kept.
    auto orig = out.find("LD_LIBRARY_PATH_ORIG");
    if (orig != out.end()) {
      out["LD_LIBRARY_PATH"] = orig->second;
    } else {
      auto lp = out.find("LD_LIBRARY_PATH");
      if (lp != out.end() && library_path_is_bundles(lp->second)) out.erase(lp);
    }
  }
  return out;
}

// ---- word splitting ----

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Tells an empty quoted word from no word at all: `a "" 'b c'd` gives three words, `a`, an empty
  // one and `b cd`, since quoted and plain parts that touch are joined.
  bool in_word = false;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < line.size()) {
    char c = line[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) throw CommandLineSplitError("No escaped character");
      // Outside quotes a backslash makes the next character literal, whatever it is, so an escaped
      // blank doesn't end the word.
      cur.push_back(line[i + 1]);
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      // Within single quotes nothing is special, so the next single quote ends the part even after
      // a backslash.
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) throw CommandLineSplitError("No closing quotation");
      cur.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) throw CommandLineSplitError("No closing quotation");
        char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Within double quotes a backslash escapes only `"` and itself; before other characters it
        // is kept, so `"\n"` stays a backslash and an n.
        if (d == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          cur.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        cur.push_back(d);
        ++i;
      }
      in_word = true;
    } else {
      cur.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// ---- child processes ----

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      fds_{std::move(o.fds_[0]), std::move(o.fds_[1]), std::move(o.fds_[2])},
      returncode_(o.returncode_) {}

// The old child is released before its fields are overwritten; the self-assignment check keeps
// that from closing the descriptors about to be moved.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    for (int i = 0; i < 3; ++i) fds_[i] = std::move(o.fds_[i]);
    returncode_ = o.returncode_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closes the pipe ends first, then reaps the child if it has already ended. A child still running
// is neither killed nor waited for.
void ChildProcess::release() noexcept {
  for (int i = 0; i < 3; ++i) close_fd(i);
  if (pid_ > 0 && !returncode_) poll();
}

void ChildProcess::close_fd(int i) { fds_[i].reset(); }

namespace {
// Death by signal is given as a negative number: signal 9 gives -9, while a normal exit with 3
// gives 3.
int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}
}  // namespace

// The result is cached because a child can be reaped only once. An empty result means it has not
// been seen to end.
std::optional<int> ChildProcess::poll() {
  if (returncode_ || pid_ <= 0) return returncode_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) returncode_ = decode_status(status);
  return returncode_;
}

int ChildProcess::wait(bool check) {
  if (returncode_) return *returncode_;
  ZELK_CHECK(pid_ > 0, "wait for a process that was never started");
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      returncode_ = decode_status(status);
      return *returncode_;
    }
    // With `check` set, a stop request may throw from here. The child is then still unreaped, so
    // `wait` can be called again.
    if (r < 0 && errno == EINTR) {
      if (check) check_signals();
      continue;
    }
    throw_os_error(errno);
  }
}

void ChildProcess::send_signal(int signum) {
  // Polling first avoids signalling a pid that was already reaped and may belong to another
  // process. An ended child not yet reaped still holds its pid.
  if (pid_ > 0 && !poll()) ::kill(pid_, signum);
}

namespace {
// The candidates execve tries, in order, for a program name.
std::vector<std::string> exec_candidates(const std::string& name, const Environment* env) {
  // A name with a slash is used as it stands, without a search.
  if (name.find('/') != std::string::npos) return {name};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (env) {
    // A supplied environment without PATH gets the default list and not the parent's PATH.
    auto it = env->find("PATH");
    if (it != env->end()) path = it->second;
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t c = path.find(':', start);
    std::string dir = path.substr(start, c == std::string::npos ? std::string::npos : c - start);
    // An empty PATH entry means the current directory: `/a::/b` with name `x` gives `/a/x`, `./x`,
    // `/b/x`.
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + name);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes every descriptor from 3 up except `keep` (async-signal-safe).
void close_fds_from_3(int keep) {
  auto range = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
    struct rlimit rl {};
    // When `close_range` is unavailable or fails, the loop closes one by one, up to the soft limit
    // but no further than 65536.
    unsigned top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < top)
      top = static_cast<unsigned>(rl.rlim_cur);
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  // Closes the ranges below and above `keep`. With `keep` equal to 3 the lower one would be 3 to
  // 2, which the `lo > hi` test skips.
  if (keep >= 3) {
    range(3, static_cast<unsigned>(keep) - 1);
    range(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    range(3, ~0U);
  }
}

// Written by the child and read by the parent as raw bytes. It is far smaller than a pipe's atomic
// write size, so the parent gets it whole or not at all.
struct ExecFailure {
  int err;
  int stage;  // 0 exec, 1 chdir, 2 descriptors
};
}  // namespace

// Returns once the child has executed the program, or throws if it could not. The result comes
// through a close-on-exec pipe: a successful exec closes the write end and the parent reads end of
// file, while a failure arrives as an `ExecFailure`.
ChildProcess start_process(const std::vector<std::string>& argv, const PopenOptions& options) {
  ZELK_CHECK(!argv.empty(), "start_process needs a program");
  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls are made.
  std::vector<std::string> candidates = exec_candidates(argv[0], options.env ? &*options.env : nullptr);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> cenv;
  char** envp = environ;
  if (options.env) {
    // The strings are all built before pointers to them are taken, because growing the vector
    // moves them and would leave earlier pointers dangling.
    for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  const ChildStream* specs[3] = {&options.stdin_stream, &options.stdout_stream, &options.stderr_stream};
  int parent_end[3] = {-1, -1, -1}, child_src[3] = {-1, -1, -1};
  int devnull = -1, errpipe[2] = {-1, -1};
  // Closes only what was opened here. `child_src` entries of the Inherit and Fd kinds belong to
  // the caller, and `devnull`, which several streams may share, is closed once by its own
  // variable.
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      close_quietly(parent_end[i]);
      if (specs[i]->kind == ChildStream::Kind::Pipe) close_quietly(child_src[i]);
    }
    close_quietly(devnull);
    close_quietly(errpipe[0]);
    close_quietly(errpipe[1]);
  };
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case ChildStream::Kind::Inherit: child_src[i] = i; break;
      case ChildStream::Kind::Fd: child_src[i] = specs[i]->fd; break;
      case ChildStream::Kind::DevNull:
        if (devnull < 0) devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) {
          // errno is saved first because the closes in `cleanup` may overwrite it.
          int e = errno;
          cleanup();
          throw_os_error(e, "/dev/null");
        }
        child_src[i] = devnull;
        break;
      case ChildStream::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          int e = errno;
          cleanup();
          throw_os_error(e);
        }
        // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
        child_src[i] = i == 0 ? p[0] : p[1];
        parent_end[i] = i == 0 ? p[1] : p[0];
        break;
      }
    }
  }
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    throw_os_error(e);
  }
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  bool ign_int = options.ignore_sigint;

  // All signals are blocked across the fork, so none of the parent's handlers can run in the child
  // before their dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int stage) {
      ExecFailure f{errno, stage};
      ssize_t w = ::write(errpipe[1], &f, sizeof f);
      (void)w;
      ::_exit(127);
    };
    // Dispositions: SIGPIPE back to its default, SIGINT ignored on request. Caught signals
    // return to their default at exec anyway; set them now so that nothing of ours runs here.
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction cur {};
      if (sigaction(s, nullptr, &cur) != 0) continue;
      // Ignored signals are left ignored here; only caught ones are reset. Numbers whose
      // disposition can't be queried are skipped above.
      if (cur.sa_handler != SIG_IGN && cur.sa_handler != SIG_DFL) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(s, &dfl, nullptr);
      }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if (ign_int) ignore_sigint();
    // Move sources that sit on a standard descriptor number out of the way first.
    for (int i = 0; i < 3; ++i)
      if (child_src[i] >= 0 && child_src[i] < 3 && child_src[i] != i) {
        // Suppose stdout is to come from descriptor 2 and stderr from 1. Copying 2 onto 1 straight
        // away would destroy the source for stderr, so both are first duplicated to numbers from 3
        // up.
        int moved = ::fcntl(child_src[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(2);
        child_src[i] = moved;
      }
    for (int i = 0; i < 3; ++i) {
      if (child_src[i] == i) {
        // A descriptor already in its place needs its close-on-exec flag cleared by hand, since
        // `dup2` onto the same number changes nothing.
        int fl = ::fcntl(i, F_GETFD);
        if (fl >= 0) ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
      } else if (child_src[i] >= 0) {
        if (::dup2(child_src[i], i) < 0) fail(2);
      }
    }
    // The error pipe has to stay open for a later failure; a successful exec closes it.
    close_fds_from_3(errpipe[1]);
    // Comes before exec, so a relative program path or PATH entry is resolved from the new
    // directory.
    if (cwd && ::chdir(cwd) != 0) fail(1);
    // The signal mask survives exec, so without this the program would start with everything
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // `execve` returns only on failure. A missing file or denied permission moves on to the next
    // candidate, while another error ends the search. If one candidate was denied and the rest
    // were missing, EACCES is reported, as it says more than "not found".
    int saved = ENOENT;
    bool eacces = false;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), cargv.data(), envp);
      if (errno == EACCES) eacces = true;
      else if (errno != ENOENT && errno != ENOTDIR) {
        saved = errno;
        break;
      }
    }
    errno = eacces && saved == ENOENT ? EACCES : saved;
    fail(0);
  }
  int fork_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    cleanup();
    throw_os_error(fork_errno);
  }
  // The parent's copies of the child's ends must go, or a reader would not see end of file when
  // the child closes its side.
  for (int i = 0; i < 3; ++i)
    if (specs[i]->kind == ChildStream::Kind::Pipe) close_quietly(child_src[i]);
  close_quietly(devnull);
  // The read below would wait forever if the parent still held a write end itself.
  close_quietly(errpipe[1]);
  ExecFailure f{};
  ssize_t got;
  do {
    got = ::read(errpipe[0], &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  close_quietly(errpipe[0]);
  // The child has failed and is exiting, so it is reaped here, and no `ChildProcess` is created
  // for it.
  if (got == static_cast<ssize_t>(sizeof f)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 3; ++i) close_quietly(parent_end[i]);
    if (f.stage == 1) throw_os_error(f.err, *options.cwd);
    if (f.stage == 2) throw_os_error(f.err);
    throw_os_error(f.err, argv[0]);
  }
  ChildProcess p;
  p.pid_ = pid;
  for (int i = 0; i < 3; ++i) p.fds_[i].reset(parent_end[i]);
  return p;
}

// Errors in the command itself, such as bad quoting, an empty line or a missing or forbidden
// program, are logged and give an empty result. Other system errors are thrown.
std::optional<ChildProcess> popen_with_error_handling(std::string_view command_line, std::string_view log_prefix,
                                                      const PopenOptions& options) {
  std::string prefix(log_prefix);
  std::vector<std::string> words;
  try {
    words = split_command_line(command_line);
  } catch (const CommandLineSplitError& e) {
    logger().error("%s%s", prefix, e.get_message());
    return std::nullopt;
  }
  if (words.empty()) {
    logger().error("%san empty command line is not permitted", prefix);
    return std::nullopt;
  }
  Value::List shown;
  for (const auto& w : words) shown.emplace_back(w);
  logger().debug("%scommand line: %s", prefix, repr(Value(std::move(shown))));
  try {
    return start_process(words, options);
  } catch (const OSError& e) {
    // With a working directory given, the same error number could refer to that directory, so it
    // is rethrown and not blamed on the program.
    if (e.error_number() == ENOENT && !options.cwd) {
      logger().error("%sexecutable not found: %s", prefix, words[0]);
      return std::nullopt;
    }
    if (e.error_number() == EACCES && !options.cwd) {
      logger().error("%spermission denied: %s", prefix, words[0]);
      return std::nullopt;
    }
    throw;
  }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

// ---- filter processes ----

FilterProcess::FilterProcess(std::string command, int stream, bool stream_close, bool inbound)
    : command_(std::move(command)), stream_(stream), owned_stream_(stream_close ? stream : -1), inbound_(inbound),
      fd_(stream) {
  // With no command there is no child, and `fd_` remains the stream itself, so callers use it the
  // same way with or without a filter.
  if (command_.empty()) return;
  PopenOptions opts;
  opts.env = prepare_subprocess_env(true);
  opts.ignore_sigint = true;
  // Inbound, the filter reads the stream and we read its output; outbound, we write to the filter
  // and it writes to the stream.
  if (inbound_) {
    opts.stdin_stream = ChildStream::from_fd(stream_);
    opts.stdout_stream = ChildStream::pipe();
  } else {
    opts.stdin_stream = ChildStream::pipe();
    opts.stdout_stream = ChildStream::from_fd(stream_);
  }
  proc_ = popen_with_error_handling(command_, "filter-process: ", opts);
  if (!proc_) throw Error("filter " + command_ + ": process creation failed");
  fd_ = inbound_ ? proc_->stdout_fd() : proc_->stdin_fd();
}

// Reaching this without `close()` is treated as a failure, so the filter is killed and its exit
// code ignored. Exceptions must not leave a destructor.
FilterProcess::~FilterProcess() {
  if (closed_) return;
  try {
    finish(false);
  } catch (const Exception&) {
  } catch (const SignalException&) {
    // Already unwinding from a failure; a second stop request changes nothing here.
  }
}

void FilterProcess::close() {
  ZELK_CHECK(!closed_, "filter process closed twice");
  finish(true);
}

void FilterProcess::finish(bool ok) {
  // Set first, so that if this throws, the destructor does not run the steps a second time.
  closed_ = true;
  int rc = 0;
  if (proc_) {
    // A stop request while we read or wait kills the filter rather than leaving it behind.
    auto abandon = [this] {
      // The kill comes before the wait so that the wait is short, and `wait(false)` does not let
      // another stop request interrupt the reaping.
      proc_->kill();
      proc_->close_stdin();
      proc_->close_stdout();
      proc_->wait(false);
      owned_stream_.reset();
    };
    if (!ok) {
      logger().debug("Exception, killing the filter...");
      proc_->kill();
    } else if (inbound_) {
      // Read what the filter still writes: a reader that stopped early must neither leave
      // it blocked on a full pipe nor cut off the check of its input's trailer.
      char buf[65536];
      try {
        while (true) {
          ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
          if (n == 0) break;
          if (n < 0) {
            // A read error other than an interruption ends the draining without throwing; the
            // filter's exit code still decides the outcome.
            if (errno != EINTR) break;
            check_signals();
          }
        }
      } catch (...) {
        abandon();
        throw;
      }
    }
    // Our pipe end goes in every case: outbound this ends the filter's input.
    proc_->close_stdin();
    proc_->close_stdout();
    logger().debug("Done, waiting for filter to die...");
    try {
      // The pipe ends are closed before this wait, since a filter that reads until end of file
      // would otherwise never exit.
      rc = proc_->wait(ok);
    } catch (...) {
      abandon();
      throw;
    }
    logger().debug("filter cmd exited with code %d", static_cast<int64_t>(rc));
  }
  owned_stream_.reset();
  // A negative code, from a filter ended by a signal, counts as a failure too. After a kill of our
  // own `ok` is false, so that code is not reported.
  if (ok && rc != 0) throw Error(percent_format("filter %s failed, rc=%d", {Value(command_), Value(rc)}));
}

}  // namespace zelk
