// Records that older writers left in today's repositories, read by the real program: hints of
// version 1 (segment counts and the segments to recount, nothing else) and archive records of
// version 1 (the stream piece ids as "items", no pointer chunks). Every reader takes them as
// they are; the writers upgrade the hints at the next commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "cli/create_faults_fixture.h"
#include "cli/v1repo_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct OlderFormats : CreateFaults {
  void SetUp() override {
    CreateFaults::SetUp();
    good_create("a1");
    write_file(path("tree/more"), random_bytes(20000, 7));
    good_create("a2");
  }
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-r", repo});
    return zelk(args);
  }
  std::string hints_file() const {
    for (const auto& e : fs::directory_iterator(repo))
      if (e.path().filename().string().rfind("hints.", 0) == 0) return e.path().string();
    ADD_FAILURE() << "no hints file";
    return {};
  }
};

TEST_F(OlderFormats, VersionOneHintsAreUpgradedWhereverTheyAreRead) {
  // The repository with the client's cache and security records, to start each case from.
  const std::string base = path("base");
  fs::copy(repo, path("repo.orig"), fs::copy_options::recursive);
  fs::copy(base, path("base.orig"), fs::copy_options::recursive);
  const std::string version2("\xa7version\x02", 9);
  for (bool with_integrity : {true, false}) {
    SCOPED_TRACE(with_integrity ? "with integrity data" : "without integrity data");
    fs::remove_all(repo);
    fs::remove_all(base);
    fs::copy(path("repo.orig"), repo, fs::copy_options::recursive);
    fs::copy(path("base.orig"), base, fs::copy_options::recursive);
    store_hints_as_version1(repo, with_integrity);
    const std::string hints = read_file(hints_file());

    for (const auto& args : std::vector<std::vector<std::string>>{{"rinfo"}, {"rlist"}, {"check"}}) {
      RunResult r = run(args);
      EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
      EXPECT_FALSE(has(r.err, "hints")) << args[0] << ": " << r.err;
    }
    RunResult debug = run({"rinfo", "--debug"});
    EXPECT_TRUE(has(debug.err, "Upgrading from v1 hints.")) << debug.err;
    EXPECT_TRUE(has(debug.err, "Upgrade to v2 hints complete")) << debug.err;
    EXPECT_EQ(read_file(hints_file()), hints) << "a reading command rewrote the hints";
    expect_intact();

    // A writing command starts from the upgraded hints (compaction on the recounted bytes)
    // and leaves hints of version 2.
    RunResult compact = run({"compact", "--threshold", "0"});
    EXPECT_EQ(compact.exit_code, 0) << compact.err;
    EXPECT_FALSE(has(compact.err, "hints")) << compact.err;
    EXPECT_TRUE(has(read_file(hints_file()), version2));
    good_create("a3");
    expect_intact();
    saved.erase("a3");
  }
}

TEST_F(OlderFormats, VersionOneArchiveRecordIsReadByEveryReaderButNotTheChecker) {
  store_record_as_version1(repo, "a1");
  RunResult rinfo = run({"rinfo", "--json"});
  ASSERT_EQ(rinfo.exit_code, 0) << rinfo.err;
  RunResult info = run({"info", "--json", "-a", "sh:a*"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  int64_t sizes = 0;
  const nlohmann::json archives = nlohmann::json::parse(info.out)["archives"];
  for (const auto& a : archives) sizes += a["stats"]["original_size"].get<int64_t>();
  EXPECT_GT(sizes, 300000);
  EXPECT_EQ(nlohmann::json::parse(rinfo.out)["cache"]["stats"]["total_size"].get<int64_t>(), sizes);

  RunResult rlist = run({"rlist", "--format", "{archive} {comment}|{command_line}{NL}"});
  EXPECT_EQ(rlist.exit_code, 0) << rlist.err;
  EXPECT_TRUE(has(rlist.out, "a1 |")) << rlist.out;
  EXPECT_TRUE(has(rlist.out, " a1 tree\n")) << rlist.out;
  RunResult list = run({"list", "a1", "--short"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  std::vector<std::string> listed;  // in the walk's order, which is the directory's
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"tree", "tree/a.txt", "tree/sub", "tree/sub/big"})) << list.out;
  EXPECT_TRUE(extracted("a1") == saved["a1"]);
  EXPECT_TRUE(extracted("a2") == saved["a2"]);
  // Renaming rewrites the record; a version-1 record keeps its list of pieces.
  RunResult rename = run({"rename", "a1", "renamed"});
  EXPECT_EQ(rename.exit_code, 0) << rename.err;
  saved["renamed"] = saved["a1"];
  EXPECT_TRUE(extracted("renamed") == saved["renamed"]);

  RunResult check = run({"check", "--archives-only"});
  EXPECT_EQ(check.exit_code, 2) << check.err;
  EXPECT_TRUE(has(check.err, "Unknown archive metadata version")) << check.err;
}

}  // namespace
}  // namespace zelk::test
