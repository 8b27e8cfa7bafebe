// The local cache as real processes: commands that make a new cache at the same time, a plain
// file where the cache directory belongs, and the progress records of its transactions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct CacheRuns : ::testing::Test {
  CliEnv env;
  std::string repo, cache;
  void SetUp() override {
    repo = env.dir() + "/repo";
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    cache = cache_dir_of(repo, env.dir() + "/base");
    ASSERT_FALSE(cache.empty());
    ASSERT_TRUE(fs::is_directory(cache));
  }
  RunResult zelk(const std::vector<std::string>& args) const { return env.run(zelk_bin(), args); }
};

// Each process waits for the one that makes the cache instead of removing its half-made
// directory under it.
TEST_F(CacheRuns, ConcurrentFirstUsesOfANewCacheAllSucceed) {
  constexpr int kRounds = 15, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(cache);
    std::vector<RunResult> results(kProcesses);
    std::vector<std::thread> runs;
    for (int i = 0; i < kProcesses; ++i)
      runs.emplace_back([&, i] { results[i] = zelk({"--lock-wait", "10", "rinfo", "-r", repo}); });
    for (auto& t : runs) t.join();
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(fs::exists(cache + "/config"));
  }
  RunResult c = zelk({"check", "-r", repo});
  EXPECT_EQ(c.exit_code, 0) << c.err;
}

// A plain file is not taken for a cache, nor deleted to make room for one.
TEST_F(CacheRuns, APlainFileAtTheCachePathIsRefusedAndKept) {
  fs::remove_all(cache);
  const std::string content = "not a cache, but someone's file\n";
  std::ofstream(cache, std::ios::binary) << content;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rinfo", "-r", repo}, std::vector<std::string>{"create", "-r", repo, "a1", "base"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = zelk(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, cache + " Does not look like a Zelk cache\n")) << r.err;
    EXPECT_TRUE(fs::is_regular_file(cache));
    EXPECT_EQ(read_file(cache), content);
  }
  RunResult l = zelk({"rlist", "--short", "-r", repo});
  EXPECT_EQ(l.out, "") << l.err;
}

// Each operation is one indicator: every text it shows and its one final record carry the
// same operation number, which no other operation uses.
TEST_F(CacheRuns, ProgressRecordsOfACreateFinishEachOperationOnce) {
  fs::create_directories(env.dir() + "/tree");
  std::ofstream(env.dir() + "/tree/a.txt") << "alpha\n";
  RunResult r = zelk({"--progress", "--log-json", "create", "-r", repo, "a1", "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct Operation {
    std::string msgid;
    int finished = 0, updates = 0;
  };
  std::map<int64_t, Operation> ops;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (!std::string(j.value("type", "")).starts_with("progress_")) continue;
    SCOPED_TRACE(line);
    const std::string msgid = j["msgid"].is_null() ? "" : std::string(j["msgid"]);
    auto [it, fresh] = ops.try_emplace(j["operation"].get<int64_t>(), Operation{msgid});
    EXPECT_EQ(it->second.msgid, msgid) << "one operation number, two operations";
    EXPECT_EQ(it->second.finished, 0) << "a record after the final one";
    (j["finished"].get<bool>() ? it->second.finished : it->second.updates)++;
  }
  std::map<std::string, int> per_msgid;
  for (const auto& [id, op] : ops) {
    SCOPED_TRACE("operation " + std::to_string(id) + " " + op.msgid);
    EXPECT_EQ(op.finished, 1);
    ++per_msgid[op.msgid];
  }
  // The cache's transaction is begun and committed once, each showing its texts.
  for (const char* msgid : {"cache.begin_transaction", "cache.commit"}) {
    SCOPED_TRACE(msgid);
    EXPECT_EQ(per_msgid[msgid], 1);
    for (const auto& [id, op] : ops) {
      if (op.msgid == msgid) {
        EXPECT_GE(op.updates, 3);
      }
    }
  }
}

}  // namespace
}  // namespace zelk::test
