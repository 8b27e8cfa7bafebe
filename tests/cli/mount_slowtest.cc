// A mounted archive of 100,000 files: find lists exactly the paths that list gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/mount_fixture.h"

namespace zelk::test {
namespace {

// Archives a generated tree, mounts it in the foreground through the fixture and compares two
// byte-sorted listings, then unmounts so the child can exit with 0.
class MountMany : public MountFixture {};

TEST_F(MountMany, FindOverAHundredThousandFilesListsThePathsOfList) {
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  RunResult made = sh(
      "set -e; mkdir tree; cd tree; for d in $(seq 0 99); do mkdir d$d; (cd d$d && seq -f 'file%g' 0 999 | xargs touch);"
      " done; echo x > d0/file0");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult c = zelk({"create", "many", "tree"}, 1200);
  ASSERT_EQ(c.exit_code, 0) << c.err;

  ZELK_START_MOUNT({});
  // %P drops the leading "./" and -mindepth 1 the archive's root, so the lines take the form list
  // prints.
  RunResult found = sh("cd " + mnt + "/many && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort", 1200);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  RunResult listed = sh("ZELK_REPO=" + repo + " " + zelk_bin() + " list --short many | LC_ALL=C sort", 1200);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // 100 directories of 1000 files, the directories themselves and "tree" make 100101 lines; equal
  // but truncated listings would fail here.
  EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 100000 + 100 + 1);
  // EXPECT_EQ would print both huge listings on failure.
  EXPECT_TRUE(found.out == listed.out) << "find and list differ";
  EXPECT_EQ(sh("cat " + mnt + "/many/tree/d0/file0").out, "x\n");
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_EQ(wait_foreground(), 0) << log();
}

}  // namespace
}  // namespace zelk::test
