// Shared by the remote command tests: the whole life of a repository reached through an
// ssh:// location (local test server or a real sshd), with the checks every path must pass.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"

namespace zelk::test {

inline bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Every segment file below `repo` with its content.
inline std::map<std::string, std::string> segment_files(const std::string& repo) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/data")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

struct RemoteRun {
  const CliEnv& env;
  std::string url;  // the repository's ssh:// location
  std::vector<std::pair<std::string, std::string>> extra_env;
  RunResult operator()(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> more = {}) const {
    RunOptions o;
    o.env = extra_env;
    o.env.emplace_back("ZELK_PASSPHRASE", "secret");
    for (auto& m : more) o.env.push_back(m);
    o.timeout_seconds = 120;
    args.push_back("-r");
    args.push_back(url);
    return env.run(zelk_bin(), args, o);
  }
};

// rcreate, two creates, list, extract, delete, prune, check, compact, rinfo, rlist, rdelete.
inline void remote_workflow(const CliEnv& env, const RemoteRun& zelk, const std::string& repo_dir) {
  namespace fs = std::filesystem;
  using testing_support::build_fixture_tree;
  using testing_support::format_diff;
  using testing_support::tree_diff;
  std::string src = env.dir() + "/src";
  fs::create_directory(src);
  build_fixture_tree(src);
  testing_support::write_newest_file(src, "newest", "n");

  RunResult r = zelk({"rcreate", "-e", "repokey-aes-ocb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(fs::exists(repo_dir + "/config"));
  r = zelk({"create", "a1", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second run finds every file in the files cache; the traffic shows in the debug output.
  r = zelk({"--debug", "create", "--list", "a2", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "U " + src + "/regular\n")) << r.err;
  EXPECT_TRUE(has(r.err, "U " + src + "/dir/big\n")) << r.err;
  EXPECT_TRUE(has(r.err, "RemoteRepository: ")) << r.err;
  EXPECT_FALSE(has(r.err, "RemoteRepository: 0 B bytes sent")) << r.err;
  EXPECT_FALSE(has(r.err, " 0 B bytes received")) << r.err;

  r = zelk({"list", "--short", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "dir")) << r.out;

  std::string out = env.dir() + "/out";
  fs::create_directory(out);
  RunOptions in_out;
  in_out.cwd = out;
  in_out.env = zelk.extra_env;
  in_out.env.emplace_back("ZELK_PASSPHRASE", "secret");
  in_out.timeout_seconds = 120;
  r = env.run(zelk_bin(), {"extract", "-r", zelk.url, "a1"}, in_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string extracted = out + src;
  testing_support::DiffOptions dopts;
  dopts.atime = false;  // create read the files after the fixture set their access times
  auto d = tree_diff(src, extracted, dopts);
  EXPECT_TRUE(d.empty()) << format_diff(d);

  EXPECT_EQ(zelk({"delete", "-a", "a1"}).exit_code, 0);
  r = zelk({"create", "a3", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"prune", "--keep-last", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"check", "--verify-data"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"compact"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"rinfo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Location: " + zelk.url)) << r.out;
  r = zelk({"rlist"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has("\n" + r.out, "\na3 ")) << r.out;
  EXPECT_FALSE(has("\n" + r.out, "\na2 ")) << r.out;
  // Errors keep their local exit codes.
  RunResult missing = zelk({"list", "--short", "nosuch"});
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
  EXPECT_TRUE(has(missing.err, "nosuch")) << missing.err;
  r = zelk({"rdelete"}, {{"ZELK_DELETE_I_KNOW_WHAT_I_AM_DOING", "YES"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(repo_dir));
  r = zelk({"rlist"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "does not exist")) << r.err;
}

}  // namespace zelk::test
