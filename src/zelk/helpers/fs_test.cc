/*
 * Runs the directory, open, unlink, cache-tag and temporary-file helpers against a real scratch
 * directory, and the path-cleaning and hard-link helpers on plain values. The fixture gives each
 * of its tests a fresh directory and an environment without the variables that steer the directory
 * getters, so a test sets just what it wants to see. Errors the kernel will not give on demand
 * come from a fault plan, which names an operation, a piece of the path and an errno. The plan
 * works while its scope object lives, so its position relative to the set-up calls and the final
 * checks matters.
 */
#include "zelk/helpers/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "zelk/platform/os.h"

namespace zelk {
namespace {

// SetUp saves and unsets each of these and TearDown puts them back. A directory variable that a
// test sets but that is not listed here would leak into later tests of the same process.
const char* kDirVars[] = {"ZELK_BASE_DIR", "ZELK_CONFIG_DIR", "ZELK_CACHE_DIR", "ZELK_KEYS_DIR",
                          "ZELK_SECURITY_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME", "USER"};

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelk-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* v : kDirVars) {
      const char* old = std::getenv(v);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
      // keeps "was not set" apart from "was set to the empty string", and TearDown treats the two
      // differently.
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    // Comes first so that a plan installed without a scope object cannot outlive the test.
    os::install_fault_plan(nullptr);
    for (auto& [k, v] : saved) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    // rm cannot empty a directory that lacks write or search permission, so the owner's bits are
    // restored before the tree is removed.
    std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  void put(const std::string& name, const std::string& content) {
    // The temporary stream dies at the end of the statement, so the content is flushed and the
    // file closed before put returns. Binary mode keeps the bytes exact.
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  // Follows symbolic links, and gives false when the path does not exist.
  bool is_dir(const std::string& p) {
    struct ::stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// The getters create what they return: comparing the strings alone would also pass for plain path
// joining, so the directories and the tag file are looked up on disk as well.
TEST_F(FsTest, BaseDirLayout) {
  setenv("ZELK_BASE_DIR", (dir + "/b").c_str(), 1);
  EXPECT_EQ(get_base_dir(), dir + "/b");
  EXPECT_EQ(get_config_dir(), dir + "/b/.config");
  EXPECT_EQ(get_keys_dir(), dir + "/b/.config/keys");
  EXPECT_EQ(get_security_dir(), dir + "/b/.config/security");
  // 64 lowercase hex digits are the accepted form of an id; the next test covers what is refused.
  std::string id(64, 'a');
  EXPECT_EQ(get_security_dir(id), dir + "/b/.config/security/" + id);
  EXPECT_EQ(get_cache_dir(), dir + "/b/.cache");
  EXPECT_TRUE(is_dir(dir + "/b/.config/keys"));
  EXPECT_TRUE(is_dir(dir + "/b/.config/security/" + id));
  EXPECT_EQ(os::read_file(dir + "/b/.cache/CACHEDIR.TAG"),
            "Signature: 8a477f597d28d172789f06886806bc55\n"
            "# This file is a cache directory tag created by Zelk.\n"
            "# For information about cache directory tags, see:\n"
            "#       https://bford.info/cachedir/\n");
  EXPECT_TRUE(dir_is_cachedir(dir + "/b/.cache"));
}

TEST_F(FsTest, SecurityDirRefusesIdsThatAreNoIds) {
  setenv("ZELK_BASE_DIR", dir.c_str(), 1);
  // Each id breaks one rule: a path that climbs out, uppercase digits, the right length of 64 but
  // with a slash at the end, and one digit too many. An accepted id becomes a path component, so
  // none of these may get through.
  for (const std::string& bad : {std::string("../../etc"), std::string(64, 'A'), std::string(63, 'a') + "/",
                                std::string(65, 'a')})
    EXPECT_THROW(get_security_dir(bad), Error) << bad;
}

// Variables are added and none is removed, so each new expectation shows that the newest one beats
// those already set. The order, weakest first, is HOME, the XDG variables, ZELK_BASE_DIR, then the
// variable for the single directory.
TEST_F(FsTest, ExplicitAndXdgChoices) {
  setenv("HOME", (dir + "/home").c_str(), 1);
  EXPECT_EQ(get_config_dir(), dir + "/home/.config/zelk");
  EXPECT_EQ(get_cache_dir(), dir + "/home/.cache/zelk");
  setenv("XDG_CONFIG_HOME", (dir + "/xc").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/xk").c_str(), 1);
  EXPECT_EQ(get_config_dir(), dir + "/xc/zelk");
  EXPECT_EQ(get_cache_dir(), dir + "/xk/zelk");
  setenv("ZELK_BASE_DIR", (dir + "/b").c_str(), 1);
  // XDG_CONFIG_HOME is still set here and loses. The last component also changes from "zelk" to
  // ".config", because below a base directory the layout is fixed.
  EXPECT_EQ(get_config_dir(), dir + "/b/.config");
  setenv("ZELK_CONFIG_DIR", (dir + "/c").c_str(), 1);
  setenv("ZELK_CACHE_DIR", (dir + "/k").c_str(), 1);
  setenv("ZELK_KEYS_DIR", (dir + "/keys").c_str(), 1);
  setenv("ZELK_SECURITY_DIR", (dir + "/sec").c_str(), 1);
  EXPECT_EQ(get_config_dir(), dir + "/c");
  EXPECT_EQ(get_cache_dir(), dir + "/k");
  EXPECT_EQ(get_keys_dir(), dir + "/keys");
  EXPECT_EQ(get_security_dir(), dir + "/sec");
  EXPECT_TRUE(dir_is_cachedir(dir + "/k"));
}

// HOME gives way to the real user's home only where it belongs to another user and may not
// be written (mount(8) hands a user's helper HOME=/root); a HOME of another user that may be
// written, such as a shared /tmp or root's HOME under sudo, stays.
TEST_F(FsTest, HomeOfAnotherUserStaysWhereItMayBeWritten) {
  const std::string shared = dir + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so 0777 has to be set again explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  // Only root can give a directory away. For other users it stays their own, and the expected path
  // is the same in both cases.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
  }
  setenv("HOME", shared.c_str(), 1);
  EXPECT_EQ(get_config_dir(), shared + "/.config/zelk");
  const std::string own = dir + "/own";
  // The reverse case: mode 0500 has no write bit, but the directory belongs to the user running
  // the test, so HOME is kept.
  ASSERT_EQ(::mkdir(own.c_str(), 0500), 0);
  setenv("HOME", own.c_str(), 1);
  EXPECT_EQ(get_config_dir(), own + "/.config/zelk");
}

// Without an argument only ZELK_BASE_DIR counts. With true, the lookup goes on to HOME and then to
// the home directory of the user named in USER.
TEST_F(FsTest, LegacyBaseDirFallbacks) {
  EXPECT_EQ(get_base_dir(), std::nullopt);
  setenv("USER", "root", 1);
  EXPECT_EQ(get_base_dir(true), "/root");
  setenv("HOME", "/h", 1);
  EXPECT_EQ(get_base_dir(true), "/h");
  // An empty value counts as unset: the legacy lookup moves on to HOME, and the plain one returns
  // nullopt, not an empty path.
  setenv("ZELK_BASE_DIR", "", 1);
  EXPECT_EQ(get_base_dir(true), "/h");
  EXPECT_EQ(get_base_dir(), std::nullopt);
  setenv("ZELK_BASE_DIR", "/b", 1);
  EXPECT_EQ(get_base_dir(true), "/b");
}

TEST_F(FsTest, EnsureDir) {
  // The umask belongs to the whole process, so it is fixed for one call to make the modes
  // predictable and restored directly after.
  mode_t old = umask(022);
  ensure_dir(dir + "/a/b/c", 0700);
  umask(old);
  struct ::stat st;
  ASSERT_EQ(::stat((dir + "/a/b/c").c_str(), &st), 0);
  // The requested mode goes to the last directory only. Parents get the default, 0777 & ~022 =
  // 0755, as checked below for "a/b".
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ensure_dir(dir + "/a/b/c/");  // existing is fine
  put("file", "");
  // Something that exists but is not a directory must not pass as "already there".
  EXPECT_THROW(ensure_dir(dir + "/file"), Error);
  // Permission denied (root bypasses the bits, so the seam provides it).
  auto plan = std::make_shared<os::FaultPlan>();
  // The last two arguments are the first call to fail and how many fail from there on; -1 means
  // without end. When they are left out, a single call fails.
  plan->fail(os::Op::Mkdir, "/denied", EACCES, 1, -1);
  os::ScopedFaultPlan scope(plan);
  try {
    ensure_dir(dir + "/denied");
    FAIL();
  } catch (const Error& e) {
    // By default a refused mkdir is turned into an Error with a message ready for the user.
    EXPECT_EQ(e.get_message(), "Error: [Errno 13] Permission denied: '" + dir + "/denied'");
  }
  try {
    // With false as the third argument the OSError passes through unchanged, so a caller can still
    // look at the errno.
    ensure_dir(dir + "/denied", 0777, false);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EACCES);
  }
}

TEST_F(FsTest, CacheTagRecognition) {
  // The signature is compared as a prefix from byte 0: text after it is allowed, while one missing
  // digit, a leading space or a lowercase "s" makes the file an ordinary one.
  struct {
    std::string content;
    bool tagged;
  } cases[] = {{"Signature: 8a477f597d28d172789f06886806bc55", true},
               {"Signature: 8a477f597d28d172789f06886806bc55 and more", true},
               {"Signature: 8a477f597d28d172789f06886806bc5", false},
               {" Signature: 8a477f597d28d172789f06886806bc55", false},
               {"signature: 8a477f597d28d172789f06886806bc55", false}};
  for (const auto& c : cases) {
    put("CACHEDIR.TAG", c.content);
    EXPECT_EQ(dir_is_cachedir(dir), c.tagged) << c.content;
    EXPECT_EQ(dir_is_tagged(dir, true, {}).size(), c.tagged ? 1u : 0u);
    EXPECT_TRUE(dir_is_tagged(dir, false, {}).empty());
  }
  EXPECT_FALSE(dir_is_cachedir(dir + "/missing"));
  auto plan = std::make_shared<os::FaultPlan>();
  // Each fault fires once, which gives the three calls below different fates: the first fails to
  // open, the second opens but fails to read, and the third succeeds. Both failures count as "not
  // a cache directory" and do not throw.
  plan->fail(os::Op::Open, "CACHEDIR.TAG", EACCES).fail(os::Op::Read, "CACHEDIR.TAG", EIO);
  os::ScopedFaultPlan scope(plan);
  // put writes through a standard stream, which the plan does not see, so it uses up none of the
  // faults.
  put("CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  EXPECT_FALSE(dir_is_cachedir(dir));
  EXPECT_FALSE(dir_is_cachedir(dir));
  EXPECT_TRUE(dir_is_cachedir(dir));
}

TEST_F(FsTest, PathExistsFollowsLinksOnlyWhenAsked) {
  put("file", "x");
  // Link targets are relative and resolve against the directory holding the link, so this one
  // points at a name that is never created.
  ASSERT_EQ(::symlink("missing", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir + "/link").c_str()), 0);
  struct {
    const char* name;
    // The two columns differ only for the dangling link: the name is there, but following it leads
    // nowhere.
    bool exists, exists_followed;
  } cases[] = {{"file", true, true}, {"link", true, true}, {"dangling", true, false}, {"missing", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(dir + "/" + c.name), c.exists) << c.name;
    EXPECT_EQ(path_exists(dir + "/" + c.name, true), c.exists_followed) << c.name;
  }
}

TEST_F(FsTest, TagFilesInOrder) {
  put("CACHEDIR.TAG", std::string(CACHE_TAG_CONTENTS));
  put(".nobackup", "");
  put("x\xff", "");
  ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(".nobackup", (dir + "/good-link").c_str()), 0);
  // CACHEDIR.TAG comes first, then the hits in the order asked for, not in directory order. Names
  // are raw bytes, and links are followed, so "dangling" is dropped like "missing" while
  // "good-link" counts.
  EXPECT_EQ(dir_is_tagged(dir, true, {"x\xff", "dangling", "missing", ".nobackup", "good-link"}),
            (std::vector<std::string>{"CACHEDIR.TAG", "x\xff", ".nobackup", "good-link"}));
  EXPECT_EQ(dir_is_tagged(dir, false, {".nobackup"}), std::vector<std::string>{".nobackup"});
}

// Slashes and ".." elements are stripped from the front only, so "//..//a/b" becomes "a/b" but
// "a/../b" stays as it is. "..foo" is an ordinary name, "./a" keeps its dot, and a path with
// nothing left becomes ".".
TEST(MakePathSafe, Cases) {
  struct {
    std::string in, out;
  } cases[] = {{"/a", "a"}, {"../../a", "a"}, {"/../a", "a"}, {"//..//a/b", "a/b"}, {"./a", "./a"},
               {"a/../b", "a/../b"}, {"/", "."}, {"", "."}, {"..foo", "..foo"}, {"../..", "."},
               {"/\xff/x", "\xff/x"}, {"a", "a"}};
  for (const auto& c : cases) EXPECT_EQ(make_path_safe(c.in), c.out) << c.in;
}

// Stricter than make_path_safe: "." and empty elements go everywhere, so "./../a/./b/" becomes
// "a/b", and nothing left gives "" instead of ".". A ".." after a real name is refused with
// nullopt, because dropping it would silently name a different file.
TEST(MakeMemberPathSafe, Cases) {
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"../src/hello.txt", "src/hello.txt"}, {"../../up2", "up2"}, {"/../a", "a"},
               {"./././dot", "dot"}, {"double//slash", "double/slash"}, {"./sub/f", "sub/f"},
               {"./../a/./b/", "a/b"}, {"./", ""}, {"/", ""}, {".", ""}, {"..", ""}, {"", ""},
               {"..foo/x", "..foo/x"}, {"\xff/./x", "\xff/x"},
               {"a/../../b", std::nullopt}, {"a/..", std::nullopt}, {"./a/../b", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(make_member_path_safe(c.in), c.out) << c.in;
  // Splitting drops empty and "." elements but keeps "..", so the caller can still see it.
  EXPECT_EQ(path_elements("./a//..//b/."), (std::vector<std::string>{"a", "..", "b"}));
}

TEST_F(FsTest, ScandirInorder) {
  for (const char* n : {"c", "a", "\xfe\xff", "b"}) put(n, "");
  auto entries = scandir_inorder(dir);
  ASSERT_EQ(entries.size(), 4u);
  // Entries come sorted by inode number, not by name.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(*entries[i - 1].inode, *entries[i].inode);
  bool found = false;
  for (const auto& e : entries) {
    struct ::stat st;
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    // lstat describes the entry itself, which must match the inode number reported by the scan.
    EXPECT_EQ(st.st_ino, *e.inode);
    found |= e.name == "\xfe\xff";
  }
  EXPECT_TRUE(found);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Scanning twice matters: closedir would close a descriptor handed straight to fdopendir, and a
  // shared read position left at the end would make the second scan come back empty.
  EXPECT_EQ(scandir_inorder(dir, fd).size(), 4u);
  EXPECT_EQ(scandir_inorder(dir, fd).size(), 4u);  // the caller's descriptor stays usable
  ::close(fd);
  EXPECT_THROW(scandir_inorder(dir + "/missing"), OSError);
}

TEST_F(FsTest, SecureErase) {
  put("one", "secret");
  secure_erase(dir + "/one");
  EXPECT_NE(::access((dir + "/one").c_str(), F_OK), 0);
  // Two links with avoid_collateral_damage: the other link keeps its content.
  put("two", "shared");
  ASSERT_EQ(::link((dir + "/two").c_str(), (dir + "/two-b").c_str()), 0);
  // The content is shared by two names, so with true only this name goes away.
  secure_erase(dir + "/two", true);
  EXPECT_EQ(os::read_file(dir + "/two-b"), "shared");
  // Without it the shared content is overwritten.
  ASSERT_EQ(::link((dir + "/two-b").c_str(), (dir + "/two-c").c_str()), 0);
  // "two" is gone by now, and "two-b" and "two-c" name the same file. Erasing one is therefore
  // visible through the other.
  secure_erase(dir + "/two-b", false);
  std::string after = os::read_file(dir + "/two-c");
  // Still the 6 bytes of "shared": the content is overwritten in place and not truncated.
  EXPECT_EQ(after.size(), 6u);
  EXPECT_NE(after, "shared");
  // A symbolic link is removed; its target is never overwritten.
  put("target", "keep me");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  secure_erase(dir + "/link", false);
  EXPECT_EQ(os::read_file(dir + "/target"), "keep me");
  struct ::stat st;
  EXPECT_NE(::lstat((dir + "/link").c_str(), &st), 0);
  EXPECT_THROW(secure_erase(dir + "/missing"), OSError);
}

TEST_F(FsTest, SafeUnlinkOnFullFileSystem) {
  put("big", std::string(100000, 'x'));
  auto plan = std::make_shared<os::FaultPlan>();
  // Only the first unlink fails. On a full file system the helper then truncates the file to free
  // space and unlinks again, and that second call goes through.
  plan->fail(os::Op::Unlink, "/big", ENOSPC);
  {
    os::ScopedFaultPlan scope(plan);
    safe_unlink(dir + "/big");
  }
  EXPECT_NE(::access((dir + "/big").c_str(), F_OK), 0);
  // With more than one link the first error is raised and nothing is truncated.
  put("multi", "data");
  ASSERT_EQ(::link((dir + "/multi").c_str(), (dir + "/multi2").c_str()), 0);
  auto plan2 = std::make_shared<os::FaultPlan>();
  // Truncating would destroy the data seen through "multi2", so with two links the helper must
  // give up after the first error.
  plan2->fail(os::Op::Unlink, "/multi", ENOSPC);
  {
    os::ScopedFaultPlan scope(plan2);
    try {
      safe_unlink(dir + "/multi");
      FAIL();
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ENOSPC);
    }
  }
  EXPECT_EQ(os::read_file(dir + "/multi2"), "data");
  // A failing truncation raises the first ENOSPC.
  auto plan3 = std::make_shared<os::FaultPlan>();
  // The truncation has to open the file, and that open fails with EIO. The caller must still see
  // the original ENOSPC. Removing "multi" beforehand leaves a single link, without which the
  // truncation would not be tried.
  plan3->fail(os::Op::Unlink, "/multi2", ENOSPC).fail(os::Op::Open, "/multi2", EIO);
  ::unlink((dir + "/multi").c_str());
  {
    os::ScopedFaultPlan scope(plan3);
    try {
      safe_unlink(dir + "/multi2");
      FAIL();
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ENOSPC);
    }
  }
  EXPECT_THROW(safe_unlink(dir + "/missing"), OSError);
}

