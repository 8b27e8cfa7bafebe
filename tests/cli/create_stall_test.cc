// Input that stalls while create reads it: standard input, a content command's output, a
// FIFO read as contents and a path list. Whatever was read before the stall is stored, and
// its checkpoints written, while the input waits: with the default workers the same
// checkpoints (contents and count) as with one thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"

extern char** environ;

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);
// A debug line of the repository, once per commit (here: per checkpoint), before its writes.
constexpr const char* kSaved = "check_free_space: Required bytes";

using testing_support::tree_diff_detail::pattern;  // no two pieces alike

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Writes everything to a non-blocking descriptor, waiting for room; false past the deadline.
bool feed(int fd, const std::string& data) {
  const auto deadline = Clock::now() + kDeadline;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() > deadline) return false;
    struct pollfd p {fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

enum class Input { Pipe, Fifo };

struct Case {
  std::string what;
  std::vector<std::string> args;  // after "create"
  Input input;
  std::string data;     // what the test writes before the stall
  std::string listing;  // of the checkpoint, "{path} {size} {num_chunks}" per item
  size_t saves;         // checkpoints written
};

class CreateStall : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);  // a create that ended early must not end the test
  }
  void TearDown() override { ::sigaction(SIGPIPE, &saved_pipe_, nullptr); }

  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.timeout_seconds = 120;
    return env.run(zelk_bin(), args, o);
  }

  // The checkpoint's items, "{path} {size} {num_chunks}" each.
  std::string listing(const std::string& repo) const {
    RunResult r = zelk({"list", "-r", repo, "st.checkpoint", "--format", "{path} {size} {num_chunks}{NL}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Starts zelk in the background with `in` as its standard input and its log in `log`.
  pid_t start(const std::vector<std::string>& args, int in, const std::string& log,
              const std::optional<std::string>& workers) const {
    std::vector<std::pair<std::string, std::string>> ours = {
        {"ZELK_BASE_DIR", env.dir() + "/base"}, {"ZELK_TESTONLY_WEAKEN_KDF", "1"}, {"HOME", env.dir() + "/base"},
        {"XDG_CONFIG_HOME", env.dir() + "/base/.config"}, {"XDG_CACHE_HOME", env.dir() + "/base/.cache"}};
    if (workers) ours.push_back({"ZELK_WORKERS", *workers});
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      bool replaced = s.rfind("ZELK_WORKERS=", 0) == 0;
      for (const auto& [k, v] : ours) replaced = replaced || s.rfind(k + "=", 0) == 0;
      if (!replaced) envs.push_back(s);
    }
    for (const auto& [k, v] : ours) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = zelk_bin();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      if (::chdir(env.dir().c_str()) != 0) _exit(126);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(err);
    return pid;
  }

  // One create over a stalled input: the checkpoint it wrote while the input waited, as seen
  // then and after the create was stopped, and how many checkpoints were written.
  void run_stalled(const Case& c, const std::optional<std::string>& workers) {
    const std::string tag = c.what + "-" + workers.value_or("default");
    SCOPED_TRACE(tag);
    const std::string repo = env.dir() + "/repo-" + tag;
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    int in = -1, writer = -1;
    if (c.input == Input::Pipe) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      in = p[0];
      writer = p[1];
      ::fcntl(writer, F_SETFL, O_NONBLOCK);
    } else {
      in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    std::vector<std::string> args = {"--debug", "create", "-r", repo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string log = env.dir() + "/log-" + tag;
    pid_t pid = start(args, in, log, workers);
    ::close(in);
    ASSERT_GT(pid, 0);
    if (c.input == Input::Fifo) {
      // The create opens the FIFO for reading; until then a writer's open fails with ENXIO.
      const auto deadline = Clock::now() + kDeadline;
      while ((writer = ::open((env.dir() + "/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
             errno == ENXIO && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(writer, 0);
    EXPECT_TRUE(writer >= 0 && feed(writer, c.data));
    // The stop signal sent once the last commit began is served at the next safe point: the
    // wait for input (the writer still open), after the commit.
    const auto deadline = Clock::now() + kDeadline;
    size_t saves = 0;
    while ((saves = count_of(read_file(log), kSaved)) < c.saves && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(saves, c.saves) << "checkpoints while the input stalls";
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto stop_deadline = Clock::now() + kDeadline;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > stop_deadline) {
        ADD_FAILURE() << "SIGTERM did not end the create";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    EXPECT_EQ(listing(repo), c.listing);
    EXPECT_EQ(count_of(read_file(log), kSaved), c.saves);
  }

  CliEnv env;
  struct sigaction saved_pipe_ {};
};

TEST_F(CreateStall, CheckpointsComeWhileTheInputWaits) {
  const size_t MiB = 1024 * 1024;
  // 25 MiB in pieces of 2 MiB, a checkpoint every 10 MiB: 5 and 10 pieces; the 13th piece is
  // not complete while the input waits.
  const std::vector<std::string> stream = {"--chunker-params", "fixed,2097152", "--checkpoint-volume", "10485760"};
  const std::string big = pattern(25 * MiB, 1);
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = stream;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // 24 files of 64 KiB, each one piece, a checkpoint every 8 files: the last one holds the
  // first 23 files and the part file of the 24th.
  ::mkdir((env.dir() + "/t").c_str(), 0700);
  std::string list, files;
  for (int i = 1; i <= 24; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t/f%02d", i);
    std::ofstream(env.dir() + "/" + name, std::ios::binary) << pattern(65536, unsigned(i + 1));
    list += std::string(name) + "\n";
    files += std::string(name) + (i == 24 ? ".zelk_part" : "") + " 65536 1\n";
  }
  const std::vector<std::string> small = {"--chunker-params", "fixed,2097152", "--checkpoint-volume", "524288"};
  auto small_with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = small;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(::mkfifo((env.dir() + "/fifo").c_str(), 0600), 0);
  const std::string part = " 20971520 10\n";
  const std::vector<Case> cases = {
      {"stdin", with({"st", "-"}), Input::Pipe, big, "stdin.zelk_part" + part, 2},
      {"content-command", with({"--content-from-command", "st", "--", "cat"}), Input::Pipe, big,
       "stdin.zelk_part" + part, 2},
      {"fifo", with({"--read-special", "st", "fifo"}), Input::Fifo, big, "fifo.zelk_part" + part, 2},
      {"paths-stdin", small_with({"--paths-from-stdin", "st"}), Input::Pipe, list, files, 3},
      {"paths-command", small_with({"--paths-from-command", "st", "--", "cat"}), Input::Pipe, list, files, 3},
  };
  for (const Case& c : cases) {
    run_stalled(c, "1");
    run_stalled(c, std::nullopt);
  }
}

}  // namespace
}  // namespace zelk::test
