// The extract command under faults of the destination's file system, run as a real process:
// a full disk or an I/O error while a file's data is written and while its attributes are
// set. One thread and several workers must report the same warning and exit code, extract
// every other file whole, and never leave a damaged file unreported.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "cli/create_faults_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Unique names, so that a rule's path part strikes one file whichever thread gets to it.
constexpr const char* kData = "data-target.bin";    // many chunks, no extended attributes
constexpr const char* kXattr = "xattr-target.txt";  // carries one

struct ExtractFaults : ::testing::Test {
  CliEnv env;
  std::string repo;
  Tree tree;
  bool with_xattr = false;

  void SetUp() override {
    repo = path("repo");
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    write_file(path("tree/a.txt"), "alpha\n");
    write_file(path(std::string("tree/") + kData), random_bytes(40 * 65536 + 123, 1));
    write_file(path("tree/sub/other.bin"), random_bytes(20 * 65536, 2));
    write_file(path(std::string("tree/sub/") + kXattr), "with a note\n");
    for (int i = 0; i < 40; ++i) write_file(path("tree/many/f" + std::to_string(i)), "small " + std::to_string(i));
    const std::string xfile = path(std::string("tree/sub/") + kXattr);
    with_xattr = ::setxattr(xfile.c_str(), "user.note", "hello", 5, 0) == 0;
    tree = read_tree(path("tree"));
    // Fixed-size chunks: the data file is written in many calls, one per chunk.
    RunResult r = zelk({"create", "-r", repo, "--chunker-params", "fixed,65536", "a1", "tree"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    return env.run(zelk_bin(), args, o);
  }
  // Extracts a1 into a fresh "dest" with `faults` (see tests/progs/faultzelk.cc) and `workers`.
  RunResult faulty_extract(const std::string& faults, int workers) const {
    const std::string dest = path("dest");
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::remove(path("fault.log"));
    RunOptions o;
    o.cwd = dest;
    o.env = {{"ZELK_TESTPROG_FAULTS", faults},
             {"ZELK_TESTPROG_FAULT_LOG", path("fault.log")},
             {"ZELK_WORKERS", std::to_string(workers)}};
    return env.run(testprog("faultzelk"), {"extract", "-r", repo, "a1"}, o);
  }
};

struct Case {
  const char* what;
  std::string faults;
  int exit_code;
  std::string message;  // in the warning; empty: none expected
  std::string victim;   // the file the rule strikes (relative to tree/)
  // An extended attribute that cannot be set: its warning names the attribute and the
  // descriptor, not the file, whose contents are whole.
  bool xattr = false;
};

// Descriptor numbers differ with the number of threads that hold files open.
std::string without_fd_numbers(std::string s) {
  for (size_t p = s.find("<FD "); p != std::string::npos; p = s.find("<FD ", p + 1)) {
    size_t end = s.find('>', p);
    if (end != std::string::npos) s.replace(p + 4, end - p - 4, "n");
  }
  return s;
}

TEST_F(ExtractFaults, DataAndAttributeFaultsAreReportedAlikeWithOneOrManyWorkers) {
  const std::string data = kData, xattr = std::string("sub/") + kXattr;
  const std::string data_dest = path("dest/tree/") + data;
  const std::vector<Case> cases = {
      {"full disk writing data", "fail:write:" + data + ":ENOSPC:3", 1,
       "tree/" + data + ": write: [Errno 28] No space left on device: '" + data_dest + "'", data},
      {"I/O error writing data, every call", "fail:write:" + data + ":EIO:5:-1", 1,
       "tree/" + data + ": write: [Errno 5] Input/output error: '" + data_dest + "'", data},
      {"full disk setting the mode", "fail:chmod:" + data + ":ENOSPC", 1,
       "tree/" + data + ": attrs: [Errno 28] No space left on device: '" + data_dest + "'", data},
      {"I/O error setting the mode", "fail:chmod:" + data + ":EIO", 1,
       "tree/" + data + ": attrs: [Errno 5] Input/output error: '" + data_dest + "'", data},
      {"full disk opening the file", "fail:open:" + data + ":ENOSPC", 1,
       "tree/" + data + ": open: [Errno 28] No space left on device: '" + data_dest + "'", data},
      {"full disk closing the file", "fail:close:" + data + ":ENOSPC", 1,
       "tree/" + data + ": truncate_and_attrs: [Errno 28] No space left on device: '" + data_dest + "'", data},
      // Times that cannot be set never fail an item: the data are whole.
      {"I/O error setting times", "fail:utime:" + data + ":EIO:1:-1", 0, "", data},
      {"full disk setting times", "fail:utime:" + data + ":ENOSPC:1:-1", 0, "", data},
      {"full disk setting an extended attribute", "fail:setxattr:" + std::string(kXattr) + ":ENOSPC", 1,
       "when setting extended attribute user.note: fs full or xattr too big? [xattr len = 5] ([Errno 28] No space "
       "left on device: <FD ",
       xattr, true},
      {"I/O error setting an extended attribute", "fail:setxattr:" + std::string(kXattr) + ":EIO", 1,
       "when setting extended attribute user.note: [Errno 5] Input/output error: <FD ", xattr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.xattr && !with_xattr) continue;  // no user xattrs on this file system
    std::string first_err;
    for (int workers : {1, 4}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      RunResult r = faulty_extract(c.faults, workers);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      std::vector<int> calls = read_fault_counts(path("fault.log"));
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_GT(calls[0], 0) << "the rule never struck";
      if (c.message.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        if (!c.xattr) {
          EXPECT_TRUE(has(r.err, "tree/" + c.victim + ": ")) << "the warning names the item: " << r.err;
        }
      }
      EXPECT_FALSE(has(r.err, "Local Exception")) << r.err;
      if (workers == 1) {
        first_err = without_fd_numbers(r.err);
      } else {
        EXPECT_EQ(without_fd_numbers(r.err), first_err) << "one thread and several workers report differently";
      }
      // Every file not named in a warning is whole; the struck one is there unless reported.
      Tree got = read_tree(path("dest/tree"));
      for (const auto& [name, content] : tree) {
        if (has(r.err, "tree/" + name + ": ")) continue;
        auto it = got.find(name);
        EXPECT_TRUE(it != got.end() && it->second == content) << name << " reported intact but is not";
      }
      if (c.exit_code == 0) {
        EXPECT_EQ(got, tree);
      }
    }
  }
}

}  // namespace
}  // namespace zelk::test
