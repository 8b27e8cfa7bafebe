// Crash and fault trials of whole `create` runs (archive engine, chunks index, files cache,
// security records and the store together): a run is killed at chosen file-system calls
// spread over the whole run, or has some of them fail; afterwards the repository must check
// clean, list exactly the archives it committed, take the next backup, give back the source
// tree, and the cache must count what a cache built afresh from the repository counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::build_fixture_tree;
using testing_support::diff_snapshots;
using testing_support::DiffOptions;
using testing_support::format_diff;
using testing_support::snapshot_tree;

// How far a killed run got: nothing committed, its checkpoint committed, or the archive.
enum Reached { kNothing = 0, kCheckpoint = 1, kArchive = 2 };
const char* reached_name(int r) {
  static const char* names[] = {"nothing", "checkpoint", "archive"};
  return names[r];
}

struct Scenario {
  std::string mode = "none";
  bool second = false;  // on top of an existing archive, files cache in use, some files changed
  bool no_cache = false;  // the run makes the cache (as on a client new to the repository)
  std::vector<std::string> options;
};

class CreateCrash : public ::testing::Test {
 protected:
  // Runs `prog` in `cwd` with the repository, passphrase and test switches set, and the
  // fault rules (for testprog_faultzelk) when given.
  RunResult run_in(const std::string& cwd, const std::string& prog, const std::vector<std::string>& args,
                   const std::string& faults = {}, const std::string& fault_log = {}) const {
    fs::create_directories(cwd);
    std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, prog};
    sh.insert(sh.end(), args.begin(), args.end());
    RunOptions o;
    o.timeout_seconds = 60;
    o.env = {{"ZELK_PASSPHRASE", "secret"},
             {"ZELK_NEW_PASSPHRASE", "secret"},
             {"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
             {"ZELK_REPO", repo},
             {"ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0"},
             {"TZ", "UTC"}};
    if (!faults.empty()) o.env.push_back({"ZELK_TESTPROG_FAULTS", faults});
    if (!fault_log.empty()) o.env.push_back({"ZELK_TESTPROG_FAULT_LOG", fault_log});
    return cli.run("/bin/sh", sh, o);
  }
  RunResult zelk(const std::vector<std::string>& args) const { return run_in(work, zelk_bin(), args); }

  std::vector<std::string> create_args(const std::string& name) const {
    std::vector<std::string> a = {"create", "--atime", "--chunker-params", "fixed,65536"};
    a.insert(a.end(), scenario.options.begin(), scenario.options.end());
    a.insert(a.end(), {name, "src"});
    return a;
  }

