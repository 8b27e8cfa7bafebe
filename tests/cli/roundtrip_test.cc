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

class RoundTripBase : public ::testing::Test {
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

  // The fixture tree in work/src, a repository of key mode `mode` and the archive "first" of it.
  void backup_fixture(const std::string& mode) {
    fs::create_directories(src);
    info = build_fixture_tree(src);
    // Change times have the kernel's coarse resolution, so the whole fixture may share one; a
    // file written a little later is the one the files cache leaves out (see below).
    ::usleep(50'000);
    std::ofstream(src + "/written-last") << "last\n";
    before = snapshot_tree(src);
    RunResult r = zelk_in(work, {"rcreate", "--encryption", mode});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> first = create;
    first.insert(first.end(), {"first", "src"});
    r = zelk_in(work, first);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  CliEnv cli;
  const std::string work = cli.dir() + "/work";
  const std::string src = work + "/src";
  // Fixed-size chunks keep the sparse file's holes whole all-zero chunks.
  const std::vector<std::string> create = {"create", "--atime", "--chunker-params", "fixed,1048576"};
  testing_support::FixtureInfo info;
  testing_support::TreeSnapshot before;
};

class RoundTrip : public RoundTripBase, public ::testing::WithParamInterface<std::string> {};
class RoundTripOptions : public RoundTripBase {};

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
  backup_fixture(GetParam());
  if (HasFatalFailure()) return;
  std::vector<std::string> second = create;
  second.insert(second.end(), {"--list", "--log-json", "second", "src"});
  RunResult r = zelk_in(work, second);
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

// The attribute switches leave out what they name and nothing else; a hard-link member
// selected without the group's first member is written from its own chunks.
TEST_F(RoundTripOptions, SwitchesAndPartialSelections) {
  backup_fixture("repokey-aes-ocb");
  if (HasFatalFailure()) return;
  const std::string plain = cli.dir() + "/plain";
  RunResult r = zelk_in(plain, {"extract", "--noxattrs", "--noacls", "--numeric-ids", "--noflags", "first"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  DiffOptions opts;
  opts.xattrs = false;
  opts.acls = false;
  std::vector<std::string> diff = diff_snapshots(before, snapshot_tree(plain + "/src"), opts);
  EXPECT_TRUE(diff.empty()) << format_diff(diff);
  testing_support::TreeSnapshot got = snapshot_tree(plain + "/src");
  for (const auto& [rel, e] : got.entries) {
    EXPECT_TRUE(e.xattrs.empty()) << rel;
    EXPECT_FALSE(e.acl_default.has_value()) << rel;
  }

  const std::string one = cli.dir() + "/one";
  r = zelk_in(one, {"extract", "first", "src/" + info.hardlinks.at(1)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto& want = before.entries.at(info.hardlinks.at(1));
  got = snapshot_tree(one + "/src");
  ASSERT_TRUE(got.entries.count(info.hardlinks.at(1)));
  EXPECT_EQ(got.entries.at(info.hardlinks.at(1)).contents, want.contents);
  EXPECT_EQ(got.entries.at(info.hardlinks.at(1)).st.st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryKeyMode, RoundTrip, ::testing::ValuesIn(key_modes()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n;
                           for (char c : p.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace zelk::test
