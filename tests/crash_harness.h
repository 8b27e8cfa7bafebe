// Crash trials for the repository store: a helper program runs workload transactions
// and is killed with SIGKILL at random points (by timer or at a chosen file-system
// call); after each kill the repository must hold exactly the last committed state.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "store_workload.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"

namespace zelk::testing_support {

struct CrashStats {
  int trials = 0, killed = 0, completed = 0;
};

// Starts the helper; returns its exit status (or 128 + signal).
inline int run_writer(const std::vector<std::string>& args, std::optional<double> kill_after_s,
                      const std::string& stderr_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::dup2(fd, 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (kill_after_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*kill_after_s);
    int status;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int last_progress(const std::string& path, int dflt) {
  std::ifstream in(path);
  int v = dflt, x;
  while (in >> x) v = x;
  return v;
}

// The number of committed transactions the repository holds: `logged` or `logged + 1`
// (a kill after the commit point but before the progress record). Checks every object.
inline int verify_repository(const std::string& repo, uint64_t seed, int logged) {
  Repository::Options o;
  o.exclusive = true;
  Repository r(repo, o);
  r.enter();
  int found = -1;
  for (int k : {logged, logged + 1}) {
    auto expect = workload_state(seed, k);
    if (r.len() != expect.size()) continue;
    bool same = true;
    for (auto& [id, data] : expect) {
      if (!r.contains(id) || r.get(id) != data) {
        same = false;
        break;
      }
    }
    if (same) {
      found = k;
      break;
    }
  }
  r.exit();
  return found;
}

inline CrashStats run_crash_trials(int trials, uint64_t seed) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zelk-crash-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string repo;
  auto fresh_repository = [&](int n) {
    repo = dir + "/repo" + std::to_string(n);
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    Repository r(repo, o);
    r.enter();
    r.exit();
  };
  std::string prog = std::string(ZELK_TEST_BIN_DIR) + "/testprog_crashwriter";
  std::string progress = dir + "/progress";
  std::mt19937_64 rng(seed);
  CrashStats stats;
  int committed = 0;
  double reference_s = 0.05;
  const os::Op ops[] = {os::Op::Write, os::Op::Fdatasync, os::Op::Fsync, os::Op::Rename, os::Op::Unlink,
                        os::Op::Open};
  for (int trial = 0; trial < trials; ++trial) {
    // A new repository now and then keeps the replayed workload (and the run time) small.
    if (trial % 25 == 0) {
      if (trial) fs::remove_all(repo);
      fresh_repository(trial);
      committed = 0;
    }
    fs::remove(progress);
    int count = 2 + static_cast<int>(rng() % 5);
    std::vector<std::string> args = {prog, repo, std::to_string(seed), std::to_string(committed),
                                     std::to_string(count), progress};
    std::optional<double> kill_after;
    bool seam = trial > 0 && rng() % 2 == 0;
    if (seam) {
      os::Op op = ops[rng() % std::size(ops)];
      int nth = 1 + static_cast<int>(rng() % (op == os::Op::Write ? 80 : 25));
      args.push_back(std::to_string(static_cast<int>(op)));
      args.push_back(std::to_string(nth));
    } else if (trial > 0) {
      kill_after = std::uniform_real_distribution<double>(0, reference_s * 1.2)(rng);
    }
    auto t0 = std::chrono::steady_clock::now();
    int status = run_writer(args, kill_after, dir + "/writer.log");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++stats.trials;
    if (status == 128 + SIGKILL) {
      ++stats.killed;
    } else {
      EXPECT_EQ(status, 0) << "writer failed in trial " << trial << "; see " << dir << "/writer.log";
      if (status != 0) return stats;
      ++stats.completed;
      if (!seam) reference_s = std::max(reference_s, took);
    }
    int logged = last_progress(progress, committed);
    int found = verify_repository(repo, seed, logged);
    EXPECT_GE(found, 0) << "trial " << trial << ": repository matches neither transaction " << logged
                        << " nor the one after it (kept in " << dir << ")";
    if (found < 0) return stats;
    committed = found;
  }
  fs::remove_all(dir);
  return stats;
}

}  // namespace zelk::testing_support
