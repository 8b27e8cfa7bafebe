// Signals while a command writes: SIGTERM in the middle of a create ends it with the signal's
// exit code, rolls the cache transaction back (no transaction left in the cache) and leaves
// the repository as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
