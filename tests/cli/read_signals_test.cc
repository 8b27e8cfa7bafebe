// Signals while a command reads an archive: SIGTERM and a second Ctrl-C end an extraction
// at the next object read (not after the last one), and leave the repository usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

constexpr size_t kContent = 40u << 20;

struct ReadSignals : ::testing::Test {
  CliEnv env;
  std::string repo;
  void SetUp() override {
    repo = env.dir() + "/repo";
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    // "ready" first, so a reader of the extracted contents knows when the extraction runs.
    const std::string script = "echo ready; head -c " + std::to_string(kContent) + " /dev/zero | tr '\\0' x";
    RunResult c = zelk({"create", "-r", repo, "--chunker-params", "fixed,65536", "--content-from-command", "big", "--",
                        "sh", "-c", script});
    ASSERT_EQ(c.exit_code, 0) << c.err;
  }
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.env.push_back({"TZ", "UTC"});
    o.timeout_seconds = 120;
    return env.run(zelk_bin(), args, o);
  }
};

TEST_F(ReadSignals, SigtermAndSecondCtrlCEndAnExtractionAtOnce) {
  for (const StopSignalCase& c : stop_signal_cases()) {
    RunOptions o;
    o.signals = c.signals;
    RunResult r = zelk({"extract", "--stdout", "-r", repo, "big"}, o);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    // The reader pauses after each signal, so the writer is at most a pipe buffer ahead.
    EXPECT_LT(r.out.size(), kContent / 2);
  }
  RunResult ck = zelk({"check", "--verify-data", "-r", repo});
  EXPECT_EQ(ck.exit_code, 0) << ck.err;
  RunResult full = zelk({"extract", "--stdout", "-r", repo, "big"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out.size(), kContent + 6);
}

}  // namespace
}  // namespace zelk::test
