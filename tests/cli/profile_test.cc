// --debug-profile of a real create: the native ".zprof" table and the MessagePack form (and its
// conversion), with plausible call counts; an unwritable profile file stops the command first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// function -> calls, from the native table; checks every line's layout on the way.
std::map<std::string, uint64_t> native_calls(const std::string& text) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  std::string line;
  // The four header lines are consumed in a fixed order, so the loop below starts at the first
  // data row.
  std::getline(in, line);
  EXPECT_EQ(line, "zelk execution profile 1");
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex("total [0-9]+\\.[0-9]{6} s"))) << line;
  std::getline(in, line);
  EXPECT_EQ(line, "");
  std::getline(in, line);
  EXPECT_EQ(line, "       calls   cumulative_s          own_s  function");
  std::regex row(" *([0-9]+) +([0-9]+\\.[0-9]{6}) +([0-9]+\\.[0-9]{6})  (.+)");
  // Starts above any real time so that the first row passes; after that each cumulative time may
  // equal the one before it but not exceed it.
  double last = 1e300;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, row)) << line;
    // A failed EXPECT does not end the function, and a row that did not match has no groups:
    // std::stod on an empty string would throw.
    if (m.empty()) continue;
    double cum = std::stod(m[2]);
    EXPECT_LE(cum, last) << "not sorted by cumulative time: " << line;
    last = cum;
    // The name is the rest of the row, so it may contain spaces, as "command create" does. If a
    // name came twice, the later row would win.
    out[m[4]] = std::stoull(m[1]);
  }
  return out;
}

struct Profile : ::testing::Test {
  CliEnv env;
  std::string repo;
  static constexpr int kFiles = 5;
  void SetUp() override {
    // Set before the first zelk() call, which passes it on as ZELK_REPO.
    repo = path("repo");
    fs::create_directories(path("tree"));
    // Sizes 1000 to 1004, filled with 'a' to 'e': no two files share content, so deduplication
    // cannot push the chunk counts below kFiles.
    for (int i = 0; i < kFiles; ++i) std::ofstream(path("tree/f" + std::to_string(i))) << std::string(1000 + i, 'a' + i);
    ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(std::vector<std::string> args) const {
    RunOptions o;
    o.env = {{"ZELK_REPO", repo}, {"ZELK_PASSPHRASE", "pw"}};
    return env.run(zelk_bin(), args, o);
  }
  // Counts are exact where the tree fixes them (one command, five files, one archive saved) and
  // lower bounds where zelk may do extra work of its own. A missing name makes at() throw, which
  // fails the test.
  void expect_create_profile(const std::map<std::string, uint64_t>& calls) {
    EXPECT_EQ(calls.at("command create"), 1u);
    EXPECT_GE(calls.at("chunker.next"), uint64_t(kFiles));
    EXPECT_EQ(calls.at("create.process_file"), uint64_t(kFiles));
    EXPECT_GE(calls.at("key.id_hash"), uint64_t(kFiles));
    EXPECT_GE(calls.at("cache.add_chunk"), uint64_t(kFiles));
    EXPECT_GE(calls.at("repository.put"), uint64_t(kFiles));
    EXPECT_GE(calls.at("repository.commit"), 1u);
    EXPECT_EQ(calls.at("archive.save"), 1u);
    EXPECT_TRUE(calls.count("compress.compress") && calls.count("key.encrypt") && calls.count("repoobj.format"));
  }
};

TEST_F(Profile, NativeFormOfACreate) {
  RunResult r = zelk({"create", "--debug-profile", path("p.zprof"), "a1", path("tree")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_file(path("p.zprof"));
  auto calls = native_calls(text);
  expect_create_profile(calls);
  EXPECT_TRUE(has(text, "  command create\n")) << text;
}

TEST_F(Profile, MessagePackFormConvertsToTheNativeOne) {
  // Apart from the profile's name, .prof instead of .zprof, this is the native test's command.
  RunResult r = zelk({"create", "--debug-profile", path("p.prof"), "a1", path("tree")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string packed = read_file(path("p.prof"));
  ASSERT_FALSE(packed.empty());
  EXPECT_NE(packed.substr(0, 4), "zelk");  // binary, not the text form
  RunResult c = zelk({"debug", "convert-profile", path("p.prof"), path("c.zprof")});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  expect_create_profile(native_calls(read_file(path("c.zprof"))));
}

TEST_F(Profile, UnwritableProfileFileFailsBeforeAnyWork) {
  RunResult r = zelk({"create", "--debug-profile", path("missing/dir/p.zprof"), "a1", path("tree")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Local Exception")) << r.err;
  // The empty listing shows that the failed create left no archive a1 behind.
  RunResult list = zelk({"rlist"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "");
}

}  // namespace
}  // namespace zelk::test
