// Damage to a repository's files, run with the real program: a lost or damaged last commit
// segment, unusable index, hints and integrity files, a full disk after the commit and while
// a repository is being created, and a tree deeper than any call stack. Each leaves clear
// errors, nothing lost, and a repository that `check --repair` brings back whole. Also the
// end of the segment numbers, which leaves a repository that can be read but not written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "cli/create_faults_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kYes{{"ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}};

// Every file below `root` with its content (directories as "<dir>"), lock files aside.
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (rel.rfind("lock", 0) == 0) continue;
    if (!e.is_regular_file()) {
      out[rel] = "<dir>";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    out[rel] = data.str();
  }
  return out;
}

struct StoreDamage : CreateFaults {
  void SetUp() override {
    CreateFaults::SetUp();
    good_create("a1");
    write_file(path("tree/more"), random_bytes(20000, 7));
    good_create("a2");
  }
  RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> e = {}) const {
    args.insert(args.begin() + 1, {"-r", repo});
    RunOptions o;
    o.env = std::move(e);
    return zelk(args, o);
  }
  // The path of the segment file with the highest number: the last commit.
  std::string last_segment() const {
    std::string best;
    uint64_t best_n = 0;
    for (const auto& seg : segments()) {
      uint64_t n = std::stoull(fs::path(seg).filename().string());
      if (best.empty() || n > best_n) best = repo + "/data/" + seg, best_n = n;
    }
    return best;
  }
  std::string state_file(const std::string& kind) const {
    for (const auto& e : fs::directory_iterator(repo)) {
      std::string name = e.path().filename().string();
      if (name.rfind(kind + ".", 0) == 0) return e.path().string();
    }
    ADD_FAILURE() << "no " << kind << " file";
    return {};
  }
};

