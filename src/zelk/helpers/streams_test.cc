#include "zelk/helpers/streams.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <ostream>

namespace zelk {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ErrorIgnoringTextIOWrapper, FlushesAtLineEndsAndKeepsBytes) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    ErrorIgnoringTextIOWrapper w(p[1]);
    std::ostream os(&w);
    os << "partial";
    os << " line\nbad \xff byte\n" << "tail";
    // Everything up to the last line end is written at once; the rest waits.
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "partial line\nbad \xff byte\n");
  }  // the destructor flushes the tail
  close(p[1]);
  EXPECT_EQ(drain(p[0]), "tail");
  close(p[0]);
}

TEST(ErrorIgnoringTextIOWrapper, BrokenPipeEndsTheStreamQuietly) {
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int fd = dup(p[1]);
  close(p[1]);
  close(p[0]);  // nobody reads any more
  ErrorIgnoringTextIOWrapper w(fd);
  EXPECT_EQ(w.write("first line\n"), 11u);
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(w.write("more\n"), 5u);
  EXPECT_EQ(w.read(10), "");
  std::ostream os(&w);
  os << "via ostream\n";
  os.flush();
  EXPECT_TRUE(os.good());
  // The descriptor number stays taken, so no later file can land on it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
}

TEST(ErrorIgnoringTextIOWrapper, ReadsUntilEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  close(p[1]);
  ErrorIgnoringTextIOWrapper r(p[0]);
  EXPECT_EQ(r.read(10), "abc");
  EXPECT_EQ(r.read(10), "");
  close(p[0]);
}

}  // namespace
}  // namespace zelk
