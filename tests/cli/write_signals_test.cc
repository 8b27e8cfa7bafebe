// Signals while a command writes: SIGTERM in the middle of a create ends it with the signal's
// exit code, rolls the cache transaction back (no transaction left in the cache) and leaves
// the repository as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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

}  // namespace
}  // namespace zelk::test
