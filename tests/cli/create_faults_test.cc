// The create command under faults, run as a real process: a second Ctrl-C, files that vanish
// while the walk reaches them, and a full disk or an I/O error under the repository, its
// commit files and the local cache. After each fault the repository must check clean, keep
// every archive committed before with its exact content, and take the next create.
// create_faults_slowtest.cc runs more rows of the fault tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_helper.h"
#include "cli/create_faults_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// ---- Ctrl-C ----

TEST_F(CreateFaults, SecondCtrlCEndsTheCommandAtOnce) {
  RunOptions o;
  // The first Ctrl-C once the command runs; the second once the checkpoint it asked for is
  // written, so neither depends on how fast the machine is. The data never ends by itself.
  o.signals = {SIGINT, SIGINT};
  o.signal_after_each = {"ready\n", "checkpoint requested: finished checkpoint creation!"};
  o.timeout_seconds = 60;
  const std::string script =
      "head -c 300000 /dev/urandom; echo ready > /proc/$PPID/fd/1; while head -c 65536 /dev/urandom; do :; done";
  RunResult r = zelk(create({"--info", "--chunker-params", "fixed,65536", "--content-from-command", "k1", "--",
                             "sh", "-c", script}),
                     o);
  EXPECT_FALSE(r.timed_out) << "the command (or its data source) outlived the second Ctrl-C";
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_TRUE(has(r.err, "Keyboard interrupt")) << r.err;
  EXPECT_FALSE(has(r.err, "Got Ctrl-C / SIGINT.")) << "the body must not run to its end: " << r.err;
  EXPECT_EQ(lock_files(), std::vector<std::string>{}) << "locks left held";
  EXPECT_EQ(checked_archives(), std::set<std::string>{"k1.checkpoint"});
  // The repository and cache locks are free: a create that may not wait goes through.
  good_create("k2", {"--lock-wait", "0"});
  EXPECT_EQ(extracted("k2"), saved["k2"]);
}

// ---- files that vanish ----

// The walk reads a FIFO (--read-special) whose writer removes the next entry, in inode order,
// before it lets the read end: a file listed with its directory is gone when its turn comes.
TEST_F(CreateFaults, FileRemovedAfterItsDirectoryWasListed) {
  const std::string fifo = path("race/pipe"), victim = path("race/victim");
  fs::create_directories(path("race"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(victim, "soon gone");
  write_file(path("race/kept"), "kept");
  struct ::stat fst {}, vst {};
  ASSERT_EQ(::stat(fifo.c_str(), &fst), 0);
  ASSERT_EQ(::stat(victim.c_str(), &vst), 0);
  if (vst.st_ino < fst.st_ino) GTEST_SKIP() << "this file system numbers new inodes downwards";

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A non-blocking open for writing succeeds once the walk holds the FIFO open for reading.
    int fd = -1;
    while (fd < 0 && !done) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    fs::remove(victim);
    EXPECT_EQ(::write(fd, "fifo data", 9), 9);
    ::close(fd);
  });
  RunResult r = zelk(create({"--list", "--read-special", "r1", "race"}));
  done = true;
  writer.join();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "race/victim: stat: [Errno 2] No such file or directory")) << r.err;
  EXPECT_TRUE(has(r.err, "E race/victim\n")) << r.err;
  EXPECT_EQ(checked_archives(), std::set<std::string>{"r1"});
  EXPECT_EQ(extracted("r1", "race"), (Tree{{"pipe", "fifo data"}, {"kept", "kept"}}));
}

// The same races made exact with the fault seam, on a file inside a walked directory. It is
// the first entry of its directory: the walk reads that one itself, never a read-ahead worker
// (whose failed open would be done again by the walk, which then opens a file already back).
TEST_F(CreateFaults, FileVanishingBetweenWalkAndRead) {
  struct Case {
    const char* what;
    std::string faults;
    size_t retries;  // retry warnings logged
    bool stored;     // the file is in the archive in the end
  };
  const std::vector<Case> cases{
      {"gone before its stat", "fail:stat:victim:ENOENT:1:-1;fail:open:victim:ENOENT:1:-1", 0, false},
      {"gone between stat and open", "fail:open:victim:ENOENT:1:-1;fail:stat:victim:ENOENT:2:-1", 1, false},
      {"there by name but never opens", "fail:open:victim:ENOENT:1:-1", 9, false},
      {"back at the next try", "fail:open:victim:ENOENT:1:1", 1, true},
  };
  write_file(path("tree/alone/victim"), "victim data");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "v" + std::to_string(++n);
    RunResult r = faulty(c.faults, create({"--list", name, "tree"}));
    const std::string retry =
        "tree/alone/victim: open: [Errno 2] No such file or directory: 'tree/alone/victim', slept ";
    EXPECT_EQ(count(r.err, retry), c.retries) << r.err;
    if (c.retries == 9) {
      EXPECT_TRUE(has(r.err, ", slept 10.000s, next: retry: 9 of 9...")) << r.err;
    }
    // Retry warnings alone leave the exit code alone; the file given up is a warning.
    EXPECT_EQ(r.exit_code, c.stored ? 0 : 1) << r.err;
    EXPECT_EQ(has(r.err, "E tree/alone/victim\n"), !c.stored) << r.err;
    EXPECT_TRUE(has(r.err, "tree/sub/big\n")) << r.err;
    saved[name] = read_tree(path("tree"));
  }
  EXPECT_EQ(checked_archives(), saved_names());
  // The file read at its second try is whole.
  EXPECT_EQ(extracted("v4"), saved["v4"]);
}

