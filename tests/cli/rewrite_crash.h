// Crash trials of the rewriting commands: a recreate (excluding a file, cutting contents
// again, with checkpoints) or an rcompress run is killed with SIGKILL at a random file-system
// call; afterwards the repository must check clean and lose no archive (each is its source or
// its rewrite, plus possibly an "N.recreate" target or a checkpoint), and after the leftovers
// are removed the command must run through and leave no chunk reference behind.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/rewrite_fixture.h"

namespace zelk::test {

class RewriteCrash : public RewriteFixture {
 protected:
  enum class Kind { recreate, rcompress };

  std::vector<std::string> command(Kind kind) const {
    if (kind == Kind::recreate)
      return {"recreate", "-e", "src/b/text", "--chunker-params", "fixed,65536", "--checkpoint-volume", "250000"};
    return {"rcompress", "-C", "zstd,3"};
  }

  // Two archives of different trees; the repository and the per-user directory are saved so
  // that every trial starts from the same state.
  void prepare() {
    create("one");
    trees["one"] = testing_support::snapshot_tree(src);
    testing_support::tree_diff_detail::write_file(src + "/b/more", std::string(300000, 'm') + "more");
    rewrite_fs::remove(src + "/a/f");
    create("two");
    trees["two"] = testing_support::snapshot_tree(src);
    prior = archives();
    rewrite_fs::create_directories(saved);
    rewrite_fs::copy(repo, saved + "/repo", rewrite_fs::copy_options::recursive);
    rewrite_fs::copy(base, saved + "/base", rewrite_fs::copy_options::recursive);
  }
  void restore() const {
    rewrite_fs::remove_all(repo);
    rewrite_fs::remove_all(base);
    rewrite_fs::copy(saved + "/repo", repo, rewrite_fs::copy_options::recursive);
    rewrite_fs::copy(saved + "/base", base, rewrite_fs::copy_options::recursive);
  }

  RunResult faulty(const std::vector<std::string>& args, const std::string& faults, const std::string& log = {}) const {
    RunOptions o = options();
    o.env.push_back({"ZELK_TESTPROG_FAULTS", faults});
    if (!log.empty()) o.env.push_back({"ZELK_TESTPROG_FAULT_LOG", log});
    return cli.run(testprog("faultzelk"), args, o);
  }

  // How many file-system calls a clean run makes.
  int count_calls(Kind kind) {
    restore();
    const std::string log = cli.dir() + "/fault.log";
    RunResult r = faulty(command(kind), "kill:any::1000000000", log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(log);
    std::string op;
    int n = 0;
    in >> op >> n;
    return n;
  }

  // Everything that must hold after a killed run; then the leftovers go and the command
  // runs through.
  void verify(Kind kind, const std::string& label) {
    SCOPED_TRACE(label);
    RunResult check = zelk({"check", "--verify-data"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const auto now = archives();
    static const std::regex leftover("(one|two)(\\.recreate)?(\\.checkpoint(\\.[0-9]+)?)?");
    std::vector<std::string> extra;
    for (const auto& [name, row] : now) {
      if (prior.count(name)) continue;
      EXPECT_TRUE(std::regex_match(name, leftover)) << "unexpected archive " << name;
      extra.push_back(name);
    }
    for (const auto& [name, row] : prior) {
      ASSERT_TRUE(now.count(name)) << "archive " << name << " lost";
      const bool rewritten = now.at(name).id != row.id;
      if (kind == Kind::rcompress) {
        EXPECT_FALSE(rewritten) << name;
      }
      EXPECT_EQ(now.at(name).time, row.time) << name;
      std::set<std::string> removed;
      if (rewritten) removed.insert("src/b/text");
      EXPECT_EQ(extract_diff(name, trees.at(name), removed), "") << name << (rewritten ? " (rewritten)" : " (source)");
    }
    for (const std::string& name : extra) {
      RunResult del = zelk({"delete", "--consider-checkpoints", "-a", name});
      EXPECT_EQ(del.exit_code, 0) << del.err;
    }
    RunResult again = zelk(command(kind));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(names(), (std::set<std::string>{"one", "two"}));
    for (const auto& [name, row] : prior) {
      std::set<std::string> removed;
      if (kind == Kind::recreate) removed.insert("src/b/text");
      EXPECT_EQ(extract_diff(name, trees.at(name), removed), "") << name << " after the run that went through";
    }
    expect_no_leaked_references();
  }

  // `kills` trials at random calls of a run (seeded: the same points every time).
  void run_trials(Kind kind, int kills, uint32_t seed) {
    prepare();
    ASSERT_FALSE(HasFailure());
    const int calls = count_calls(kind);
    ASSERT_GT(calls, 10);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(1, calls);
    int killed = 0;
    for (int trial = 0; trial < kills; ++trial) {
      const int nth = pick(rng);
      const std::string label = "kill at call " + std::to_string(nth) + " of " + std::to_string(calls);
      restore();
      RunResult r = faulty(command(kind), "kill:any::" + std::to_string(nth));
      if (r.exit_code == 128 + SIGKILL)
        ++killed;
      else
        EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
      verify(kind, label);
      if (HasFailure()) return;
    }
    std::cout << killed << " of " << kills << " runs killed among " << calls << " calls\n";
  }

  const std::string saved = cli.dir() + "/saved";
  std::map<std::string, testing_support::TreeSnapshot> trees;
  std::map<std::string, ArchiveRow> prior;
};

}  // namespace zelk::test