  // The fixture tree, the repository (and for a second run its first archive), saved so that
  // every trial starts from the same state.
  void prepare(const Scenario& s) {
    scenario = s;
    fs::create_directories(src);
    info = build_fixture_tree(src);
    ::usleep(50'000);
    std::ofstream(src + "/written-last") << "last\n";
    RunResult r = zelk({"rcreate", "--encryption", s.mode});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (s.second) {
      r = zelk(create_args("first"));
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // Changed, grown, added: the rest is taken from the files cache.
      std::ofstream(src + "/regular", std::ios::app) << "more\n";
      {
        std::fstream big(src + "/dir/big", std::ios::in | std::ios::out | std::ios::binary);
        big.seekp(300000);
        big << std::string(70000, 'Z');
      }
      std::ofstream(src + "/dir/added", std::ios::binary) << std::string(200000, 'q') + "added";
      ::usleep(50'000);
      std::ofstream(src + "/written-last") << "last again\n";
    }
    if (s.no_cache) {
      r = zelk({"rdelete", "--cache-only"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    before = snapshot_tree(src);
    cache = cache_dir_of(repo, base);
    ASSERT_FALSE(cache.empty());
    prior = archives();
    save_trees({repo, base}, saved);
  }

  void restore() const { restore_trees({repo, base}, saved); }

  // Placeholders of call classes: @repo, @cache and @security.
  std::string expand(std::string part) const {
    auto sub = [&](const std::string& ph, const std::string& v) {
      for (size_t p; (p = part.find(ph)) != std::string::npos;) part.replace(p, ph.size(), v);
    };
    sub("@repo", repo);
    sub("@cache", cache);
    sub("@security", base + "/.config/security/");
    return part;
  }

  // How many calls of each class a clean run makes (checked to succeed).
  std::vector<int> count_calls(const std::vector<CallClass>& classes) {
    std::vector<CallClass> expanded = classes;
    for (auto& c : expanded) c.part = expand(c.part);
    std::string log = cli.dir() + "/fault.log";
    restore();
    RunResult r = run_in(work, testprog("faultzelk"), create_args("crashed"), counting_rules(expanded), log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> counts = read_fault_counts(log);
    EXPECT_EQ(counts.size(), classes.size());
    counts.resize(classes.size());
    return counts;
  }

  // name -> id of every archive, checkpoints included.
  std::map<std::string, std::string> archives() const {
    RunResult r = zelk({"rlist", "--consider-checkpoints", "--format", "{archive} {id}{NL}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    for (std::string name, id; in >> name >> id;) out[name] = id;
    return out;
  }

  // Extracts `archive` into a fresh directory; returns the differences from the source tree.
  std::string extract_diff(const std::string& archive) const {
    const std::string dest = cli.dir() + "/dest";
    fs::remove_all(dest);
    RunResult r = run_in(dest, zelk_bin(), {"extract", "--sparse", archive});
    if (r.exit_code != 0) return "extract " + archive + " failed: " + r.err;
    DiffOptions opts;
    opts.acls = info.acls;
    opts.xattrs = info.xattrs;
    opts.sparse_paths = info.sparse_files;
    return format_diff(diff_snapshots(before, snapshot_tree(dest + "/src"), opts));
  }

  // The statistics `info` derives from the cache's reference counts: the cache's totals and
  // each archive's own (deduplicated) figures.
  json counted_stats() const {
    RunResult r = zelk({"info", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) return json();
    json doc = json::parse(r.out);
    json out;
    out["cache"] = doc["cache"]["stats"];
    for (const auto& a : doc["archives"]) out[a["name"].get<std::string>()] = a["stats"];
    return out;
  }

  // Everything that must hold after a killed or failed run; returns how far it got.
  int verify(const std::string& what) {
    SCOPED_TRACE(what);
    std::map<std::string, std::string> now = archives();
    std::set<std::string> added;
    for (const auto& [name, id] : now) {
      auto it = prior.find(name);
      if (it == prior.end())
        added.insert(name);
      else
        EXPECT_EQ(id, it->second) << "archive " << name << " changed";
    }
    for (const auto& [name, id] : prior) EXPECT_TRUE(now.count(name)) << "archive " << name << " lost";
    int reached = kNothing;
    if (added == std::set<std::string>{"crashed"})
      reached = kArchive;
    else if (added == std::set<std::string>{"crashed.checkpoint"})
      reached = kCheckpoint;
    else
      EXPECT_TRUE(added.empty()) << "unexpected archives after the run: " << testing::PrintToString(added);
    RunResult chk = zelk({"check", "--verify-data"});
    EXPECT_EQ(chk.exit_code, 0) << chk.out << chk.err;
    if (reached == kArchive) {
      std::string d = extract_diff("crashed");
      EXPECT_TRUE(d.empty()) << "the committed archive differs from the source:\n" << d;
    }
    RunResult next = zelk(create_args("next"));
    EXPECT_EQ(next.exit_code, 0) << next.err;
    if (next.exit_code == 0) {
      std::string d = extract_diff("next");
      EXPECT_TRUE(d.empty()) << "the next archive differs from the source:\n" << d;
    }
    json kept = counted_stats();
    RunResult del = zelk({"rdelete", "--cache-only"});
    EXPECT_EQ(del.exit_code, 0) << del.err;
    json fresh = counted_stats();
    EXPECT_EQ(kept, fresh) << "the cache's counts differ from those of a cache built afresh";
    return reached;
  }

  struct Totals {
    int trials = 0, killed = 0;
    int reached[3] = {0, 0, 0};
  };

  // Kills runs at points spread over each class's calls (first, last and between).
  Totals kill_sweep(const std::vector<CallClass>& classes) {
    Totals t;
    std::vector<int> counts = count_calls(classes);
    if (::testing::Test::HasFailure()) return t;
    for (size_t i = 0; i < classes.size(); ++i) {
      const CallClass& c = classes[i];
      std::cout << c.op << " " << c.part << ": " << counts[i] << " calls\n";
      EXPECT_GT(counts[i], 0) << c.op << " " << c.part << " never called";
      std::set<int> points = spread_points(counts[i], c.points);
      int last = kNothing;
      for (int nth : points) {
        std::string label = c.op + " " + c.part + " #" + std::to_string(nth) + " of " + std::to_string(counts[i]);
        restore();
        RunResult r = run_in(work, testprog("faultzelk"), create_args("crashed"),
                             "kill:" + c.op + ":" + expand(c.part) + ":" + std::to_string(nth));
        ++t.trials;
        if (r.exit_code == 128 + SIGKILL) {
          ++t.killed;
        } else {
          EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
        }
        int reached = verify(label);
        ++t.reached[reached];
        if (r.exit_code == 0) {
          EXPECT_EQ(reached, kArchive) << label << ": the run succeeded";
        }
        // A later kill never finds less committed; the store's index files are written
        // after its commit, so a kill there finds that commit.
        EXPECT_GE(reached, last) << label << ": got " << reached_name(reached) << " after " << reached_name(last);
        last = std::max(last, reached);
        if (c.op == "rename" && c.part.find("@repo/") == 0) {
          EXPECT_GE(reached, nth == counts[i] ? kArchive : kCheckpoint) << label;
        }
        if (::testing::Test::HasFailure()) return t;
      }
    }
    return t;
  }

  void report(const Totals& t, std::chrono::steady_clock::time_point t0) const {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "trials " << t.trials << ", killed " << t.killed << "; committed nothing " << t.reached[0]
              << ", a checkpoint " << t.reached[1] << ", the archive " << t.reached[2] << "; " << s << " s\n";
  }

  CliEnv cli;
  const std::string work = cli.dir() + "/work";
  const std::string src = work + "/src";
  const std::string repo = work + "/repo";
  const std::string base = cli.dir() + "/base";
  const std::string saved = cli.dir() + "/saved";
  std::string cache;
  Scenario scenario;
  testing_support::FixtureInfo info;
  testing_support::TreeSnapshot before;
  std::map<std::string, std::string> prior;
};

// Every call of the run on the repository, the cache and the security records, then the
// store's segments and commit files (and the removal of the old ones), the cache's files
// (creation, transaction, commit) and the security records. Each class's calls come in the
// same order in every run (the calls on the source tree, which read-ahead threads share with
// the walk, do not): only these change what a kill leaves.
const std::vector<CallClass> kEveryClass = {
    {"any", "@repo/", 14},
    {"any", "@cache", 8},
    {"any", "@security", 2},
    {"write", "@repo/data/", 8},
    {"fsync", "@repo/data/", 4},
    {"rename", "@repo/integrity.", 3},
    {"rename", "@repo/hints.", 2},
    {"rename", "@repo/index.", 3},
    {"unlink", "@repo/", 3},
    {"mkdir", "@cache", 3},
    {"write", "@cache/", 5},
    {"fsync", "@cache/", 4},
    {"rename", "@cache/", 6},
    {"write", "@security", 3},
    {"rename", "@security", 3},
};

// A few MB in, a checkpoint every 3 MB: the run commits a checkpoint before the archive. The
// run also makes the cache, so the first kill at a rename in it leaves a cache directory
// that only holds the README's temporary file.
TEST_F(CreateCrash, FirstCreateIntoFreshRepository) {
  auto t0 = std::chrono::steady_clock::now();
  prepare({"none", false, true, {"--checkpoint-volume", "3000000"}});
  ASSERT_FALSE(HasFailure());
  Totals t = kill_sweep(kEveryClass);
  EXPECT_GT(t.reached[kCheckpoint], 0);
  report(t, t0);
}

TEST_F(CreateCrash, SecondCreateWithFilesCacheAndChangedFiles) {
  auto t0 = std::chrono::steady_clock::now();
  prepare({"none", true, false, {}});
  ASSERT_FALSE(HasFailure());
  // The files cache is in use: unchanged files are taken by reference, changed ones read.
  restore();
  RunResult r = zelk([&] {
    auto a = create_args("probe");
    a.insert(a.begin() + 1, "--list");
    return a;
  }());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("U src/dir/sub/deeper/nested\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("M src/dir/big\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("A src/dir/added\n"), std::string::npos) << r.err;
  Totals t = kill_sweep(kEveryClass);
  report(t, t0);
}

TEST_F(CreateCrash, FirstCreateEncrypted) {
  auto t0 = std::chrono::steady_clock::now();
  prepare({"repokey-aes-ocb", false, false, {"--checkpoint-volume", "3000000"}});
  ASSERT_FALSE(HasFailure());
  Totals t = kill_sweep({{"any", "@repo/", 5},
                         {"any", "@cache", 3},
                         {"write", "@repo/data/", 3},
                         {"rename", "@repo/index.", 2},
                         {"write", "@cache/", 3},
                         {"rename", "@cache/", 3}});
  report(t, t0);
}

// Failing calls instead of kills, on top of an existing archive: the run either completes
// or ends with a clear error and exit code 2 (1 when only the cache failed after the commit), and leaves nothing behind that later counts wrong.
TEST_F(CreateCrash, CacheReadAndWriteFaults) {
  auto t0 = std::chrono::steady_clock::now();
  prepare({"none", true, false, {}});
  ASSERT_FALSE(HasFailure());
  std::vector<int> writes = count_calls({{"write", "@cache/", 0}});
  ASSERT_GT(writes[0], 4);
  struct Fault {
    std::string rule, message;  // message: a text the error must show
  };
  std::vector<Fault> faults = {
      {"fail:read:@cache/files:EIO:1:-1", "Input/output error"},
      {"fail:open:@cache/files:EIO:1:-1", "Input/output error"},
      {"fail:read:@cache/chunks:EIO:1:-1", "Input/output error"},
      {"fail:read:@cache/config:EIO:1:-1", "Input/output error"},
      {"fail:write:@cache/files-:ENOSPC:1:-1", "No space left on device"},
      {"fail:write:@cache/chunks-:ENOSPC:1:-1", "No space left on device"},
      {"fail:write:@cache/config:ENOSPC:1:-1", "No space left on device"},
      {"fail:rename:@cache/txn.active:ENOSPC:1:-1", "No space left on device"},
      {"fail:write:@security:ENOSPC:1:-1", "No space left on device"},
  };
  // The last cache writes of the run are those of its commit; from there on the disk is
  // full. Earlier, the lock and the transaction's pre-images fail to be written.
  for (int back : {0, 1, 2, 4, writes[0] / 2, writes[0] - 1})
    faults.push_back({"fail:write:@cache/:ENOSPC:" + std::to_string(writes[0] - back) + ":-1", "No space left on device"});
  Totals t;
  for (const Fault& f : faults) {
    std::string rule = expand(f.rule);
    restore();
    RunResult r = run_in(work, testprog("faultzelk"), create_args("crashed"), rule);
    ++t.trials;
    // Exit 1 is a warning: the archive was committed and only the cache failed after it.
    if (r.exit_code != 0) {
      EXPECT_TRUE(r.exit_code == 2 || r.exit_code == 1) << f.rule << ": exit " << r.exit_code << ": " << r.err;
      EXPECT_NE(r.err.find(f.message), std::string::npos) << f.rule << ": " << r.err;
    }
    if (r.exit_code == 1) {
      EXPECT_NE(r.err.find("is saved, but the cache was not saved"), std::string::npos) << r.err;
    }
    std::cout << f.rule << ": exit " << r.exit_code << "\n";
    int reached = verify(f.rule);
    ++t.reached[reached];
    if (r.exit_code == 0 || r.exit_code == 1) {
      EXPECT_EQ(reached, kArchive) << f.rule << ": the run reported the archive as saved";
    }
    if (HasFailure()) break;
  }
  report(t, t0);
}

// Removing a cache deletes its config first: a removal killed right after that leaves the
// rest of the directory, which the next run must replace instead of failing on.
TEST_F(CreateCrash, CacheDirectoryWithoutConfigIsMadeAnew) {
  prepare({"none", true, false, {}});
  ASSERT_FALSE(HasFailure());
  restore();
  ASSERT_TRUE(fs::remove(cache + "/config"));
  EXPECT_EQ(verify("cache directory without config"), kNothing);
}

}  // namespace
}  // namespace zelk::test