// PATH arguments and listed paths that do not exist: warnings, and the archive of the rest.
TEST_F(CreateFaults, MissingPathsAreWarnings) {
  struct Case {
    std::string name;
    std::vector<std::string> options, paths;
    std::string stdin_data;
    bool status_line;  // an "E" line: listed paths have one, PATH arguments only the warning
  };
  const std::vector<Case> cases{
      {"argument", {}, {"tree", "missing"}, "", false},
      {"stdin-list", {"--paths-from-stdin"}, {}, "tree/a.txt\nmissing\ntree/sub/big\n", true},
      {"command-list", {"--paths-from-command"}, {"--", "printf", "tree/a.txt\\nmissing\\ntree/sub/big"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.stdin_data = c.stdin_data;
    std::vector<std::string> args{"--list"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.name);
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    RunResult r = zelk(create(args), o);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "missing: stat: [Errno 2] No such file or directory: 'missing'\n")) << r.err;
    EXPECT_EQ(has(r.err, "E missing\n"), c.status_line) << r.err;
    EXPECT_TRUE(has(r.err, " tree/a.txt\n") && has(r.err, " tree/sub/big\n")) << "the rest is stored: " << r.err;
    saved[c.name] = read_tree(path("tree"));
  }
  EXPECT_EQ(checked_archives(), saved_names());
}

// ---- a full disk and I/O errors ----

TEST_F(CreateFaults, FullDiskInAFirstCreate) {
  expect_first_create_faults_handled(
      *this, {
                 {"segment writes", "fail:write:repo/data/:ENOSPC:2:-1", 2, true, false},
                 // A half-made cache directory must not stay behind.
                 {"the new cache's files", "fail:write:@config:ENOSPC:1:-1", 2, false, false},
             });
}

TEST_F(CreateFaults, FullDiskAndIoErrorsInLaterCreates) {
  expect_later_create_faults_handled(
      *this, {
                 {"segment writes", "fail:write:repo/data/:ENOSPC:2:-1", 2, true, false},
                 // The repository commit stands; the cache is behind it until the next create.
                 {"files cache at commit", "fail:write:@files-:ENOSPC:1:-1", 1, false, true},
                 // The commit entry is durable, its index is not: the next open replays it.
                 {"hints at commit", "fail:write:repo/hints.:ENOSPC:1:-1", 1, false, true},
                 {"one segment write", "fail:write:repo/data/:EIO:2:1", 2, false, false},
             });
}

// Checkpoints committed during the create before the disk filled up stay, whole.
TEST_F(CreateFaults, CheckpointsBeforeAFullDiskStay) {
  RunResult r = faulty("fail:write:repo/data/:ENOSPC:8:-1",
                       create({"--checkpoint-volume", "1", "--chunker-params", "fixed,65536", "c1", "tree"}));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, kCleanup)) << r.err;
  EXPECT_EQ(checked_archives(), std::set<std::string>{"c1.checkpoint"});
  // It holds the files done whole and one part file with the start of the file being read.
  const Tree tree = read_tree(path("tree"));
  Tree part = extracted("c1.checkpoint");
  const std::string suffix = ".zelk_part";
  size_t parts = 0;
  for (const auto& [p, data] : part) {
    bool is_part = p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    auto whole = tree.find(is_part ? p.substr(0, p.size() - suffix.size()) : p);
    ASSERT_NE(whole, tree.end()) << p;
    if (is_part) {
      ++parts;
      EXPECT_TRUE(!data.empty() && whole->second.compare(0, data.size(), data) == 0) << p;
    } else {
      EXPECT_EQ(data, whole->second) << p;
    }
  }
  EXPECT_EQ(parts, 1u);
  good_create("c1");
  saved["c1.checkpoint"] = part;
  expect_intact();
}

// A real full disk: the repository on a small memory file system, which needs the right to mount.
TEST_F(CreateFaults, RealFullDisk) {
  const std::string mnt = path("small");
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  repo = mnt + "/repo";
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
  good_create("a1");
  write_file(path("tree/huge"), random_bytes(3000000, 9));
  std::set<std::string> before = segments();
  RunResult r = zelk(create({"a2", "tree"}));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, kCleanup)) << r.err;
  EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
  EXPECT_EQ(segments(), before);
  EXPECT_EQ(lock_files(), std::vector<std::string>{}) << "locks left held";
  EXPECT_EQ(checked_archives(), saved_names());
  // Space again: the same create without the file that did not fit.
  fs::remove(path("tree/huge"));
  good_create("a2");
  expect_intact();
}

}  // namespace
}  // namespace zelk::test
