/*
 * Runs a program as a child process in a temporary directory and collects its output, exit status
 * and peak memory; around that it offers small helpers for test files, fault rules and logging. A
 * CliEnv creates the directory and removes it when it is destroyed. run() merges the environment,
 * forks, and then a single loop reads both output pipes, sends signals once signal_due() finds
 * their text in the output so far, and enforces the deadline. The child is reaped after the loop.
 */
#include "cli/cli_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zelk/logger.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace zelk::test {

std::string zelk_bin() { return ZELK_BIN; }

// The codes follow the shell's rule of 128 plus the signal number: 128 + 15 = 143 for SIGTERM and
// 128 + 2 = 130 for SIGINT.
std::vector<StopSignalCase> stop_signal_cases() {
  return {{{SIGTERM}, 143, "Received SIGTERM"}, {{SIGINT, SIGINT}, 130, "Keyboard interrupt"}};
}
std::string testprog(const std::string& name) { return std::string(ZELK_TEST_BIN_DIR) + "/testprog_" + name; }

std::string counting_rules(const std::vector<CallClass>& classes) {
  std::string rules;
  for (const auto& c : classes) rules += "kill:" + c.op + ":" + c.part + ":1000000000;";
  return rules;
}

// Reads pairs of a word and a number and stops at the first that does not parse. A file that
// cannot be opened gives an empty list.
std::vector<int> read_fault_counts(const std::string& log) {
  std::vector<int> counts;
  std::ifstream in(log);
  std::string op;
  for (int n; in >> op >> n;) counts.push_back(n);
  return counts;
}

// Spreads the points evenly from 1 to count, both included: count 10 with 4 points gives 1, 4, 7,
// 10. Duplicates merge, so count 2 with 4 points gives just 1 and 2.
std::set<int> spread_points(int count, int points) {
  std::set<int> out;
  for (int k = 0; k < points && count > 0; ++k)
    out.insert(1 + int(int64_t(count - 1) * k / (points > 1 ? points - 1 : 1)));
  return out;
}

// Each tree is stored under its last path component, so the directories need different names and
// no trailing slash.
void save_trees(const std::vector<std::string>& dirs, const std::string& store) {
  namespace fs = std::filesystem;
  fs::create_directories(store);
  for (const std::string& d : dirs)
    fs::copy(d, store + "/" + fs::path(d).filename().string(), fs::copy_options::recursive);
}

void restore_trees(const std::vector<std::string>& dirs, const std::string& store) {
  namespace fs = std::filesystem;
  for (const std::string& d : dirs) {
    // Removed first, so files added since the save do not survive the restore.
    fs::remove_all(d);
    fs::copy(store + "/" + fs::path(d).filename().string(), d, fs::copy_options::recursive);
  }
}

std::string cache_dir_of(const std::string& repo, const std::string& base) {
  std::ifstream cfg(repo + "/config");
  for (std::string line; std::getline(cfg, line);)
    if (line.rfind("id = ", 0) == 0) return base + "/.cache/" + line.substr(5);
  return {};
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void ensure_logging() {
  if (logging_configured()) return;
  LoggingOptions lo;
  lo.env_var = std::nullopt;
  setup_logging(lo);
}

CliEnv::CliEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-cli-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directory(dir_ + "/base");
}

CliEnv::~CliEnv() {
  // With an error code the removal does not throw, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace {
bool signal_due(const RunOptions& opts, const RunResult& r, size_t next) {
  // Without a text per signal, all signals wait for the same text, in standard output only. An
  // empty text is found at once.
  if (opts.signal_after_each.empty()) return r.out.find(opts.signal_after) != std::string::npos;
  const std::string& want = opts.signal_after_each[next];
  return r.out.find(want) != std::string::npos || r.err.find(want) != std::string::npos;
}
}  // namespace

RunResult CliEnv::run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) const {
  if (!opts.signal_after_each.empty() && opts.signal_after_each.size() != opts.signals.size())
    throw std::invalid_argument("signal_after_each needs one text per signal");
  std::vector<std::pair<std::string, std::string>> env = {
      {"ZELK_BASE_DIR", dir_ + "/base"}, {"ZELK_TESTONLY_WEAKEN_KDF", "1"}, {"HOME", dir_ + "/base"},
      {"XDG_CONFIG_HOME", dir_ + "/base/.config"}, {"XDG_CACHE_HOME", dir_ + "/base/.cache"}};
  // A caller's value replaces a default of the same name (getenv would see the first).
  for (const auto& e : opts.env) {
    std::erase_if(env, [&](const auto& d) { return d.first == e.first; });
    env.push_back(e);
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    bool replaced = false;
    // The "=" is part of the comparison, so HOME does not also drop a variable such as HOMEPAGE.
    for (const auto& [k, v] : env) replaced = replaced || s.compare(0, k.size() + 1, k + "=") == 0;
    if (!replaced) envs.push_back(s);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

  int in[2], out[2], err[2];
  // Close-on-exec keeps spare pipe ends out of the program, so end of file can arrive; the copies
  // made by dup2 stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir((opts.cwd.empty() ? dir_ : opts.cwd).c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // An ignored signal would stay ignored across execve, so the default is restored for the
    // program.
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs only: written at once, then closed so the program sees the end.
  if (!opts.stdin_data.empty()) {
    ssize_t n = write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
    (void)n;
  }
  close(in[1]);

  RunResult r;
  size_t next_signal = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool out_open = true, err_open = true;
  if (opts.close_stdout) {
    // With the only read end gone, the program's next write to standard output fails with a broken
    // pipe.
    close(out[0]);
    out[0] = -1;
    out_open = false;
  }
  while (out_open || err_open) {
    if (next_signal < opts.signals.size() && signal_due(opts, r, next_signal)) {
      kill(pid, opts.signals[next_signal++]);
      // Gives the program time to act on one signal before the next is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      continue;
    }
    // poll skips negative descriptors, so a closed stream is left out. The 100 ms limit lets a
    // silent program still reach the deadline check.
    struct pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    int n = poll(p, 2, 100);
    if (n < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
  }
  if (out[0] >= 0) close(out[0]);
  close(err[0]);
  int status = 0;
  struct rusage ru {};
  // wait4 also reports resource use; on Linux ru_maxrss is in kilobytes. After a timeout the
  // status shows SIGKILL, so exit_code becomes 137.
  wait4(pid, &status, 0, &ru);
  r.max_rss_kb = ru.ru_maxrss;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.exit_code = 128 + WTERMSIG(status);
  }
  return r;
}

}  // namespace zelk::test
