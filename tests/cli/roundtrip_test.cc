// The whole road through the real programs, under every key mode rcreate offers: a fixture
// tree of every object kind is backed up, backed up again (every file found unchanged by the
// files cache) and extracted into a fresh directory, which must equal the original.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"
#include "zelk/crypto/key.h"
#include "zelk/helpers/text.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::build_fixture_tree;
using testing_support::diff_snapshots;
using testing_support::DiffOptions;
using testing_support::format_diff;
using testing_support::snapshot_tree;

class RoundTrip : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs zelk with `args` in the directory `cwd` (made when missing).
  RunResult zelk_in(const std::string& cwd, const std::vector<std::string>& args) const {
    fs::create_directories(cwd);
    std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, zelk_bin()};
    sh.insert(sh.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"ZELK_PASSPHRASE", "secret"},
             {"ZELK_NEW_PASSPHRASE", "secret"},
             {"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
             {"ZELK_REPO", cli.dir() + "/repo"}};
    return cli.run("/bin/sh", sh, o);
  }
  CliEnv cli;
};

// The status letters of a `create --list --log-json` run, by displayed path.
std::map<std::string, std::string> file_statuses(const std::string& err) {
  std::map<std::string, std::string> out;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    json j = json::parse(line);
    if (j.value("type", "") == "file_status") out[j["path"].get<std::string>()] = j["status"].get<std::string>();
  }
  return out;
}

TEST_P(RoundTrip, BackupTwiceThenExtractGivesTheSameTree) {
  const std::string work = cli.dir() + "/work";
  const std::string src = work + "/src";
  fs::create_directories(src);
  testing_support::FixtureInfo info = build_fixture_tree(src);
  // Change times have the kernel's coarse resolution, so the whole fixture may share one; a
  // file written a little later is the one the files cache leaves out (see below).
  ::usleep(50'000);
  std::ofstream(src + "/written-last") << "last\n";
  testing_support::TreeSnapshot before = snapshot_tree(src);

  RunResult r = zelk_in(work, {"rcreate", "--encryption", GetParam()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Fixed-size chunks keep the sparse file's holes whole all-zero chunks.
  const std::vector<std::string> create = {"create", "--atime", "--chunker-params", "fixed,1048576"};
  std::vector<std::string> first = create;
  first.insert(first.end(), {"first", "src"});
  r = zelk_in(work, first);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> second = create;
  second.insert(second.end(), {"--list", "--log-json", "second", "src"});
  r = zelk_in(work, second);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> status = file_statuses(r.err);
  // The files cache never trusts the file changed last in a backup (it may still have been
  // changing), so that one is read again; every other file is taken by reference.
  std::string newest;
  int64_t newest_ns = -1;
  for (const auto& [rel, e] : before.entries) {
    int64_t ns = int64_t(e.st.st_ctim.tv_sec) * 1'000'000'000 + e.st.st_ctim.tv_nsec;
    if (S_ISREG(e.st.st_mode) && ns > newest_ns) newest = rel, newest_ns = ns;
  }
  const std::set<std::string> links(info.hardlinks.begin(), info.hardlinks.end());
  for (const auto& [rel, e] : before.entries) {
    if (!S_ISREG(e.st.st_mode) || rel == newest) continue;
    std::string shown = remove_surrogates("src/" + rel);
    ASSERT_TRUE(status.count(shown)) << shown << "\n" << r.err;
    if (links.count(rel))
      EXPECT_TRUE(status[shown] == "U" || status[shown] == "h") << shown << ": " << status[shown];
    else
      EXPECT_EQ(status[shown], "U") << shown;
  }

  const std::string dest = cli.dir() + "/dest";
  r = zelk_in(dest, {"extract", "--sparse", "second"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  DiffOptions opts;
  opts.acls = info.acls;
  opts.xattrs = info.xattrs;
  opts.sparse_paths = info.sparse_files;
  std::vector<std::string> diff = diff_snapshots(before, snapshot_tree(dest + "/src"), opts);
  EXPECT_TRUE(diff.empty()) << format_diff(diff);
}

std::vector<std::string> key_modes() {
  std::vector<std::string> out;
  for (std::string_view m : key_argument_names()) out.emplace_back(m);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKeyMode, RoundTrip, ::testing::ValuesIn(key_modes()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n;
                           for (char c : p.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace zelk::test
