// Signals while a command writes: SIGTERM in the middle of a create ends it with the signal's
// exit code, rolls the cache transaction back (no transaction left in the cache) and leaves
// the repository as it was; a signal while an open blocks is no failure of the open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Cache transaction directories left anywhere below `dir`.
std::vector<std::string> open_transactions(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename() == "txn.active") out.push_back(e.path().string());
  return out;
}

std::string proc_text(pid_t pid, const std::string& file) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child of this process that the kernel holds in a FIFO open waiting for a writer; -1 when
// none comes before `done` or the deadline.
pid_t child_waiting_in_fifo_open(const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::string stat = proc_text(pid, "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid() && proc_text(pid, "wchan") == "wait_for_partner") return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Whether `sig` waits for delivery to `pid` (its own or its process's pending set).
bool signal_pending_at(pid_t pid, int sig) {
  std::istringstream in(proc_text(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
  return false;
}

// Signals while a command waits in the open of a FIFO whose other end nobody holds yet (a
// FIFO that create --read-special reads, a pattern file, a key backup to import, export-tar's
// output), or in a read of one: SIGUSR1 and a first Ctrl-C are handled as anywhere else and
// the open goes on waiting, so the data passes whole; SIGTERM ends the command at once,
// whatever the other end does.
TEST(WriteSignals, SignalsDuringABlockingFifoOpen) {
  CliEnv env;
  const std::string dir = env.dir(), repo = dir + "/repo", keyed = dir + "/keyed";
  const std::pair<std::string, std::string> pass{"ZELK_PASSPHRASE", "secret"};
  auto zelk = [&](const std::vector<std::string>& args) {
    RunOptions o;
    o.env = {pass};
    return env.run(zelk_bin(), args, o);
  };
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", keyed}).exit_code, 0);
  ASSERT_EQ(zelk({"key", "export", "-r", keyed, dir + "/key.txt"}).exit_code, 0);
  fs::create_directories(dir + "/special");
  std::ofstream(dir + "/special/a.txt") << "alpha\n";
  const std::string in_fifo = dir + "/special/fifo", other_fifo = dir + "/other.fifo";
  ASSERT_EQ(::mkfifo(in_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(other_fifo.c_str(), 0600), 0);
  const std::string data = "the data that came through the fifo\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int sig;
    std::string fifo;
    std::optional<std::string> feed;  // what to write into the FIFO; none: read it
    bool in_read;                     // the signal comes once the FIFO is open and nothing written
    int code;
    std::string message;
    std::function<void(const std::string& read)> check;  // after the run, given what was read
  };
  const std::vector<Case> cases{
      {"create SIGUSR1", {"create", "--read-special", "-r", repo, "usr1", "special"}, SIGUSR1, in_fifo, data, false, 0,
       "",
       [&](const std::string&) {
         RunResult x = zelk({"extract", "--stdout", "-r", repo, "usr1", "special/fifo"});
         EXPECT_EQ(x.exit_code, 0) << x.err;
         EXPECT_EQ(x.out, data);
       }},
      {"create Ctrl-C", {"create", "--read-special", "-r", repo, "int", "special"}, SIGINT, in_fifo, data, false, 2,
       "Got Ctrl-C / SIGINT.", [](const std::string&) {}},
      {"patterns-from SIGUSR1", {"create", "--patterns-from", other_fifo, "-r", repo, "pat", "special"}, SIGUSR1,
       other_fifo, "- special/a.txt\n", false, 0, "",
       [&](const std::string&) {
         RunResult l = zelk({"list", "--short", "-r", repo, "pat"});
         EXPECT_EQ(l.out, "special\nspecial/fifo\n") << l.err;
       }},
      {"patterns-from SIGTERM in the read",
       {"create", "--patterns-from", other_fifo, "-r", repo, "pat2", "special"}, SIGTERM, other_fifo, "", true, 143,
       "Received SIGTERM", [](const std::string&) {}},
      {"key import SIGUSR1", {"key", "import", "-r", keyed, other_fifo}, SIGUSR1, other_fifo,
       read_file(dir + "/key.txt"), false, 0, "", [](const std::string&) {}},
      {"key import SIGTERM in the read", {"key", "import", "-r", keyed, other_fifo}, SIGTERM, other_fifo, "", true,
       143, "Received SIGTERM", [](const std::string&) {}},
      {"export-tar SIGUSR1", {"export-tar", "-r", repo, "usr1", other_fifo}, SIGUSR1, other_fifo, std::nullopt, false,
       0, "",
       // The whole tar: the data, and the size a multiple of the block size.
       [&](const std::string& tar) {
         EXPECT_TRUE(has(tar, data));
         EXPECT_EQ(tar.size() % 512, 0u);
       }},
      {"export-tar SIGTERM", {"export-tar", "-r", repo, "usr1", other_fifo}, SIGTERM, other_fifo, std::nullopt, false,
       143, "Received SIGTERM", [](const std::string& tar) { EXPECT_EQ(tar, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    RunResult r;
    std::thread run([&] {
      RunOptions o;
      o.env = {pass};
      o.timeout_seconds = 120;
      r = env.run(zelk_bin(), c.args, o);
      done = true;
    });
    const pid_t pid = child_waiting_in_fifo_open(done);
    EXPECT_GT(pid, 0) << "the command never waited in the open of the FIFO";
    if (c.in_read) {
      // The writer comes and writes nothing; the signal comes while the program waits to read.
      int held = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(held, 0) << strerror(errno);
      while (!done && pid > 0 && proc_text(pid, "wchan").find("pipe") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (pid > 0) ::kill(pid, c.sig);
      run.join();
      if (held >= 0) ::close(held);
      EXPECT_EQ(r.exit_code, c.code) << r.err;
      EXPECT_TRUE(has(r.err, c.message)) << r.err;
      continue;
    }
    if (pid > 0) {
      ASSERT_EQ(::kill(pid, c.sig), 0);
      // Delivered (the open it cut short has returned), and then back in a FIFO open.
      while (!done && (signal_pending_at(pid, c.sig) || proc_text(pid, "wchan") != "wait_for_partner"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A non-blocking open for writing succeeds once the reader waits in its open; one for
    // reading always does, and lets the writer's open go on. A stopped command needs neither.
    int fd = -1;
    while (fd < 0 && !done && c.sig != SIGTERM) {
      fd = ::open(c.fifo.c_str(), (c.feed ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string got;
    if (fd >= 0 && c.feed) {
      EXPECT_EQ(::write(fd, c.feed->data(), c.feed->size()), ssize_t(c.feed->size()));
    } else if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    }
    if (fd >= 0) ::close(fd);
    run.join();
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_FALSE(has(r.err, "Interrupted system call")) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    c.check(got);
  }
}

TEST(WriteSignals, SigtermDuringCreateRollsTheCacheBackAndEndsWith143) {
  CliEnv env;
  const std::string repo = env.dir() + "/repo";
  auto zelk = [&](const std::vector<std::string>& args, RunOptions o = {}) {
    o.timeout_seconds = 120;
    return env.run(zelk_bin(), args, o);
  };
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
  ASSERT_EQ(zelk({"create", "-r", repo, "--content-from-command", "first", "--", "echo", "x"}).exit_code, 0);

  // The content command says "ready" once the cache transaction is open, then writes on and on.
  RunOptions o;
  o.signals = {SIGTERM};
  o.signal_after_each = {"ready"};
  const std::string script = "echo ready >&2; while :; do head -c 65536 /dev/urandom || exit 0; sleep 0.05; done";
  RunResult r = zelk({"create", "-r", repo, "--content-from-command", "second", "--", "sh", "-c", script}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_TRUE(has(r.err, "Received SIGTERM")) << r.err;
  EXPECT_EQ(open_transactions(env.dir() + "/base"), std::vector<std::string>{});

  RunResult list = zelk({"rlist", "--short", "-r", repo});
  EXPECT_EQ(list.out, "first\n") << list.err;
  RunResult check = zelk({"check", "-r", repo});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(zelk({"create", "-r", repo, "--content-from-command", "third", "--", "echo", "y"}).exit_code, 0);
}

// A SIGTERM or SIGHUP that comes after a command's last check (here: sent by the command to
// itself through the test hook, right after its last commit or between two recompression
// batches) still ends it with the signal's code, and the repository checks clean.
TEST(WriteSignals, ASignalAfterTheLastCheckStillEndsTheCommandWithItsCode) {
  CliEnv env;
  const std::string dir = env.dir();
  auto zelk = [&](const std::vector<std::string>& args, const std::string& hook = {}) {
    RunOptions o;
    o.timeout_seconds = 120;
    o.env = {{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}};
    if (!hook.empty()) o.env.push_back({"ZELK_TESTONLY_SIGNAL_AT", hook});
    return env.run(zelk_bin(), args, o);
  };
  fs::create_directories(dir + "/tree");
  for (const char* name : {"a", "b"}) {
    std::ofstream f(dir + "/tree/" + name);
    for (int i = 0; i < 2000; ++i) f << name << " line " << i << "\n";
  }
  const std::string repo = dir + "/repo", src = dir + "/src", dst = dir + "/dst";
  for (const std::string& r : {repo, src, dst}) ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", r}).exit_code, 0);
  for (const std::string& r : {repo, src})
    ASSERT_EQ(zelk({"create", "-C", "lz4", "-r", r, "one", dir + "/tree"}).exit_code, 0);
  // A rerun's candidates line tells whether the recompression before it was committed.
  auto rerun_candidates = [&] {
    RunResult r = zelk({"rcompress", "-C", "zstd,3", "--stats", "-r", repo});
    size_t at = r.out.find("Candidates for recompression: ");
    return at == std::string::npos ? r.out + r.err : r.out.substr(at, r.out.find('\n', at) - at);
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string hook;
    std::string repo;  // the repository it writes
    int code;
    std::string message;
    std::function<void(const RunResult&)> committed;  // what shows that the work stands (or not)
  };
  const std::vector<Case> cases = {
    {"rcompress, between batches", {"rcompress", "-C", "zstd,3", "-r", repo}, "rcompress-batch", repo, 143,
     "Received SIGTERM",
     [](const RunResult&) {}},
    {"rcompress, after the last commit", {"rcompress", "-C", "zstd,3", "--stats", "-r", repo}, "last-commit", repo,
     143, "Received SIGTERM",
     [&](const RunResult& r) {
       // Candidates left by the stop before (rolled back), none after this one (committed).
       EXPECT_TRUE(has(r.out, "Candidates for recompression: ")) << r.out;
       EXPECT_FALSE(has(r.out, "Candidates for recompression: 0\n")) << r.out;
       EXPECT_EQ(rerun_candidates(), "Candidates for recompression: 0");
     }},
    {"recreate, after the last commit", {"recreate", "-r", repo, "-e", "*/tree/b"}, "last-commit:SIGHUP", repo, 129,
     "Received SIGHUP.",
     [&](const RunResult&) {
       RunResult l = zelk({"list", "--short", "-r", repo, "one"});
       EXPECT_FALSE(has(l.out, "tree/b")) << l.out;
       EXPECT_TRUE(has(l.out, "tree/a")) << l.out;
     }},
    {"transfer, after the last commit", {"transfer", "-r", dst, "--other-repo", src}, "last-commit", dst, 143,
     "Received SIGTERM",
     [&](const RunResult&) {
       RunResult l = zelk({"rlist", "--short", "-r", dst});
       EXPECT_EQ(l.out, "one\n") << l.err;
     }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = zelk(c.args, c.hook);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    RunResult check = zelk({"check", "-r", c.repo});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    c.committed(r);
  }
}

}  // namespace
}  // namespace zelk::test
