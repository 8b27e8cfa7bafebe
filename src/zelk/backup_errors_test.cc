/*
 * Checks how OS errors are labelled and passed on, and that changed files are detected and
 * descriptors closed.
 */
#include "zelk/backup_errors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "log_capture.h"

namespace zelk {
namespace {

TEST(BackupIOTest, LabelsOSErrors) {
  try {
    backup_io("open").run([] { throw_os_error(13, std::string("x")); });
    FAIL();
  } catch (const BackupOSError& e) {
    EXPECT_EQ(e.get_message(), "open: [Errno 13] Permission denied: 'x'");
    EXPECT_EQ(e.errno_, 13);
    EXPECT_EQ(e.filename, std::optional<std::string>("x"));
  }
  try {
    // Calling backup_io() with no argument replaces the label "open" left by the first block,
    // since the instance lives as long as its thread.
    backup_io().run([] { throw_os_error(2); });
    FAIL();
  } catch (const BackupOSError& e) {
    EXPECT_EQ(e.get_message(), "[Errno 2] No such file or directory");
  }
  // An exception that is not an OSError leaves run() unconverted.
  EXPECT_THROW(backup_io("read").run([] { throw Error("other"); }), Error);
  int n = 0;
  auto it = backup_io_iter([&]() -> std::optional<int> {
    // The third call throws, so two items arrive before the failure, which then carries the label
    // "read".
    if (++n > 2) throw_os_error(5);
    return n;
  });
  EXPECT_EQ(it.next(), std::optional<int>(1));
  EXPECT_EQ(it.next(), std::optional<int>(2));
  try {
    it.next();
    FAIL();
  } catch (const BackupOSError& e) {
    EXPECT_EQ(e.op, "read");
  }
}

TEST(BackupIOTest, StatUpdateCheckAndOsOpen) {
  struct ::stat a {}, b{};
  a.st_mode = S_IFREG;
  b.st_mode = S_IFDIR;
  a.st_ino = b.st_ino = 5;
  try {
    stat_update_check(a, b);
    FAIL();
  } catch (const BackupError& e) {
    EXPECT_EQ(e.get_message(), "file type changed (race condition), skipping file");
  }
  b.st_mode = S_IFREG;
  b.st_ino = 6;
  EXPECT_THROW(stat_update_check(a, b), BackupError);
  b.st_ino = 5;
  // Comparing addresses proves that the second argument itself comes back and not a copy.
  EXPECT_EQ(&stat_update_check(a, b), &b);
  try {
    OsOpen o(O_RDONLY, std::string("/nonexistent/zelk-x"));
    FAIL();
  } catch (const BackupOSError& e) {
    EXPECT_EQ(e.op, "open");
  }
  int fd;
  {
    OsOpen o(O_RDONLY, std::string("/"));
    fd = o.fd();
    EXPECT_GE(fd, 0);
  }
  // F_GETFD fails on a closed descriptor, which shows that leaving the block released it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_TRUE(is_special(S_IFIFO));
  EXPECT_FALSE(is_special(S_IFREG));
}

}  // namespace
}  // namespace zelk