TEST_F(FsTest, DashOpen) {
  // "-" picks stdin for reading and stdout for writing; a "b" in the mode only sets the binary
  // flag.
  auto in = dash_open("-", "rb");
  EXPECT_EQ(in.fd(), STDIN_FILENO);
  EXPECT_TRUE(in.is_std_stream());
  EXPECT_TRUE(in.binary());
  auto out = dash_open("-", "w");
  EXPECT_EQ(out.fd(), STDOUT_FILENO);
  EXPECT_FALSE(out.binary());
  out.close();  // never closes the standard stream
  // F_GETFD returns -1 on a closed descriptor, so this shows that stdout survived the close above.
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
  {
    auto f = dash_open(dir + "/f\xff", "wb");
    EXPECT_FALSE(f.is_std_stream());
    os::write_all(f.fd(), "abc");
    f.close();
  }
  auto r = dash_open(dir + "/f\xff", "r");
  EXPECT_EQ(os::read_up_to(r.fd(), 10), "abc");
  // "x" creates exclusively and the file already exists. The next line asks one standard stream to
  // be both read and written, which is a programming error and not a system one.
  EXPECT_THROW(dash_open(dir + "/f\xff", "x"), OSError);
  EXPECT_THROW(dash_open("-", "r+"), InternalError);
}

