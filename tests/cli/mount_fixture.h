// Test support for real FUSE mounts: a repository made through the program, a mount point,
// foreground mounts started as child processes, and a teardown that never leaves a mount
// behind. Tests skip themselves where /dev/fuse or the permission to mount is missing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_helper.h"

namespace zelk::test {

inline bool has_text(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Whether `path` is a mount point now (as /proc/self/mountinfo lists it).
inline bool is_mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// Whether signal `sig` waits for delivery to process `pid` (/proc/PID/status, its own and
// its shared pending sets); false once a handler has taken it, or when there is no such process.
inline bool signal_pending_in(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const unsigned long long bit = 1ull << (sig - 1);
  while (std::getline(in, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

class MountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/fuse to mount";
    repo = env.dir() + "/repo";
    mnt = env.dir() + "/mnt";
    ::mkdir(mnt.c_str(), 0755);
    fglog = env.dir() + "/mount.log";
  }
  void TearDown() override {
    for (int i = 0; i < 3 && is_mounted(mnt); ++i) {
      std::system(("fusermount3 -u " + mnt + " 2>/dev/null").c_str());
      if (is_mounted(mnt)) std::system(("umount -l " + mnt + " 2>/dev/null").c_str());
    }
    if (fg > 0) {
      ::kill(fg, SIGKILL);
      ::waitpid(fg, nullptr, 0);
      fg = -1;
    }
  }

  std::vector<std::pair<std::string, std::string>> repo_env() const {
    return {{"ZELK_REPO", repo}, {"ZELK_PASSPHRASE", "secret"}, {"ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}};
  }
  RunResult zelk(const std::vector<std::string>& args, int timeout = 120) const {
    RunOptions o;
    o.env = repo_env();
    o.timeout_seconds = timeout;
    o.cwd = env.dir();
    return env.run(zelk_bin(), args, o);
  }
  // A shell script run in the test's directory.
  RunResult sh(const std::string& script, int timeout = 300) const {
    RunOptions o;
    o.env = repo_env();
    o.timeout_seconds = timeout;
    o.cwd = env.dir();
    return env.run("/bin/sh", {"-c", script}, o);
  }

  // Starts `zelk mount -f ... mnt` as a child (output in fglog) and waits until the mount is
  // up; false (with the log) when the child ended first. Skips when mounting is not permitted.
  bool start_foreground(const std::vector<std::string>& extra) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(env.dir().c_str()) != 0) ::_exit(127);
      const std::string base = env.dir() + "/base";
      ::setenv("ZELK_BASE_DIR", base.c_str(), 1);
      ::setenv("HOME", base.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (base + "/.config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (base + "/.cache").c_str(), 1);
      ::setenv("ZELK_TESTONLY_WEAKEN_KDF", "1", 1);
      for (const auto& [k, v] : repo_env()) ::setenv(k.c_str(), v.c_str(), 1);
      int fd = ::open(fglog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<std::string> args = {zelk_bin(), "mount", "-f"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(mnt);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    fg = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (is_mounted(mnt)) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        fg = -1;
        fg_status = status;
        if (has_text(log(), "cannot mount")) {
          skipped = true;
          return false;
        }
        ADD_FAILURE() << "mount ended early: " << log();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "mount did not come up: " << log();
    return false;
  }
  // Waits for the foreground child to end: its exit code (128 + N after signal N), or -1 on time-out.
  int wait_foreground(int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (fg > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(fg, &status, WNOHANG) == fg) {
        fg = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string log() const {
    std::ifstream in(fglog);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until `path` is no longer a mount point.
  bool wait_unmounted(const std::string& path, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (!is_mounted(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  CliEnv env;
  std::string repo, mnt, fglog;
  pid_t fg = -1;
  int fg_status = 0;
  bool skipped = false;
};

// Starts a foreground mount or skips/fails the test.
#define ZELK_START_MOUNT(...)                                          \
  do {                                                                 \
    if (!start_foreground(__VA_ARGS__)) {                              \
      if (skipped) GTEST_SKIP() << "mounting is not permitted here";   \
      return;                                                          \
    }                                                                  \
  } while (0)

}  // namespace zelk::test
