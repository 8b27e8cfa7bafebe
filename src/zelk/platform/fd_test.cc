/*
 * Checks FileDescriptor against real descriptors on /dev/null: moving passes ownership on, the
 * last owner closes, release() leaves the file open, and a failing close() throws once and leaves
 * the object empty.
 */
#include "zelk/platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "zelk/helpers/errors.h"

namespace zelk::platform {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, OwnsMovesReleasesAndReportsAFailedClose) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor a(raw, "/dev/null");
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    FileDescriptor c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "the last owner closes on leaving its scope";

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FileDescriptor d(kept);
  EXPECT_EQ(d.release(), kept);
  EXPECT_FALSE(d);
  EXPECT_TRUE(is_open(kept));

  // A close that fails names the file; the descriptor is given up all the same.
  FileDescriptor e(kept, "some/file");
  ::close(kept);
  // The number was closed behind the object's back, so the close inside gets EBADF.
  try {
    e.close();
    FAIL() << "closing a closed descriptor must fail";
  } catch (const OSError& err) {
    EXPECT_EQ(err.error_number(), EBADF);
    EXPECT_EQ(err.filename().value_or(""), "some/file");
  }
  EXPECT_FALSE(e);
  EXPECT_NO_THROW(e.close());  // nothing left to close
}

}  // namespace
}  // namespace zelk::platform
