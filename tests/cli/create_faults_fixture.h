// Shared by the create fault tests: a repository and a small tree in a temporary directory,
// the program run with and without a fault plan, and the checks that a repository came
// through a fault whole (every archive that must be there, with its exact files).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"

namespace zelk::test {

using Tree = std::map<std::string, std::string>;  // relative path -> content of each regular file

inline bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline void write_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline Tree read_tree(const std::string& root) {
  namespace fs = std::filesystem;
  Tree t;
  if (!fs::exists(root)) return t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    t[fs::relative(e.path(), root).string()] = data.str();
  }
  return t;
}

inline const char* const kCleanup = "No space left on device, cleaning up partial transaction to free space.";

struct CreateFaults : ::testing::Test {
  CliEnv env;
  std::string repo;
  std::map<std::string, Tree> saved;  // every archive that must be in the repository, with its files

  void SetUp() override {
    repo = path("repo");
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    write_file(path("tree/a.txt"), "alpha\n");
    write_file(path("tree/sub/big"), random_bytes(300000, 1));
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.env.push_back({"ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0"});
    return env.run(zelk_bin(), args, o);
  }
  // The same program with a fault plan (see tests/progs/faultzelk.cc).
  RunResult faulty(const std::string& faults, const std::vector<std::string>& args, RunOptions o = {}) const {
    std::filesystem::remove(path("fault.log"));
    o.env.push_back({"ZELK_TESTPROG_FAULTS", faults});
    o.env.push_back({"ZELK_TESTPROG_FAULT_LOG", path("fault.log")});
    o.env.push_back({"ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0"});
    return env.run(testprog("faultzelk"), args, o);
  }
  // After faulty(): how many calls matched each rule.
  std::vector<int> fault_calls() const {
    std::vector<int> out;
    std::ifstream in(path("fault.log"));
    std::string op;
    for (int calls; in >> op >> calls;) out.push_back(calls);
    return out;
  }
  std::vector<std::string> create(std::vector<std::string> args) const {
    std::vector<std::string> v{"create", "-r", repo};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  // A create of "tree" that must succeed; its content is what the archive must keep.
  void good_create(const std::string& name, std::vector<std::string> options = {}) {
    options.insert(options.end(), {name, "tree"});
    RunResult r = zelk(create(options));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    saved[name] = read_tree(path("tree"));
  }
  // Checks the repository in full (store, archives, every chunk read back) and returns the
  // archives (checkpoints too) that the check went through.
  std::set<std::string> checked_archives() const {
    RunResult r = zelk({"check", "--info", "--verify-data", "-r", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Archive consistency check complete, no problems found.")) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.err);
    const std::string prefix = "Analyzing archive ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      size_t end = line.rfind(" (");
      if (end != std::string::npos && end > prefix.size()) names.insert(line.substr(prefix.size(), end - prefix.size()));
    }
    return names;
  }
  std::set<std::string> saved_names() const {
    std::set<std::string> want;
    for (const auto& [name, tree] : saved) want.insert(name);
    return want;
  }
  // The segment files, by path below data/.
  std::set<std::string> segments() const {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo + "/data"))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), repo + "/data").string());
    return out;
  }
  int64_t segment_bytes() const {
    int64_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/data"))
      if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    return n;
  }
  // The part of every path in the local cache of this repository ("/.cache/<id>/").
  std::string cache_part() const {
    std::ifstream in(repo + "/config");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("id = ", 0) == 0) return "/.cache/" + line.substr(5) + "/";
    ADD_FAILURE() << "no id in the repository config";
    return "/.cache/";
  }
  // Lock files left behind in the repository and the local cache.
  std::vector<std::string> lock_files() const {
    std::vector<std::string> out;
    for (const std::string& dir : {repo, path("base") + cache_part()}) {
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("lock", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  nlohmann::json cache_info() const {
    RunResult r = zelk({"rinfo", "--json", "-r", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out)["cache"] : nlohmann::json();
  }
  // The files of `name` below `root`, extracted into a fresh directory.
  Tree extracted(const std::string& name, const std::string& root = "tree") const {
    std::string dest = path("x/" + name);
    std::filesystem::create_directories(dest);
    RunOptions o;
    o.cwd = dest;
    RunResult r = zelk({"extract", "-r", repo, name}, o);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    Tree t = read_tree(dest + "/" + root);
    std::filesystem::remove_all(dest);
    return t;
  }
  // The repository checks clean and holds exactly the archives in `saved`, each extracting
  // to its recorded files.
  void expect_intact() const {
    EXPECT_EQ(checked_archives(), saved_names());
    for (const auto& [name, tree] : saved) EXPECT_TRUE(extracted(name) == tree) << name << " differs";
  }
};

// ---- faults of the file system under the repository and the cache ----

struct DiskFault {
  const char* what;
  std::string faults;  // "@" stands for the local cache's directory part ("/.cache/<id>/")
  int exit_code;       // 0: a fault the command gets over
  bool cleanup;        // the full-disk clean-up of the running transaction is announced
  bool committed;      // the archive stands (the fault came after its commit entry was durable: exit 1)
};

inline std::string with_cache(std::string faults, const std::string& cache) {
  for (size_t p; (p = faults.find('@')) != std::string::npos;) faults.replace(p, 1, cache);
  return faults;
}

// Runs the faulty create of archive `name` and checks what it leaves: the failure reported,
// no segment after the last commit (after a full disk), and a repository that checks clean
// with exactly the archives that must be there.
inline void expect_fault_handled(CreateFaults& t, const DiskFault& c, const std::string& name) {
  std::set<std::string> before = t.segments();
  RunResult r = t.faulty(with_cache(c.faults, t.cache_part()), t.create({name, "tree"}));
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  std::vector<int> calls = t.fault_calls();
  EXPECT_FALSE(calls.empty()) << "no fault log";
  for (int n : calls) EXPECT_GT(n, 0) << "a rule that never struck";
  EXPECT_EQ(has(r.err, kCleanup), c.cleanup) << r.err;
  if (c.exit_code == 1) {
    // After the commit entry: the archive stands, and the warning says what comes next.
    EXPECT_TRUE(has(r.err, " is saved, but ")) << r.err;
    EXPECT_TRUE(has(r.err, "The next command ")) << r.err;
  } else if (c.exit_code != 0 && has(c.faults, ":EIO")) {
    // A system error is no error kind of the program's own: it is reported with its trace.
    EXPECT_TRUE(has(r.err, "Local Exception\n")) << r.err;
    EXPECT_TRUE(has(r.err, "OSError: [Errno 5] Input/output error")) << r.err;
  } else if (c.exit_code != 0) {
    // A full disk is the system's state: a plain error naming the file.
    EXPECT_TRUE(has(r.err, "[Errno 28] No space left on device: '")) << r.err;
    EXPECT_FALSE(has(r.err, "<FD ")) << r.err;
    EXPECT_FALSE(has(r.err, "Local Exception")) << r.err;
  }
  EXPECT_EQ(t.lock_files(), std::vector<std::string>{}) << "locks left held";
  if (c.committed) t.saved[name] = read_tree(t.path("tree"));
  if (!c.committed && has(c.faults, ":ENOSPC")) {
    EXPECT_EQ(t.segments(), before) << "segments written after the last commit are left";
  }
  EXPECT_EQ(t.checked_archives(), t.saved_names());
}

// After the faults: a create that needs new space works, the cache's chunk index equals one
// rebuilt from the repository and deduplicates, and every archive extracts as it was made.
inline void expect_recovery(CreateFaults& t) {
  t.good_create("after");
  int64_t before = t.segment_bytes();
  t.good_create("again", {"--files-cache", "disabled"});
  EXPECT_LT(t.segment_bytes() - before, 20000) << "the same tree again must add almost nothing";
  nlohmann::json cache = t.cache_info();
  ASSERT_TRUE(cache.contains("path"));
  std::filesystem::remove_all(std::string(cache["path"]));
  EXPECT_EQ(t.cache_info()["stats"], cache["stats"]) << "the cache differs from one rebuilt from the repository";
  t.expect_intact();
}

// Each fault in a first create of a fresh repository whose cache this create makes; then a
// create that works.
inline void expect_first_create_faults_handled(CreateFaults& t, const std::vector<DiskFault>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(t.repo);
    std::filesystem::remove_all(t.path("base/.cache"));
    t.saved.clear();
    ASSERT_EQ(t.zelk({"rcreate", "-e", "none", "-r", t.repo}).exit_code, 0);
    std::filesystem::remove_all(t.path("base/.cache"));
    expect_fault_handled(t, c, "first");
    t.good_create("after");
    EXPECT_EQ(t.checked_archives(), t.saved_names());
  }
}

// One repository through a row of faults during later creates, each row starting from what
// the one before left (an archive committed while the cache was not is caught up by the next
// create, where that row's fault may strike); then expect_recovery.
inline void expect_later_create_faults_handled(CreateFaults& t, const std::vector<DiskFault>& cases) {
  t.good_create("a1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New content each time, so that every create has chunks to store.
    ++n;
    write_file(t.path("tree/new" + std::to_string(n)), random_bytes(50000, 100 + n));
    expect_fault_handled(t, c, "f" + std::to_string(n));
  }
  expect_recovery(t);
}

}  // namespace zelk::test