TEST_F(StoreDamage, LostLastCommitNeedsACheckAndTheRepairKeepsTheNewestArchive) {
  const std::string last = last_segment();
  const std::string commit = read_tree(fs::path(last).parent_path().string())[fs::path(last).filename().string()];
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"removed", [&] { fs::remove(last); }},
      {"damaged", [&] { write_file(last, commit.substr(0, commit.size() - 3) + "xyz"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const auto before = listing(repo);
    for (const auto& args : std::vector<std::vector<std::string>>{{"rlist"}, {"list", "a2"}, {"create", "a3", "tree"}}) {
      RunResult r = run(args);
      EXPECT_EQ(r.exit_code, 2) << args[0] << ": " << r.err;
      EXPECT_TRUE(has(r.err, "Inconsistency detected. Please run \"zelk check")) << r.err;
    }
    EXPECT_TRUE(listing(repo) == before) << "a command changed the repository";
    RunResult check = run({"check", "--repository-only"});
    EXPECT_EQ(check.exit_code, 1) << check.err;
    EXPECT_TRUE(has(check.err, "is newer than the last committed segment")) << check.err;
    write_file(last, commit);
  }
  fs::remove(last);
  RunResult repaired = run({"check", "--repair"}, kYes);
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_TRUE(has(repaired.err, "Adding commit tag to segment")) << repaired.err;
  expect_intact();
}

TEST_F(StoreDamage, UnusableIndexHintsAndIntegrityFiles) {
  // A pristine copy of the repository and the cache to start each case from.
  const std::string cache = path("base/.cache");
  fs::copy(repo, path("repo.orig"), fs::copy_options::recursive);
  fs::copy(cache, path("cache.orig"), fs::copy_options::recursive);
  enum Outcome { kPlainError, kRebuilt };
  struct Case {
    std::string kind, damage;
    Outcome others;       // what other commands make of it
    bool check_reports;   // check without repair finds it
  };
  const std::vector<Case> cases = {
      {"integrity", "empty", kPlainError, true},  {"integrity", "garbage", kPlainError, true},
      {"integrity", "directory", kPlainError, true}, {"index", "garbage", kRebuilt, true},
      {"index", "directory", kPlainError, true},  {"hints", "empty", kRebuilt, true},
      {"hints", "garbage", kRebuilt, true},       {"hints", "directory", kPlainError, true},
      // An empty index reads as none, as after a crash before it was written.
      {"index", "empty", kRebuilt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.damage);
    fs::remove_all(repo);
    fs::remove_all(cache);
    fs::copy(path("repo.orig"), repo, fs::copy_options::recursive);
    fs::copy(path("cache.orig"), cache, fs::copy_options::recursive);
    const std::string file = state_file(c.kind);
    fs::remove(file);
    if (c.damage == "directory")
      fs::create_directory(file);
    else
      write_file(file, c.damage == "garbage" ? random_bytes(300, 3) : "");

    RunResult check = run({"check", "--repository-only"});
    EXPECT_EQ(check.exit_code, c.check_reports ? 1 : 0) << check.err;
    EXPECT_FALSE(has(check.err, "Traceback")) << check.err;
    if (c.others == kPlainError) {
      // Hints are read by writing commands only.
      std::vector<std::vector<std::string>> commands{{"create", "a3", "tree"}};
      if (c.kind != "hints") commands.push_back({"rlist"});
      for (const auto& args : commands) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(has(r.err, "The repository file " + file + " is unusable")) << r.err;
        EXPECT_TRUE(has(r.err, "zelk check --repair")) << r.err;
        EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
      }
    } else {
      RunResult r = run({"rlist"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    RunResult repaired = run({"check", "--repair"}, kYes);
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_FALSE(fs::is_directory(file));
    expect_intact();
  }
}

// The commit entry is durable when the disk fills: the archive is there, the command warns
// (exit 1) and says what the next run rebuilds, which then happens.
TEST_F(StoreDamage, FullDiskAfterTheCommitIsAWarning) {
  struct Case {
    const char* what;
    std::string faults;
    const char* said;
  } cases[] = {
      {"store index", "fail:write:repo/index.:ENOSPC:1:-1", "rebuilds the index from the segments"},
      {"cache commit", "fail:write:@files-:ENOSPC:1:-1", "resynchronises the cache with the repository"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "w" + std::to_string(++n);
    write_file(path("tree/new" + name), random_bytes(30000, 50 + n));
    RunResult r = faulty(with_cache(c.faults, cache_part()), create({name, "tree"}));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "Archive " + name + " is saved, but")) << r.err;
    EXPECT_TRUE(has(r.err, c.said)) << r.err;
    EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
    saved[name] = read_tree(path("tree"));
    EXPECT_EQ(run({"rlist", "--short"}).exit_code, 0);
    EXPECT_TRUE(extracted(name) == saved[name]);
  }
  expect_recovery(*this);
}

// A full disk at any call of rcreate that can meet one leaves no repository behind.
TEST_F(StoreDamage, FullDiskDuringRcreateLeavesNothing) {
  const std::string fresh = path("fresh");
  for (const char* op : {"open", "write", "fsync", "fdatasync", "rename", "mkdir", "link", "symlink"}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(nth));
      RunResult r = faulty(std::string("fail:") + op + ":fresh:ENOSPC:" + std::to_string(nth) + ":1",
                           {"rcreate", "-e", "none", "-r", fresh});
      std::vector<int> calls = fault_calls();
      ASSERT_EQ(calls.size(), 1u);
      if (calls[0] < nth) {  // the run made fewer such calls: every one has failed once
        EXPECT_EQ(r.exit_code, 0) << r.err;
        fs::remove_all(fresh);
        break;
      }
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_FALSE(has(r.err, "Local Exception")) << r.err;
      EXPECT_FALSE(fs::exists(fresh)) << "left behind: " << r.err;
      fs::remove_all(fresh);
      ASSERT_LT(nth, 500) << "rcreate makes more calls than expected";
    }
  }
  RunResult again = zelk({"rcreate", "-e", "none", "-r", fresh});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

// Segment numbers end at 4294967294: the index keeps them in 32 bits, and 0xFFFFFFFF marks its
// deleted records. A repository whose last commit is at or just below there is read and checked
// like any other; a transaction that would need a segment beyond it is refused and leaves the
// repository as it was. A put in segment 4294967295 (which no transaction of ours writes) is
// refused as plainly.
TEST_F(StoreDamage, TheLastSegmentNumberEndsTheTransactionsButNotTheReading) {
  const uint64_t last = 4294967294u;
  auto segment_path = [&](uint64_t n) { return repo + "/data/" + std::to_string(n / 1000) + "/" + std::to_string(n); };
  auto drop_state_files = [&] {  // their entries name the old numbers: a replay rebuilds them
    for (const char* kind : {"index", "hints", "integrity"}) fs::remove(state_file(kind));
  };
  fs::copy(repo, path("repo.orig"), fs::copy_options::recursive);
  for (uint64_t top : {last - 1, last}) {
    SCOPED_TRACE("last commit in " + std::to_string(top));
    fs::remove_all(repo);
    fs::copy(path("repo.orig"), repo, fs::copy_options::recursive);
    std::vector<uint64_t> numbers;
    for (const auto& seg : segments()) numbers.push_back(std::stoull(fs::path(seg).filename().string()));
    std::sort(numbers.begin(), numbers.end());
    fs::create_directories(fs::path(segment_path(top)).parent_path());
    for (size_t i = 0; i < numbers.size(); ++i)
      fs::rename(repo + "/data/" + std::to_string(numbers[i] / 1000) + "/" + std::to_string(numbers[i]),
                 segment_path(top - (numbers.size() - 1 - i)));
    drop_state_files();

    RunResult rlist = run({"rlist", "--short"});
    EXPECT_EQ(rlist.exit_code, 0) << rlist.err;
    EXPECT_EQ(rlist.out, "a1\na2\n");
    EXPECT_TRUE(fs::exists(repo + "/index." + std::to_string(top)));
    expect_intact();
    const auto before = listing(repo);
    for (const auto& args : std::vector<std::vector<std::string>>{{"create", "a3", "tree"}, {"delete", "-a", "a1"}}) {
      RunResult r = run(args);
      EXPECT_EQ(r.exit_code, 2) << args[0] << ": " << r.err;
      EXPECT_TRUE(has(r.err, "Repository " + repo + " has used up its segment numbers: segment 4294967295")) << r.err;
      EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
      EXPECT_TRUE(listing(repo) == before) << args[0] << " changed the repository";
    }
    expect_intact();
  }

  // The segment of the manifest's put, committed as segment 4294967295.
  const std::string manifest_segment = read_file(segment_path(last - 1));
  fs::remove(segment_path(last - 1));
  fs::remove(segment_path(last));
  write_file(segment_path(last + 1), manifest_segment + std::string("\x40\xf4\x3c\x25\x09\x00\x00\x00\x02", 9));
  drop_state_files();
  for (const auto& args : std::vector<std::vector<std::string>>{{"rlist"}, {"check", "--repository-only"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0] << ": " << r.err;
    EXPECT_TRUE(has(r.err, "has used up its segment numbers: segment 4294967295")) << r.err;
    EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
  }
}

// A tree 10,000 directories deep (made relative to the last directory, as no path could
// name it) is walked without a crash, also in a dry run.
TEST_F(StoreDamage, DeepTreeIsWalkedWithoutACrash) {
  const int depth = 10000;
  fs::create_directories(path("deep"));
  std::vector<int> fds{::open(path("deep").c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), "d", 0700), 0);
    int fd = ::openat(fds.back(), "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ::close(fds.back());
    fds.back() = fd;
  }
  ::close(fds.back());
  for (const auto& args : std::vector<std::vector<std::string>>{{"--dry-run", "deep1", "deep"}, {"deep2", "deep"}}) {
    RunOptions o;
    o.timeout_seconds = 600;  // its 100 MB of item metadata take a while on a busy machine
    RunResult r = zelk(create(args), o);
    EXPECT_FALSE(r.signaled) << r.err.substr(0, 2000);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << ": " << r.err.substr(0, 2000);
  }
  // Remove the tree bottom-up by descriptors: its paths are too long for path calls.
  std::vector<int> stack{::open(path("deep").c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < depth; ++i) stack.push_back(::openat(stack.back(), "d", O_RDONLY | O_DIRECTORY));
  for (int i = depth; i > 0; --i) {
    ::close(stack[i]);
    ::unlinkat(stack[i - 1], "d", AT_REMOVEDIR);
  }
  ::close(stack[0]);
}

}  // namespace
}  // namespace zelk::test
