/*
 * Exercises the attribute, ACL and inode flag functions against real files in a fresh temporary
 * directory. Errors that a real file system rarely gives are injected with fault plans at the
 * system call layer, and warnings are collected in g_logged through the test sink. SetUp and
 * TearDown reset this shared state along with the read buffer, because all of it outlives a single
 * test.
 */
#include "zelk/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "zelk/helpers/errors.h"
#include "zelk/logger.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

// Warnings are seen through the xattr module's test sink; the log itself goes to stderr.
const bool logging_ready = [] {
  // Runs as the initialiser of a namespace-scope constant, so logging is set up before main starts
  // the tests.
  setup_logging(LoggingOptions{});
  return true;
}();

std::vector<std::string> g_logged;

using platform::listxattr;

class XattrTest : public ::testing::Test {
 protected:
  // The sink and the buffer are reset before the probe, so a skipped test leaves nothing behind
  // that TearDown does not handle.
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-xattr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/f\xff\xfe";  // not UTF-8: must pass through unchanged
    std::ofstream(file) << "x";
    g_logged.clear();
    xattr::set_warning_sink_for_tests([](const std::string& m) { g_logged.push_back(m); });
    // The buffer size is process-wide and grows on demand: one test leaves it at 2048, another at
    // the limit. Without the reset, results would depend on test order.
    platform::reset_xattr_buffer();
    // The probe calls the system directly, so a fault in the platform wrappers cannot pass for a
    // file system without user attributes.
    if (::lsetxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    ::lremovexattr(file.c_str(), "user.probe");
  }
  void TearDown() override {
    // Googletest also runs TearDown after a skip or a fatal failure, so the faults and the sink
    // are removed on those ways out too.
    os::install_fault_plan(nullptr);
    xattr::set_warning_sink_for_tests(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir, file;
};

xattr::XattrMap sample() {
  // The set covers an empty value, a name that is not UTF-8 and a value with a NUL inside. The
  // explicit length 7 keeps the bytes after the NUL, which a plain C string would drop.
  return {{Bytes("user.a"), Bytes("1")}, {Bytes("user.empty"), Bytes("")},
          {Bytes("user.\xff"), Bytes(std::string("bin\0ary", 7))}};
}

TEST_F(XattrTest, RoundTripByPathAndDescriptor) {
  EXPECT_FALSE(xattr::set_all(file, sample()));
  auto got = xattr::get_all(file);
  // The listing order belongs to the file system, so both sides are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  auto want = sample();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  int fd = ::open(file.c_str(), O_RDONLY);
  auto byfd = xattr::get_all(fd);
  std::sort(byfd.begin(), byfd.end());
  EXPECT_EQ(byfd, want);
  // A read-only descriptor is enough here, since Linux checks permission on the inode and not the
  // descriptor's open mode.
  EXPECT_FALSE(xattr::set_all(fd, {{Bytes("user.b"), Bytes("2")}}));
  EXPECT_EQ(platform::getxattr(fd, Bytes("user.b")), Bytes("2"));
  ::close(fd);
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(XattrTest, SymlinksNotFollowedUnlessAsked) {
  std::string link = dir + "/l";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  platform::setxattr(file, Bytes("user.t"), Bytes("v"));
  EXPECT_TRUE(xattr::get_all(link).empty());  // user.* cannot be on links: nothing listed
  // The single entry is user.t, read through the link from its target.
  EXPECT_EQ(xattr::get_all(link, true).size(), 1u);
}

TEST_F(XattrTest, ValueExactlyBufferSizeIsReadAgainWithDoubledBuffer) {
  // ext4 cannot hold a 4 KiB value in a 4 KiB block, so shrink the buffer for the test.
  platform::reset_xattr_buffer(1024);
  // A value of 1024 bytes fills the 1024-byte buffer completely, which looks the same as a cut-off
  // one. The reader therefore doubles to 2048 and asks again, giving two calls.
  std::string big(1024, 'v');
  platform::setxattr(file, Bytes("user.big"), Bytes(big));
  // This plan holds no faults; it is installed only to count the calls.
  auto plan = std::make_shared<os::FaultPlan>();
  os::ScopedFaultPlan scope(plan);
  EXPECT_EQ(platform::getxattr(file, Bytes("user.big")).data, big);
  EXPECT_EQ(plan->calls(os::Op::Getxattr), 2);
  EXPECT_EQ(platform::xattr_buffer_size(), 2048u);
}

TEST_F(XattrTest, BufferStopsAtItsLimit) {
  auto plan = std::make_shared<os::FaultPlan>();
  // Getxattr keeps answering ERANGE, so the buffer keeps doubling until the next step, 2 *
  // 16777216 = 33554432, would pass the limit.
  plan->fail(os::Op::Getxattr, "", ERANGE, 1, -1);
  os::ScopedFaultPlan scope(plan);
  try {
    platform::getxattr(file, Bytes("user.x"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Requested buffer size 33554432 is above the limit of 16777216.");
    // Being an OSError matters: the per-attribute handler in get_all catches only that type.
    EXPECT_NE(dynamic_cast<const OSError*>(&e), nullptr);
  }
  EXPECT_EQ(platform::xattr_buffer_size(), platform::XATTR_BUFFER_LIMIT);
}

TEST_F(XattrTest, ErrorsNameTheFile) {
  try {
    platform::getxattr(file, Bytes("user.missing"));
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENODATA);
    // The file name comes back with its raw non-UTF-8 bytes, so it can still be compared with the
    // path.
    EXPECT_EQ(e.filename(), file);
  }
  int fd = ::open(file.c_str(), O_RDONLY);
  try {
    platform::getxattr(fd, Bytes("user.missing"));
    FAIL();
  } catch (const OSError& e) {
    // A call by descriptor knows no path, so the message identifies the file by descriptor number.
    EXPECT_NE(e.get_message().find("<FD " + std::to_string(fd) + ">"), std::string::npos);
  }
  ::close(fd);
}

TEST_F(XattrTest, GetAllSkipsWhatCannotBeRead) {
  xattr::set_all(file, {{Bytes("user.a"), Bytes("1")}, {Bytes("user.gone"), Bytes("2")},
                        {Bytes("user.bad"), Bytes("3")}});
  {
    // Unsupported file system: empty, silently.
    for (int err : {ENOTSUP, EPERM}) {
      auto plan = std::make_shared<os::FaultPlan>();
      // The fault hits the listing itself, so get_all returns before it reads a value.
      plan->fail(os::Op::Listxattr, "", err);
      os::ScopedFaultPlan scope(plan);
      EXPECT_TRUE(xattr::get_all(file).empty());
    }
    EXPECT_TRUE(g_logged.empty());
  }
  {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail(os::Op::Listxattr, "", EIO);
    os::ScopedFaultPlan scope(plan);
    // EIO is not one of the two tolerated codes, so the listing error reaches the caller.
    EXPECT_THROW(xattr::get_all(file), OSError);
  }
  {
    // One attribute vanished (silent), one cannot be read (one warning).
    auto plan = std::make_shared<os::FaultPlan>();
    // The fault texts pick out attributes by name, leaving user.a readable. ENODATA stands for an
    // attribute removed after the listing.
    plan->fail(os::Op::Getxattr, ":user.gone", ENODATA).fail(os::Op::Getxattr, ":user.bad", EIO);
    os::ScopedFaultPlan scope(plan);
    auto got = xattr::get_all(file);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, Bytes("user.a"));
  }
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0], "when getting extended attribute user.bad: [Errno 5] Input/output error: '" +
                             dir + "/f\\udcff\\udcfe'");
}

TEST_F(XattrTest, SetAllWarnsAndContinues) {
  auto plan = std::make_shared<os::FaultPlan>();
  // The text ":user.full" also hits "user.full\xff" below, so a fault text need not be the
  // complete name.
  plan->fail(os::Op::Setxattr, ":user.big", E2BIG).fail(os::Op::Setxattr, ":user.full", ENOSPC);
  os::ScopedFaultPlan scope(plan);
  EXPECT_TRUE(xattr::set_all(file, {{Bytes("user.big"), Bytes("12345")},
                                    {Bytes("user.full\xff"), Bytes("123")},
                                    {Bytes("user.ok"), Bytes("v")}}));
  // The third attribute was set after two failures, which shows that the loop went on.
  EXPECT_EQ(platform::getxattr(file, Bytes("user.ok")), Bytes("v"));
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_TRUE(g_logged[0].starts_with(
      "when setting extended attribute user.big: too big for this filesystem ([Errno 7] "))
      << g_logged[0];
  // \xef\xbf\xbd is U+FFFD in UTF-8, put in place of the byte \xff; the length 3 is that of the
  // value "123".
  EXPECT_TRUE(g_logged[1].starts_with("when setting extended attribute user.full\xef\xbf\xbd: "
                                      "fs full or xattr too big? [xattr len = 3] ([Errno 28] "))
      << g_logged[1];
}

TEST_F(XattrTest, RealValueTooLargeForExt4) {
  // ext4 keeps a value in one block: a 64 KiB value is refused by the file system itself.
  EXPECT_TRUE(xattr::set_all(file, {{Bytes("user.huge"), Bytes(std::string(65536, 'h'))},
                                    {Bytes("user.after"), Bytes("ok")}}));
  EXPECT_EQ(platform::getxattr(file, Bytes("user.after")), Bytes("ok"));
  // Just the one warning for user.huge; the attribute after it was set without any.
  EXPECT_EQ(g_logged.size(), 1u);
}

TEST(XattrSplit, Forms) {
  using V = std::vector<Bytes>;
  // Names end in NUL, so the length 5 has to be given for the text to reach past the first one.
  EXPECT_EQ(platform::split_string0(std::string("a\0bc\0", 5)), (V{Bytes("a"), Bytes("bc")}));
  EXPECT_EQ(platform::split_string0(""), V{});
  // Each entry starts with a length byte: 1 and "a", then 2 and "bc". The literals are split
  // because "\x02bc" would read b and c as further hex digits.
  EXPECT_EQ(platform::split_lstring(std::string("\x01" "a\x02" "bc", 5)), (V{Bytes("a"), Bytes("bc")}));
  // The length byte claims 5 but two bytes remain, so the entry is cut to "ab".
  EXPECT_EQ(platform::split_lstring(std::string("\x05" "ab", 3)), (V{Bytes("ab")}));  // truncated: kept in bounds
}

// Adds nothing to the fixture; the separate name only groups the ACL and flag tests.
class AclTest : public XattrTest {};

TEST_F(AclTest, RoundTripLongTextWithNumericIds) {
  struct ::stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  platform::AclMap in;
  // Each named entry has four fields: name, permissions and a trailing numeric id. Here the name
  // field already holds the id.
  in["acl_access"] = Bytes("user::rw-\nuser:0:r--:0\nuser:4242:rw-:4242\ngroup::r--\nmask::rw-\nother::---");
  platform::acl_set(file, in, false);
  platform::AclMap out;
  // With false the name field is resolved, so id 0 becomes root, while 4242 stays a number for
  // want of an account. The read with true below keeps both as numbers.
  platform::acl_get(file, out, st, false);
  ASSERT_TRUE(out.count("acl_access"));
  EXPECT_EQ(out["acl_access"].data,
            "user::rw-\nuser:root:r--:0\nuser:4242:rw-:4242\ngroup::r--\nmask::rw-\nother::---");
  platform::AclMap numeric;
  platform::acl_get(file, numeric, st, true);
  EXPECT_EQ(numeric["acl_access"].data, "user::rw-\nuser:0:r--:0\nuser:4242:rw-:4242\ngroup::r--\nmask::rw-\nother::---");
  EXPECT_FALSE(out.count("acl_default"));
  // Restoring by name maps names to local ids; the stored id is the fallback.
  platform::AclMap named;
  named["acl_access"] = Bytes("user::rw-\nuser:no-such-user-zelk:r-x:777\ngroup::r--\nmask::r-x\nother::---");
  platform::acl_set(file, named, false);
  platform::AclMap back;
  platform::acl_get(file, back, st, true);
  EXPECT_EQ(back["acl_access"].data, "user::rw-\nuser:777:r-x:777\ngroup::r--\nmask::r-x\nother::---");
  // Names no account can have are not looked up either: the stored ids stand.
  platform::AclMap huge;
  // Each name is 5 MiB long (5 << 20 bytes). The ids 778 and 779 differ so that a mix-up of user
  // and group would show.
  huge["acl_access"] = Bytes("user::rw-\nuser:" + std::string(5 << 20, 'u') + ":r-x:778\ngroup::r--\ngroup:" +
                             std::string(5 << 20, 'g') + ":r--:779\nmask::r-x\nother::---");
  platform::acl_set(file, huge, false);
  platform::AclMap huge_back;
  platform::acl_get(file, huge_back, st, true);
  EXPECT_EQ(huge_back["acl_access"].data,
            "user::rw-\nuser:778:r-x:778\ngroup::r--\ngroup:779:r--:779\nmask::r-x\nother::---");
}

TEST_F(AclTest, DefaultAclOfDirectoryAndTrivialAcl) {
  std::string sub = dir + "/d";
  ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
  struct ::stat st;
  ASSERT_EQ(::lstat(sub.c_str(), &st), 0);
  platform::AclMap none;
  platform::acl_get(sub, none, st, true);
  EXPECT_TRUE(none.empty());  // an ACL equal to the mode bits is not stored
  platform::AclMap in;
  // group:0 stands before the owning group on purpose: the text read back has group:: first, so
  // the entries come out in their canonical order and not as given.
  in["acl_default"] = Bytes("user::rwx\ngroup:0:r-x:0\ngroup::r-x\nmask::r-x\nother::---");
  platform::acl_set(sub, in, true);
  platform::AclMap out;
  int fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
  platform::acl_get(sub, out, st, true, fd);
  ::close(fd);
  EXPECT_EQ(out["acl_default"].data, "user::rwx\ngroup::r-x\ngroup:0:r-x:0\nmask::r-x\nother::---");
}

TEST_F(AclTest, SymlinkGetsNoAcl) {
  std::string link = dir + "/l";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  platform::AclMap in;
  // The ACL grants more than the file's mode bits, so it would show up as a stored ACL if it
  // reached the target.
  in["acl_access"] = Bytes("user::rwx\nuser:0:rwx:0\ngroup::---\nmask::rwx\nother::---");
  platform::acl_set(link, in, true);
  struct ::stat st;
  ::lstat(file.c_str(), &st);
  platform::AclMap target;
  platform::acl_get(file, target, st, true);
  EXPECT_TRUE(target.empty());  // the link's target was not touched
}

// The values are compared with literals because the round trip below uses the same constants on
// both sides and would still pass if one were renumbered.
TEST(FlagBits, FixedValues) {
  EXPECT_EQ(platform::UF_NODUMP, 0x1u);
  EXPECT_EQ(platform::UF_IMMUTABLE, 0x2u);
  EXPECT_EQ(platform::UF_APPEND, 0x4u);
  EXPECT_EQ(platform::UF_COMPRESSED, 0x20u);
  EXPECT_EQ(platform::SF_IMMUTABLE, 0x20000u);
  EXPECT_EQ(platform::SF_APPEND, 0x40000u);
}

TEST_F(AclTest, InodeFlagsThroughTheTable) {
  struct ::stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(platform::get_flags(file, st) & platform::UF_NODUMP, 0u);
  platform::set_flags(file, platform::UF_NODUMP);
  // Compared for equality, not by mask, so a stray extra flag fails the test too.
  EXPECT_EQ(platform::get_flags(file, st), platform::UF_NODUMP);
  platform::set_flags(file, 0);
  EXPECT_EQ(platform::get_flags(file, st), 0u);
  // Links and special files have no flags.
  std::string link = dir + "/l";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct ::stat lst;
  ::lstat(link.c_str(), &lst);
  EXPECT_EQ(platform::get_flags(link, lst), 0u);
  EXPECT_NO_THROW(platform::set_flags(link, platform::UF_NODUMP));
  // Read from the target again: setting a flag through the link must not reach the file behind it.
  EXPECT_EQ(platform::get_flags(file, st), 0u);
}

}  // namespace
}  // namespace zelk
