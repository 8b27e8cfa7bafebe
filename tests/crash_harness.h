// Crash trials for the repository store: a writer (a helper program, or a forked child
// that commits with compaction) runs workload transactions and is killed with SIGKILL at
// random points (by timer or at a chosen file-system call); after each kill the
// repository must hold exactly the last committed state.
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
#include <memory>
#include <optional>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>

#include "log_capture.h"
#include "store_workload.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"

namespace zelk::testing_support {

struct CrashStats {
  int trials = 0, killed = 0, completed = 0;
};

// Waits for the child, killing it with SIGKILL after kill_after_s when given; returns
// its exit status (or 128 + signal).
inline int wait_or_kill(pid_t pid, std::optional<double> kill_after_s) {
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

inline void redirect_output(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 2);
    ::dup2(fd, 1);
  }
}

// Starts the helper; returns its exit status (or 128 + signal).
inline int run_writer(const std::vector<std::string>& args, std::optional<double> kill_after_s,
                      const std::string& stderr_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    redirect_output(stderr_path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return wait_or_kill(pid, kill_after_s);
}

// Runs body in a forked child (exit 0 when it returns, 1 when it throws), optionally
// with a kill rule at the nth call of op; returns its exit status (or 128 + signal).
template <class F>
int run_child(F&& body, std::optional<std::pair<os::Op, int>> kill_at, std::optional<double> kill_after_s,
              const std::string& stderr_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    redirect_output(stderr_path);
    if (kill_at) {
      auto plan = std::make_shared<os::FaultPlan>();
      plan->keep_log = false;
      plan->kill_at(kill_at->first, "", kill_at->second);
      os::install_fault_plan(plan);
    }
    try {
      body();
    } catch (const std::exception& e) {
      std::string msg = std::string("writer failed: ") + e.what() + "\n";
      if (auto* z = dynamic_cast<const Exception*>(&e)) msg = "writer failed: " + z->get_message() + "\n";
      (void)!::write(2, msg.data(), msg.size());
      ::_exit(1);
    }
    ::_exit(0);
  }
  return wait_or_kill(pid, kill_after_s);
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
  o.lock_wait = 20;  // the killed writer's stale lock is removed at once; never hang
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

// Creates an empty repository at path.
inline void create_repository(const std::string& path, bool append_only = false) {
  Repository::Options o;
  o.create = true;
  o.exclusive = true;
  o.append_only = append_only;
  Repository r(path, o);
  r.enter();
  r.exit();
}

// Sets keys of a repository's configuration (closed repository).
inline void set_repository_config(const std::string& repo, const std::vector<std::pair<std::string, std::string>>& kv) {
  Repository::Options o;
  o.exclusive = true;
  Repository r(repo, o);
  r.enter();
  ConfigFile cfg = r.config();
  for (auto& [name, sec] : cfg) {
    if (name != "repository") continue;
    for (const auto& [k, v] : kv) {
      bool found = false;
      for (auto& entry : sec)
        if (entry.first == k) {
          entry.second = v;
          found = true;
        }
      if (!found) sec.emplace_back(k, v);
    }
  }
  r.save_config(repo, cfg);
  r.exit();
}

// Runs transactions start .. start+count-1 of the workload, each committed with
// compaction at a threshold that varies by transaction, recording finished commits.
inline void compacting_writer(const std::string& repo, uint64_t seed, int start, int count,
                              const std::string& progress) {
  static const double thresholds[] = {0.0, 0.05, 0.1, 0.3};
  auto state = workload_state(seed, start);
  int pfd = ::open(progress.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::unique_ptr<Repository> r;
  for (int t = start; t < start + count; ++t) {
    if (!r || t % 3 == 0) {
      if (r) r->exit();
      Repository::Options o;
      o.exclusive = true;
      r = std::make_unique<Repository>(repo, o);
      r->enter();
    }
    auto ops = workload_txn(seed, t, state);
    for (const auto& op : ops) {
      if (op.put)
        r->put(op.id, op.data);
      else
        r->delete_(op.id);
    }
    r->commit(true, thresholds[(seed + static_cast<uint64_t>(t)) % 4]);
    apply_ops(state, ops);
    std::string line = std::to_string(t + 1) + "\n";
    if (::write(pfd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("progress");
    ::fsync(pfd);
  }
  r->exit();
  ::close(pfd);
}

// Which writer the trials run and what they verify after each one.
struct CrashTrialOptions {
  bool compacting = false;  // in-process compacting writer instead of testprog_crashwriter
  std::optional<uint64_t> max_segment_size;
  bool check_and_replay = false;  // also a full check and a replay from scratch now and then
};

// A full check without repair must find nothing; then (every other call) the index files
// go and the replay from the segments must give the same state again.
inline bool check_and_replay(const std::string& repo, uint64_t seed, int committed, int trial) {
  Repository::Options o;
  o.exclusive = true;
  o.lock_wait = 20;
  {
    Repository r(repo, o);
    r.enter();
    take_log();
    bool ok = r.check();
    std::string log = take_log();
    r.exit();
    EXPECT_TRUE(ok) << "check found problems after trial " << trial << ":\n" << log;
    if (!ok) return false;
  }
  if (trial % 2 == 0) {
    for (const auto& e : std::filesystem::directory_iterator(repo)) {
      std::string name = e.path().filename().string();
      if (name.rfind("index.", 0) == 0) std::filesystem::remove(e.path());
    }
    int found = verify_repository(repo, seed, committed);
    EXPECT_EQ(found, committed) << "replay from the segments after trial " << trial << " differs";
    if (found != committed) return false;
  }
  return true;
}

// The trials of compacting writers: segments small enough that copies span
// intermediate commits, with a check and replays between trials.
inline CrashTrialOptions compaction_trials() {
  CrashTrialOptions opt;
  opt.compacting = true;
  opt.max_segment_size = 120000;
  opt.check_and_replay = true;
  return opt;
}

// Runs trials until `kills` of them ended with the writer killed (at most 4 x kills trials).
inline CrashStats run_crash_trials(int kills, uint64_t seed, const CrashTrialOptions& opt = {}) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zelk-crash-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string repo;
  auto fresh_repository = [&](int n) {
    repo = dir + "/repo" + std::to_string(n);
    create_repository(repo);
    if (opt.max_segment_size) set_repository_config(repo, {{"max_segment_size", std::to_string(*opt.max_segment_size)}});
  };
  std::string prog = std::string(ZELK_TEST_BIN_DIR) + "/testprog_crashwriter";
  std::string progress = dir + "/progress";
  std::mt19937_64 rng(seed);
  CrashStats stats;
  int committed = 0;
  double reference_s = 0.05;
  const os::Op ops[] = {os::Op::Write, os::Op::Fdatasync, os::Op::Fsync, os::Op::Rename, os::Op::Unlink,
                        os::Op::Open};
  for (int trial = 0; stats.killed < kills && trial < 4 * kills; ++trial) {
    // A new repository now and then keeps the replayed workload (and the run time) small.
    if (trial % 25 == 0) {
      if (trial) fs::remove_all(repo);
      fresh_repository(trial);
      committed = 0;
    }
    fs::remove(progress);
    int count = 2 + static_cast<int>(rng() % 5);
    std::optional<std::pair<os::Op, int>> seam;
    std::optional<double> kill_after;
    if (trial > 0 && rng() % 2 == 0) {
      os::Op op = ops[rng() % std::size(ops)];
      seam = std::make_pair(op, 1 + static_cast<int>(rng() % (op == os::Op::Write ? 80 : 25)));
    } else if (trial > 0) {
      kill_after = std::uniform_real_distribution<double>(0, reference_s * 1.2)(rng);
    }
    auto t0 = std::chrono::steady_clock::now();
    int status;
    if (opt.compacting) {
      status = run_child([&] { compacting_writer(repo, seed, committed, count, progress); }, seam, kill_after,
                         dir + "/writer.log");
    } else {
      std::vector<std::string> args = {prog, repo, std::to_string(seed), std::to_string(committed),
                                       std::to_string(count), progress};
      if (seam) {
        args.push_back(std::to_string(static_cast<int>(seam->first)));
        args.push_back(std::to_string(seam->second));
      }
      status = run_writer(args, kill_after, dir + "/writer.log");
    }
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
    // A repository whose first transaction never committed holds no valid data yet, and
    // check rightly says so; there is nothing to verify until something was committed.
    if (opt.check_and_replay && committed > 0 && !check_and_replay(repo, seed, committed, trial)) return stats;
  }
  fs::remove_all(dir);
  return stats;
}

}  // namespace zelk::testing_support
