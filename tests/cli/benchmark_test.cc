// benchmark crud in its quick mode against a real repository: the result lines, the
// repository and the input directory afterwards, and the refusals; benchmark cpu's answer to
// signals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct BenchmarkCrud : ::testing::Test {
  CliEnv env;
  std::string repo;
  void SetUp() override {
    repo = path("repo");
    ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(std::vector<std::string> args) const {
    RunOptions o;
    o.env = {{"ZELK_REPO", repo}, {"ZELK_PASSPHRASE", "pw"}, {"_ZELK_BENCHMARK_CRUD_TEST", "yes"}};
    o.timeout_seconds = 120;
    return env.run(zelk_bin(), args, o);
  }
};

TEST_F(BenchmarkCrud, QuickModeLinesAndCleanRepositoryAfterwards) {
  RunResult r = zelk({"benchmark", "crud", path("work")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::regex line(R"re(([CRUD])-(Z-TEST|R-TEST) {4} +[0-9]+\.[0-9]{2} MB/s \(1 \* 1 B (all-zero|random) files: [0-9]+\.[0-9]{2}s\))re");
  std::vector<std::string> letters;
  std::istringstream in(r.out);
  std::string l;
  size_t n = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[2], n < 4 ? "Z-TEST" : "R-TEST");
    EXPECT_EQ(m[3], n < 4 ? "all-zero" : "random");
    letters.push_back(m[1]);
    ++n;
  }
  EXPECT_EQ(letters, (std::vector<std::string>{"C", "R", "U", "D", "C", "R", "U", "D"}));
  RunResult list = zelk({"rlist"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_FALSE(fs::exists(path("work/zelk-test-data")));
  EXPECT_TRUE(fs::exists(path("work")));
}

TEST_F(BenchmarkCrud, ExistingInputDirectoryIsRefusedAndKept) {
  fs::create_directories(path("work/zelk-test-data"));
  std::ofstream(path("work/zelk-test-data/mine")) << "keep me";
  RunResult r = zelk({"benchmark", "crud", path("work")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "exists already")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(path("work/zelk-test-data/mine")));
  EXPECT_EQ(zelk({"rlist"}).out, "");
}

TEST_F(BenchmarkCrud, FailingStepIsNamedAndTheInputIsRemoved) {
  repo = path("no-such-repo");
  RunResult r = zelk({"benchmark", "crud", path("work")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "benchmark crud: step 1 (create zelk-benchmark-crud1) failed")) << r.err;
  EXPECT_TRUE(has(r.err, "does not exist")) << r.err;
  EXPECT_FALSE(fs::exists(path("work/zelk-test-data")));
}

// The compression lines take minutes (zstd,22 and lzma,6 each well over ten seconds) and read
// no stream that looks at signals: SIGTERM and a second Ctrl-C end them after the run in
// progress, not at the end of the benchmark.
TEST(BenchmarkCpu, SigtermAndSecondCtrlCEndItAtOnce) {
  CliEnv env;
  for (const StopSignalCase& c : stop_signal_cases()) {
    RunOptions o;
    o.signals = c.signals;
    o.signal_after = "Compression ";
    o.env = {{"ZELK_TESTONLY_WEAKEN_KDF", "1"}};
    o.timeout_seconds = 90;
    RunResult r = env.run(zelk_bin(), {"benchmark", "cpu"}, o);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.out, "Compression ")) << r.out;
    EXPECT_FALSE(has(r.out, "zstd,16")) << r.out;
  }
}

}  // namespace
}  // namespace zelk::test
