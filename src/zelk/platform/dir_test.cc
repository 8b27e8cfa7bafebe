/*
 * Checks directory listings against real directories and against injected faults. The fixture
 * gives each test an empty directory named after the process id, clearing what an earlier process
 * with that id may have left. Faults go in through an installed plan, which TearDown removes
 * before it deletes the directory.
 */
#include "zelk/platform/dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "zelk/helpers/errors.h"
#include "zelk/platform/os.h"

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;

struct DirListingTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zelk-dir-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    os::install_fault_plan(nullptr);
    fs::remove_all(dir);
  }
};

// More names than one read of the kernel's listing holds: every one comes exactly once,
// without "." and "..", with its type.
TEST_F(DirListingTest, ListsEveryEntryOnceAcrossReads) {
  std::set<std::string> want;
  // A record here takes about 72 bytes, so 1500 of them make some 108000 bytes and need at least
  // four reads of the 32 KiB buffer.
  for (int i = 0; i < 1500; ++i) {
    std::string name = "entry-" + std::string(40, 'x') + std::to_string(i);
    std::ofstream(dir + "/" + name) << i;
    want.insert(name);
  }
  fs::create_directory(dir + "/sub");
  want.insert("sub");
  DirListing d(dir);
  std::set<std::string> got;
  while (auto e = d.next()) {
    EXPECT_TRUE(got.insert(e->name).second) << e->name << " listed twice";
    // Needs a file system that reports entry types; with DT_UNKNOWN, "sub" would fail here.
    EXPECT_EQ(e->type == DT_DIR, e->name == "sub") << e->name;
    EXPECT_NE(e->inode, 0u);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(d.next().has_value()) << "the end stays the end";
}

TEST_F(DirListingTest, FailuresNameThePathOrSetErrno) {
  const std::string missing = dir + "/missing";
  try {
    DirListing d(missing);
    ADD_FAILURE() << "a missing directory opened";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    ASSERT_TRUE(e.filename().has_value());
    EXPECT_EQ(*e.filename(), missing);
  }
  // Cleared first, so that the ENOENT below must come from try_open.
  errno = 0;
  EXPECT_FALSE(DirListing::try_open(missing).has_value());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(DirListing::try_open(dir).has_value());
  EXPECT_EQ(DirListing(dir).names(), std::vector<std::string>{});

  // The seam's fault plan reaches the opening and the reading of a listing.
  std::ofstream(dir + "/one") << "1";
  auto plan = std::make_shared<os::FaultPlan>();
  // Opening and reading both count as Listdir calls: the first fails with EIO, the second passes,
  // and the third fails with ENOSPC.
  plan->fail(os::Op::Listdir, dir, EIO, 1, 1).fail(os::Op::Listdir, dir, ENOSPC, 3, 1);
  os::install_fault_plan(plan);
  errno = 0;
  EXPECT_FALSE(DirListing::try_open(dir).has_value());
  EXPECT_EQ(errno, EIO);
  DirListing d(dir);  // the second call opens
  try {
    d.next();  // the third reads
    ADD_FAILURE() << "the read fault did not strike";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
  }
}

}  // namespace
}  // namespace zelk::platform
