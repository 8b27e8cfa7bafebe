// Crash trials of transfer: a run is killed with SIGKILL at file-system calls spread over the
// whole run; afterwards the destination checks clean, holds each archive completely (it
// extracts like the source's) or not at all, and a rerun finishes the transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using testing_support::diff_snapshots;
using testing_support::DiffOptions;
using testing_support::format_diff;
using testing_support::snapshot_tree;

// One prepare() builds the source repository and a pristine destination. Each trial then calls
// restore(), runs the fault-injecting binary and hands the result to verify(). Since verify()
// completes the transfer itself, the next trial must restore again.
class TransferCrash : public ::testing::Test {
 protected:
  // The shell only changes directory: "sh" becomes $0, cwd is $1 and is shifted away, and exec
  // replaces the shell, so the program takes over the process that cli.run started.
  RunResult run(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
                const std::string& faults = {}, const std::string& fault_log = {}) const {
    fs::create_directories(cwd);
    std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, prog};
    sh.insert(sh.end(), args.begin(), args.end());
    RunOptions o;
    o.timeout_seconds = 120;
    // ZELK_REPO makes the destination the default, so a command without -r acts on dst.
    o.env = {{"ZELK_PASSPHRASE", "secret"}, {"ZELK_REPO", dst}, {"TZ", "UTC"}};
    if (!faults.empty()) o.env.push_back({"ZELK_TESTPROG_FAULTS", faults});
    if (!fault_log.empty()) o.env.push_back({"ZELK_TESTPROG_FAULT_LOG", fault_log});
    return cli.run("/bin/sh", sh, o);
  }
  RunResult zelk(const std::vector<std::string>& args, const std::string& cwd = "") const {
    return run(zelk_bin(), args, cwd.empty() ? work : cwd);
  }
  const std::vector<std::string> transfer_args() const { return {"transfer", "--other-repo", src}; }

  // The ASSERTs here and in the lambda return only from the function they stand in, so the caller
  // has to test HasFailure() afterwards.
  void prepare() {
    const std::string tree = work + "/tree";
    fs::create_directories(tree);
    info = testing_support::build_fixture_tree(tree);
    auto ok = [&](const std::vector<std::string>& a, const std::string& repo) {
      std::vector<std::string> args = {"-r", repo};
      args.insert(args.end(), a.begin(), a.end());
      RunResult r = zelk(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    ok({"rcreate", "-e", "repokey-aes-ocb"}, src);
    // Small fixed chunks: many puts, so that kills land inside each archive's copy.
    ok({"create", "--chunker-params", "fixed,65536", "a1", "tree"}, src);
    // 900000 bytes make 13 full chunks of 65536 and a last one of 48032, so a2 holds file data
    // that a1 lacks.
    testing_support::tree_diff_detail::write_file(tree + "/more", testing_support::tree_diff_detail::pattern(900000, 7));
    ok({"create", "--chunker-params", "fixed,65536", "a2", "tree"}, src);
    ok({"rcreate", "-e", "repokey-chacha20-poly1305", "--other-repo", src}, dst);
    cache = cache_dir_of(dst, base);
    ASSERT_FALSE(cache.empty());
    opts.acls = info.acls;
    opts.xattrs = info.xattrs;
    // Reading a file can update its access time, which would show as a difference that transfer
    // did not cause.
    opts.atime = false;
    // The reference is what the source repository extracts, not the live tree, which gained a file
    // after a1 was created.
    for (const std::string a : {"a1", "a2"}) expected[a] = extract(a, src);
    // Saved last, while the destination is still without archives. The source is not saved, so all
    // trials share it.
    save_trees({dst, base}, saved);
  }
  void restore() const { restore_trees({dst, base}, saved); }
  // Turns "@dst/data/" into the real path of the data directory. The search restarts at the front
  // after each replacement, so a path must not contain its own placeholder.
  std::string expand(std::string part) const {
    for (const auto& [ph, v] : {std::pair<std::string, std::string>{"@dst", dst}, {"@cache", cache}})
      for (size_t p; (p = part.find(ph)) != std::string::npos;) part.replace(p, ph.size(), v);
    return part;
  }
  // Removing dest first keeps files of an earlier extraction out of the snapshot; run() creates
  // the directory again before changing into it.
  testing_support::TreeSnapshot extract(const std::string& archive, const std::string& repo) const {
    const std::string dest = cli.dir() + "/x";
    fs::remove_all(dest);
    RunResult r = zelk({"-r", repo, "extract", archive}, dest);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return snapshot_tree(dest + "/tree");
  }
  std::set<std::string> archives() const {
    RunResult r = zelk({"rlist", "--short"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  }
  // Everything that must hold after a killed run; returns how many archives it left.
  size_t verify(const std::string& what) {
    // The check and the extractions come before the rerun, which would otherwise complete the
    // state they are meant to judge.
    SCOPED_TRACE(what);
    RunResult chk = zelk({"check", "--verify-data"});
    EXPECT_EQ(chk.exit_code, 0) << chk.out << chk.err;
    std::set<std::string> left = archives();
    for (const std::string& a : left) {
      EXPECT_TRUE(expected.count(a)) << "unexpected archive " << a;
      if (!expected.count(a)) continue;
      auto d = diff_snapshots(expected.at(a), extract(a, dst), opts);
      EXPECT_TRUE(d.empty()) << a << " differs from the source:\n" << format_diff(d);
    }
    RunResult again = zelk(transfer_args());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The skip message shows that the rerun recognised each surviving archive as present instead
    // of copying it again.
    for (const std::string& a : left)
      EXPECT_NE(again.out.find(a + ": archive is already present in destination repo, skipping."), std::string::npos)
          << again.out;
    EXPECT_EQ(archives(), (std::set<std::string>{"a1", "a2"}));
    auto d = diff_snapshots(expected.at("a2"), extract("a2", dst), opts);
    EXPECT_TRUE(d.empty()) << "a2 after the rerun:\n" << format_diff(d);
    return left.size();
  }

  // Must stay the first member: the paths below are initialised from cli.dir(), and members are
  // initialised in order of declaration.
  CliEnv cli;
  const std::string work = cli.dir() + "/work";
  const std::string src = cli.dir() + "/src";
  const std::string dst = cli.dir() + "/dst";
  const std::string base = cli.dir() + "/base";
  const std::string saved = cli.dir() + "/saved";
  std::string cache;
  testing_support::FixtureInfo info;
  DiffOptions opts;
  std::map<std::string, testing_support::TreeSnapshot> expected;
};

TEST_F(TransferCrash, KilledRunsLeaveWholeArchivesOrNone) {
  prepare();
  ASSERT_FALSE(HasFailure());
  // Calls on the destination and its cache come in the same order in every run (those on the
  // source, read ahead on other threads, do not): only these change what a kill leaves.
  std::vector<CallClass> classes = {{"any", "@dst/", 6},
                                    {"any", "@cache/", 2},
                                    {"write", "@dst/data/", 4},
                                    {"rename", "@dst/index.", 2},
                                    {"rename", "@cache/", 2}};
  // Needs the cache path, which prepare() fills in.
  for (auto& c : classes) c.part = expand(c.part);
  const std::string log = cli.dir() + "/fault.log";
  restore();
  // This unkilled run starts from the same restored state as the trials, so its call counts give
  // the range from which kill points are drawn.
  RunResult clean = run(testprog("faultzelk"), transfer_args(), work, counting_rules(classes), log);
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  std::vector<int> counts = read_fault_counts(log);
  // Counts are matched to classes by index, so the two must be of equal length.
  ASSERT_EQ(counts.size(), classes.size());
  int trials = 0, killed = 0;
  size_t left[3] = {0, 0, 0};
  for (size_t i = 0; i < classes.size(); ++i) {
    const CallClass& c = classes[i];
    ASSERT_GT(counts[i], 0) << c.op << " " << c.part << " never called";
    for (int nth : spread_points(counts[i], c.points)) {
      const std::string label = c.op + " " + c.part + " #" + std::to_string(nth) + " of " + std::to_string(counts[i]);
      restore();
      RunResult r = run(testprog("faultzelk"), transfer_args(), work,
                        "kill:" + c.op + ":" + c.part + ":" + std::to_string(nth));
      ++trials;
      // A run that was not killed must have succeeded, and its result is verified like the others.
      if (r.exit_code == 128 + SIGKILL)
        ++killed;
      else
        EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
      // The number of archives left picks the slot: 0, 1, or 2 for two and more, which keeps the
      // index inside the array.
      ++left[std::min<size_t>(2, verify(label))];
      // The expectations in verify() do not stop the test, so the first bad trial ends it here.
      if (HasFailure()) return;
    }
  }
  std::cout << "trials " << trials << ", killed " << killed << "; left no archive " << left[0] << ", one "
            << left[1] << ", both " << left[2] << "\n";
  // Without a trial that leaves exactly one archive, the test could pass with no kill having hit a
  // half-finished transfer.
  EXPECT_GT(left[1], 0u) << "no kill fell between the two archives' commits";
}

}  // namespace
}  // namespace zelk::test