TEST_F(FsTest, OsOpenAndStat) {
  put("f", "data");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Given a directory descriptor and a name, the open is done relative to that directory.
  int fd = os_open(flags_normal, dir + "/f", dfd, "f", true);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NOATIME);
  ::close(fd);
  ASSERT_EQ(::symlink("f", (dir + "/l").c_str()), 0);
  try {
    os_open(flags_normal, dir + "/l");
    FAIL();
  } catch (const OSError& e) {
    // flags_normal does not follow a symbolic link in the last component, so the open fails with
    // ELOOP; the error carries the path for the message.
    EXPECT_EQ(e.error_number(), ELOOP);
    EXPECT_EQ(e.filename(), dir + "/l");
  }
  // The link itself is described unless the last argument asks to follow it. The calls with dfd
  // show that the path is not used when a descriptor and a name are given.
  EXPECT_TRUE(S_ISLNK(os_stat(dir + "/l").st_mode));
  EXPECT_TRUE(S_ISREG(os_stat(dir + "/l", std::nullopt, {}, true).st_mode));
  EXPECT_TRUE(S_ISLNK(os_stat("ignored", dfd, "l").st_mode));
  EXPECT_TRUE(S_ISREG(os_stat("ignored", dfd, "l", true).st_mode));
  EXPECT_THROW(os_stat(dir + "/missing"), OSError);

  // Permission refused with the no-access-time flag: opened again without it.
  for (int err : {EPERM, EACCES}) {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail(os::Op::Open, "/f", err);
    os::ScopedFaultPlan scope(plan);
    // The kernel refuses O_NOATIME on files of other users, hence the second try. The missing flag
    // and the count of exactly 2 opens prove that the retry happened and dropped the flag.
    int f2 = os_open(flags_normal, dir + "/f", std::nullopt, {}, true);
    EXPECT_FALSE(fcntl(f2, F_GETFL) & O_NOATIME);
    ::close(f2);
    EXPECT_EQ(plan->calls(os::Op::Open, "/f"), 2);
  }
  // Without noatime there is a single attempt.
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Open, "/f", EACCES);
  os::ScopedFaultPlan scope(plan);
  // The plan would let a second open succeed, so the exception shows that there was none.
  EXPECT_THROW(os_open(flags_normal, dir + "/f"), OSError);
  ::close(dfd);
}

TEST_F(FsTest, OsOpenReadOnlyFileSystem) {
  put("f", "");
  {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail(os::Op::Open, "/f", EROFS);
    os::ScopedFaultPlan scope(plan);
    // When the environment running the tests enables the workaround, the open is retried and the
    // expectation below would not hold.
    if (has_workaround("retry_erofs")) GTEST_SKIP();
    EXPECT_THROW(os_open(flags_normal, dir + "/f", std::nullopt, {}, true), OSError);
  }
}

TEST_F(FsTest, OsOpenReadOnlyFileSystemWithWorkaround) {
  put("f", "");
  // The workaround list is read once per process: run in a freshly started one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = dir + "/f";
  // The child process runs the fixture and the lines above again, so path lies in its own scratch
  // directory. The variable must be set before the first os_open, and "other," shows that the name
  // is found within a list. Exit status 0 means the retry after EROFS gave a descriptor.
  EXPECT_EXIT(
      {
        setenv("ZELK_WORKAROUNDS", "other,retry_erofs", 1);
        auto plan = std::make_shared<os::FaultPlan>();
        plan->fail(os::Op::Open, "/f", EROFS);
        os::install_fault_plan(plan);
        int fd = os_open(flags_normal, path, std::nullopt, {}, true);
        _exit(fd >= 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FsTest, MkstempMode) {
  mode_t old = umask(022);
  // The umask applies to the requested mode: 0666 & ~022 = 0644. Without a mode the file is
  // private, 0600, as the second call shows.
  auto [fd, path] = mkstemp_mode(".tmp", "pre-", dir, false, 0666);
  umask(old);
  EXPECT_TRUE(path.starts_with(dir + "/pre-"));
  EXPECT_TRUE(path.ends_with(".tmp"));
  struct ::stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  auto [fd2, path2] = mkstemp_mode({}, "tmp", dir);
  ASSERT_EQ(::fstat(fd2, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(path, path2);
  ::close(fd2);
  // An existing name is skipped; other errors are raised at once.
  auto plan = std::make_shared<os::FaultPlan>();
  // The first three candidate names seem taken and the fourth is free, hence 4 opens.
  plan->fail(os::Op::Open, "/x-", EEXIST, 1, 3);
  {
    os::ScopedFaultPlan scope(plan);
    auto [fd3, path3] = mkstemp_mode({}, "x-", dir);
    ::close(fd3);
    EXPECT_EQ(plan->calls(os::Op::Open, "/x-"), 4);
  }
  EXPECT_THROW(mkstemp_mode({}, "tmp", dir + "/missing"), OSError);
}

TEST_F(FsTest, MkstempModeGivesUpAfterTmpMaxNames) {
  auto plan = std::make_shared<os::FaultPlan>();
  // Each candidate name seems taken, so the loop ends only at its own limit of TMP_MAX attempts.
  // The message then names no path, since no single name is to blame.
  plan->fail(os::Op::Open, "/y-", EEXIST, 1, -1);
  os::ScopedFaultPlan scope(plan);
  try {
    mkstemp_mode({}, "y-", dir);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
    EXPECT_EQ(e.get_message(), "[Errno 17] No usable temporary file name found");
  }
  EXPECT_EQ(plan->calls(os::Op::Open, "/y-"), TMP_MAX);
}

TEST(Umount, NotAMountPoint) {
  // fusermount (or umount) refuses a plain directory with a non-zero status.
  EXPECT_NE(umount("/tmp/zelk-surely-not-mounted"), 0);
}

TEST(HardLinks, IdsAndManager) {
  // SHA-256("12/34") and SHA-256 of the raw path bytes.
  auto hex = [](const Bytes& b) {
    std::string out;
    char buf[3];
    // unsigned char keeps bytes from 0x80 up from being sign-extended, which would print more than
    // two digits.
    for (unsigned char c : b.data) {
      snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  };
  // The two numbers are hashed as decimal text joined by a slash, so the id equals that of the
  // path "12/34".
  EXPECT_EQ(hex(hardlink_id_from_inode(12, 34)), hex(hardlink_id_from_path("12/34")));
  EXPECT_EQ(hex(hardlink_id_from_path("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hardlink_id_from_path("a\xff").data.size(), 32u);
  // EF BF BD is U+FFFD, the usual replacement for an invalid byte. Decoding a path before hashing
  // would give these two different files the same id.
  EXPECT_NE(hardlink_id_from_path("a\xff"), hardlink_id_from_path("a\xef\xbf\xbd"));

  HardLinkManager<Bytes, std::string> m;
  Bytes id = hardlink_id_from_inode(1, 2);
  EXPECT_EQ(m.retrieve(id), std::nullopt);
  EXPECT_EQ(m.retrieve(id, std::string("dflt")), "dflt");
  m.remember(id, "first/path");
  // The later value replaces the earlier one for the same id.
  m.remember(id, "second/path");
  EXPECT_EQ(m.retrieve(id), "second/path");

  // Only the file type bits decide; the permission bits in 0644 are ignored. Directories and
  // symbolic links do not qualify.
  EXPECT_TRUE(zelk1_hardlinkable(S_IFREG | 0644));
  EXPECT_TRUE(zelk1_hardlinkable(S_IFIFO));
  EXPECT_TRUE(zelk1_hardlinkable(S_IFBLK));
  EXPECT_FALSE(zelk1_hardlinkable(S_IFDIR));
  EXPECT_FALSE(zelk1_hardlinkable(S_IFLNK));
  // A master needs true, then false, and a file type that qualifies. Each line below breaks one
  // condition, and nullopt counts like false.
  EXPECT_TRUE(zelk1_hardlink_master(true, false, S_IFREG));
  EXPECT_FALSE(zelk1_hardlink_master(std::nullopt, false, S_IFREG));
  EXPECT_FALSE(zelk1_hardlink_master(true, true, S_IFREG));
  EXPECT_FALSE(zelk1_hardlink_master(true, false, S_IFDIR));
  EXPECT_TRUE(zelk1_hardlink_slave(true, S_IFCHR));
  EXPECT_FALSE(zelk1_hardlink_slave(false, S_IFREG));
  EXPECT_FALSE(zelk1_hardlink_slave(true, S_IFLNK));
}

}  // namespace
}  // namespace zelk
