/*
 * Tests the platform layer against the real file system, mostly in a fresh directory under /tmp
 * that a fixture makes and removes. Failures come from a fault plan: a test adds rules, installs
 * the plan for a block, and the seam's calls then fail or are counted while the assertions look at
 * what is left on disk. Crashes come from real child processes that are killed or have exited. The
 * rest checks host identity, process liveness, display width and account lookups against values
 * that hold on an ordinary Linux system.
 */
#include "zelk/platform/base.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"
#include "zelk/platformflags.h"

namespace zelk::platform {
namespace {

// `dir` has no trailing slash, so put() and get() add one. names() sorts its result, so a test can
// compare it directly, and leaves out entries that begin with a dot.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    os::install_fault_plan(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) { return os::read_file(dir + "/" + name); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir;
};

using SaveFileTest = TempDir;

TEST_F(SaveFileTest, CommitReplacesAndLeavesNoTemporary) {
  put("target", "old");
  {
    SaveFile f(dir + "/target", true);
    EXPECT_EQ(f.tmp_path().substr(0, dir.size() + 8), dir + "/target-");
    EXPECT_TRUE(f.tmp_path().ends_with(".tmp"));
    f.write("new contents");
    f.commit();
  }
  EXPECT_EQ(get("target"), "new contents");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// A process that has ended: its pid names no process until the system reuses it.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test process. The wait
  // below reaps the child, since the pid of a zombie would still count as existing.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(SaveFileTest, TemporariesSayWhoseTheyAreAndOnlyThoseOfGoneProcessesAreRemoved) {
  const std::string me = hostid();
  const pid_t gone = dead_pid();
  {
    SaveFile f(dir + "/target", true);
    EXPECT_TRUE(f.tmp_path().starts_with(dir + "/target-" + temp_owner_tag(me, ::getpid()))) << f.tmp_path();
    // substr drops the directory and its slash, as temp_owner takes a bare name. The host comes
    // back as escaped in the name, so the comparison with `me` needs a host id without "/" or "%".
    auto owner = temp_owner(f.tmp_path().substr(dir.size() + 1), "target-");
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, std::make_pair(me, ::getpid()));
  }
  const std::string stale = "target-" + temp_owner_tag(me, gone) + "abcdefgh.tmp";
  const std::vector<std::string> kept = {
      "target-" + temp_owner_tag(me, ::getpid()) + "abcdefgh.tmp",         // this host, running
      "target-" + temp_owner_tag("elsewhere@1", gone) + "abcdefgh.tmp",  // another host: never judged
      "target-abcdefgh.tmp",                                               // an older name, owner unknown
      "other-" + temp_owner_tag(me, gone) + "abcdefgh.tmp",              // another file's
  };
  // These files have to exist before the SaveFile below is built, because stale temporaries are
  // swept in its constructor.
  put(stale, "left by a killed writer");
  for (const auto& k : kept) put(k, "x");
  SaveFile f(dir + "/target", true);
  f.write("new");
  f.commit();
  std::vector<std::string> want = kept;
  want.push_back("target");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

TEST(TempOwner, HostIdsWithSlashesStayOneNameAndParseBack) {
  EXPECT_EQ(temp_owner_tag("a/b%c", 42), "a%2Fb%25c.42-");
  EXPECT_EQ(temp_owner("lock.roster-" + temp_owner_tag("h.x@1", 7) + "r_1.tmp", "lock.roster-"),
            std::make_pair(std::string("h.x@1"), pid_t(7)));
  for (const char* bad : {"lock.roster-abc.tmp", "lock.roster-h.x-r.tmp", "lock.roster-h.-r.tmp", "lock.roster-h.1-r",
                          "other-h.1-r.tmp"})
    EXPECT_FALSE(temp_owner(bad, "lock.roster-")) << bad;
}

TEST_F(SaveFileTest, NonUtf8NamePassesThrough) {
  const std::string name = "t\xff\xfe";
  put(name, "old");
  SaveFile f(dir + "/" + name);
  EXPECT_EQ(f.tmp_path().substr(0, dir.size() + 5), dir + "/" + name + "-");
  f.write("new");
  f.commit();
  EXPECT_EQ(get(name), "new");
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(SaveFileTest, ScopeLeftByErrorKeepsOldFile) {
  put("target", "old");
  try {
    SaveFile f(dir + "/target");
    f.write("half");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get("target"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// Every step before the rename can fail; the target keeps its old contents and the
// temporary file is removed.
TEST_F(SaveFileTest, InjectedFailureBeforeRenameKeepsOldFile) {
  struct Case {
    os::Op op;
    int err;
  } cases[] = {{os::Op::Write, ENOSPC}, {os::Op::Fdatasync, EIO}, {os::Op::Close, EIO}, {os::Op::Rename, EEXIST}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(os::op_name(c.op)));
    put("target", "old");
    auto plan = std::make_shared<os::FaultPlan>();
    // The pattern is a part of the path: with its dash it fits the temporary "target-...tmp" and
    // not "target", so the get() below reads undisturbed while the plan is still installed.
    plan->fail(c.op, "target-", c.err);
    os::ScopedFaultPlan scope(plan);
    try {
      SaveFile f(dir + "/target", true);
      f.write(std::string(100000, 'x'));
      f.commit();
      // ADD_FAILURE records the failure and goes on, where FAIL would return and skip the
      // remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), c.err);
    }
    EXPECT_EQ(get("target"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
  }
}

TEST_F(SaveFileTest, RenameFailureMessageNamesBothFiles) {
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Rename, "", EXDEV);
  os::ScopedFaultPlan scope(plan);
  SaveFile f(dir + "/t");
  try {
    f.commit();
    FAIL();
  } catch (const OSError& e) {
    EXPECT_NE(e.get_message().find("-> '" + dir + "/t'"), std::string::npos) << e.get_message();
  }
}

// A writer killed at any file-system call leaves the old or the new file, never a mix.
TEST_F(SaveFileTest, KilledWriterLeavesOldOrNewFile) {
  const std::string prog = std::string(ZELK_TEST_BIN_DIR) + "/testprog_savefile";
  // Sizes and letters differ, so a file cut short or holding parts of both equals neither string.
  const std::string old_content(5000, 'o'), new_content(6000, 'n');
  const char* ops[] = {"open", "write", "fdatasync", "close", "rename", "fsync"};
  int kills = 0;
  for (const char* op : ops) {
    for (int nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(op) + " #" + std::to_string(nth));
      put("target", old_content);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::string target = dir + "/target", n = std::to_string(nth);
        execl(prog.c_str(), prog.c_str(), target.c_str(), new_content.c_str(), op, n.c_str(), (char*)nullptr);
        // Reached when execl failed; the status 127 tells a program that did not start from one
        // that was killed or finished, and the assertion below then stops the test.
        _exit(127);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
      if (WIFSIGNALED(status)) ++kills;
      std::string now = get("target");
      EXPECT_TRUE(now == old_content || now == new_content) << now.size();
      if (!WIFSIGNALED(status)) {
        EXPECT_EQ(now, new_content);
      }
    }
  }
  // Higher counts may lie beyond the calls the program makes, and such a run ends normally with
  // the new contents. At least 6 of the 18 runs must die by a signal, or the test could pass
  // without having tried a kill.
  EXPECT_GE(kills, 6);
}

TEST_F(TempDir, SyncFileRefusesExistingName) {
  put("f", "keep");
  try {
    SyncFile f(dir + "/f");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
    EXPECT_EQ(e.get_message(), "[Errno 17] File exists: '" + dir + "/f'");
  }
  EXPECT_EQ(get("f"), "keep");
}

TEST_F(TempDir, SyncFileWritesAndSyncsInOrder) {
  auto plan = std::make_shared<os::FaultPlan>();
  os::ScopedFaultPlan scope(plan);
  {
    SyncFile f(dir + "/f", std::nullopt, true);
    f.write("abc");
    f.sync();
    f.write(std::string(70000, 'd'));
    f.close();
    EXPECT_TRUE(f.closed());
  }
  EXPECT_EQ(get("f"), "abc" + std::string(70000, 'd'));
  // One fdatasync comes from sync() and one from close(). The plan has no rules, so it injects
  // nothing and just counts.
  EXPECT_EQ(plan->calls(os::Op::Fdatasync, "/f"), 2);
  EXPECT_EQ(plan->calls(os::Op::Fsync, dir), 1);  // the directory, at close
}

TEST_F(TempDir, SyncFileCloseStillClosesWhenSyncFails) {
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Fdatasync, "/f", EIO);
  os::ScopedFaultPlan scope(plan);
  SyncFile f(dir + "/f");
  f.write("x");
  EXPECT_THROW(f.close(), OSError);
  // The descriptor is given up although close() threw, so the destructor of `f` has nothing left
  // to close.
  EXPECT_TRUE(f.closed());
  EXPECT_EQ(plan->calls(os::Op::Close, "/f"), 1);
  EXPECT_EQ(plan->calls(os::Op::Fsync, dir), 1);
}

TEST_F(TempDir, SyncDirIgnoresOnlyEinval) {
  auto plan = std::make_shared<os::FaultPlan>();
  // The first fsync of the directory gets EINVAL, which sync_dir ignores, and the second gets EIO,
  // which it passes on. The two closes counted below show that the throwing call gave its
  // descriptor back too.
  plan->fail(os::Op::Fsync, dir, EINVAL).fail(os::Op::Fsync, dir, EIO, 2);
  os::ScopedFaultPlan scope(plan);
  EXPECT_NO_THROW(sync_dir(dir));
  EXPECT_THROW(sync_dir(dir), OSError);
  EXPECT_EQ(plan->calls(os::Op::Close, dir), 2);
  EXPECT_THROW(sync_dir(dir + "/missing"), OSError);
}

TEST(Fadvise, NeverFailsAndLeavesTheDataAlone) {
  char tmpl[] = "/tmp/zelk-fadvise-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abcdef", 6), 6);
  for (const char* advice : {"DONTNEED", "WILLNEED", "SEQUENTIAL", "RANDOM", "NOREUSE", "NORMAL", "BOGUS", ""}) {
    EXPECT_NO_THROW(safe_fadvise(fd, 0, 0, advice)) << advice;
    EXPECT_NO_THROW(safe_fadvise(-1, 0, 0, advice)) << advice;  // a bad descriptor is ignored too
  }
  char buf[7] = {};
  EXPECT_EQ(::pread(fd, buf, 6, 0), 6);
  EXPECT_STREQ(buf, "abcdef");
  ::close(fd);
  ::unlink(tmpl);
}

TEST(FaultSeam, NthMatchingCallFails) {
  char tmpl[] = "/tmp/zelk-seam-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto plan = std::make_shared<os::FaultPlan>();
  // Starting at the second matching write, two in a row fail: "a" goes through, "b" and "c" get
  // ENOSPC, "d" goes through, and the file ends up as "ad".
  plan->fail(os::Op::Write, "zelk-seam", ENOSPC, 2, 2);
  {
    os::ScopedFaultPlan scope(plan);
    int f = os::open(tmpl, O_WRONLY);
    ASSERT_GE(f, 0);
    EXPECT_EQ(os::write(f, "a", 1), 1);
    EXPECT_EQ(os::write(f, "b", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(os::write(f, "c", 1), -1);
    EXPECT_EQ(os::write(f, "d", 1), 1);
    os::close(f);
  }
  EXPECT_EQ(os::read_file(tmpl), "ad");
  // Without a plan nothing is injected.
  int f = os::open(tmpl, O_WRONLY | O_APPEND);
  EXPECT_EQ(os::write(f, "e", 1), 1);
  EXPECT_TRUE(fcntl(f, F_GETFD) & FD_CLOEXEC);
  os::close(f);
  ::unlink(tmpl);
  // As a C string this path would end at the NUL and name the file "a"; the seam refuses it with
  // EINVAL instead.
  EXPECT_EQ(os::open(std::string("a\0b", 3), O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Rules counted in each file, or by byte offset, strike the same calls whatever order the
// threads make them in: each thread here writes its own files, concurrently.
TEST(FaultSeam, InFileAndOffsetRulesDoNotDependOnThreadOrder) {
  char tmpl[] = "/tmp/zelk-seam-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto plan = std::make_shared<os::FaultPlan>();
  // Writes to a counted file fail from the third on, without end (-1). In a limited file, a write
  // that touches byte 10 or beyond fails, and so does a read that touches byte 6 or beyond,
  // wherever it starts. The second stat of a counted file fails, and the third works again.
  plan->fail_in_file(os::Op::Write, "/counted-", ENOSPC, 3, -1)
      .fail_from_offset(os::Op::Write, "/limited-", EFBIG, 10)
      .fail_from_offset(os::Op::Read, "/limited-", EIO, 6)
      .fail_in_file(os::Op::Stat, "/counted-", ENOENT, 2, 1);
  // Sized before the threads start, so that each one appends to its own string and no lock is
  // needed.
  std::vector<std::string> outcomes(8);
  {
    os::ScopedFaultPlan scope(plan);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::string& out = outcomes[t];
        const std::string counted = dir + "/counted-" + std::to_string(t);
        const std::string limited = dir + "/limited-" + std::to_string(t);
        for (int round = 0; round < 2; ++round) {  // a new descriptor counts afresh
          int fd = os::open(counted, O_WRONLY | O_CREAT | O_APPEND, 0600);
          for (int i = 0; i < 4; ++i) out += os::write(fd, "x", 1) == 1 ? "w" : (errno == ENOSPC ? "F" : "?");
          os::close(fd);
        }
        struct ::stat st {};
        for (int i = 0; i < 3; ++i) out += os::stat(counted, &st) == 0 ? "s" : (errno == ENOENT ? "N" : "?");
        int fd = os::open(limited, O_RDWR | O_CREAT, 0600);
        out += " ";
        out += os::write(fd, "0123456", 7) == 7 ? "w" : "?";                     // bytes 0..6
        out += os::write(fd, "789", 3) == 3 ? "w" : "?";                         // 7..9: the last that fits
        out += os::write(fd, "a", 1) < 0 && errno == EFBIG ? "F" : "?";           // byte 10
        out += os::pwrite(fd, "A", 1, 2) == 1 ? "w" : "?";                       // below it again
        out += os::pwrite(fd, "bc", 2, 9) < 0 && errno == EFBIG ? "F" : "?";      // 9..10
        char buf[8];
        out += os::pread(fd, buf, 6, 0) == 6 ? "r" : "?";                        // 0..5
        out += os::pread(fd, buf, 2, 5) < 0 && errno == EIO ? "F" : "?";         // 5..6
        ::iovec v[2] = {{buf, 3}, {buf + 3, 3}};
        out += os::preadv(fd, v, 2, 1) < 0 && errno == EIO ? "F" : "?";          // 1..6
        // read() works from the file position, which the two successful writes left at 10; pwrite
        // and pread do not move it. From 0, its 8 bytes cover 0..7 and so touch byte 6.
        os::lseek(fd, 0, SEEK_SET);
        out += os::read(fd, buf, 8) < 0 && errno == EIO ? "F" : "?";
        out += os::pread(fd, buf, 4, 10) == 0 ? "e" : "?";                       // nothing there to read
        os::close(fd);
        int app = os::open(limited, O_WRONLY | O_APPEND);
        out += os::write(app, "d", 1) < 0 && errno == EFBIG ? "F" : "?";        // at its end, byte 10
        os::close(app);
      });
    }
    // Joined inside the scope, so the plan is still installed when the last thread makes its last
    // call.
    for (auto& t : threads) t.join();
  }
  // Two rounds of "wwFF" come first, then the three stats "sNs", then the eleven steps on the
  // limited file.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(outcomes[t], "wwFFwwFFsNs wwFwFrFFFeF") << "thread " << t;
  EXPECT_EQ(os::read_file(dir + "/counted-0"), "xxxx");
  EXPECT_EQ(os::read_file(dir + "/limited-0"), "01A3456789");
  EXPECT_EQ(plan->rules[0].struck, 8 * 4);
  std::filesystem::remove_all(dir);
}

TEST(HostIdentity, Values) {
  EXPECT_EQ(hostname().find('.'), std::string::npos);
  EXPECT_FALSE(fqdn().empty());
  EXPECT_LT(node_number(), uint64_t{1} << 48);
  auto id = get_process_id();
  EXPECT_EQ(id.host, hostid());
  EXPECT_EQ(id.pid, getpid());
  EXPECT_EQ(id.thread, 0);
  EXPECT_EQ(API_VERSION, "1.2_05");
  EXPECT_EQ(enoattr(), ENODATA);
  EXPECT_TRUE(platformflags::is_linux);
  EXPECT_FALSE(platformflags::is_darwin || platformflags::is_win32 || platformflags::is_freebsd ||
               platformflags::is_cygwin);
}

TEST(HostIdentity, EnvironmentOverrideUnlessEmpty) {
  EXPECT_EQ(detail::hostid_for("myhost@1", "h.example", 5), "myhost@1");
  EXPECT_EQ(detail::hostid_for("", "h.example", 5), "h.example@5");
  EXPECT_EQ(detail::hostid_for(nullptr, "h.example", 5), "h.example@5");
}

TEST_F(TempDir, NodeNumberFromCardOrMachineId) {
  std::string net = dir + "/net";
  ASSERT_EQ(mkdir(net.c_str(), 0755), 0);
  for (auto [card, addr] : {std::pair{"lo", "00:00:00:00:00:00"}, {"eth1", "02:00:00:00:00:01"},
                            {"eth0", "00:00:00:00:00:00"}, {"wlan0", "00:16:3e:12:34:56"}}) {
    ASSERT_EQ(mkdir((net + "/" + card).c_str(), 0755), 0);
    put(std::string("net/") + card + "/address", std::string(addr) + "\n");
  }
  // A universally administered address wins over a locally administered one.
  EXPECT_EQ(detail::node_from(net, {}), 0x00163e123456u);
  put("net/wlan0/address", "garbage\n");
  EXPECT_EQ(detail::node_from(net, {}), 0x020000000001u);

  // No card: the same machine id always gives the same multicast node number.
  put("machine-id", "0123456789abcdef0123456789abcdef\n");
  uint64_t a = detail::node_from(dir + "/none", {dir + "/missing", dir + "/machine-id"});
  uint64_t b = detail::node_from(dir + "/none", {dir + "/machine-id"});
  EXPECT_EQ(a, b);
  // Bit 40 is the lowest bit of the first of the six octets, the multicast bit. A network card's
  // own address has it clear, so a derived number cannot be mistaken for one.
  EXPECT_TRUE(a & (uint64_t{1} << 40));
  EXPECT_LT(a, uint64_t{1} << 48);
  put("machine-id2", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(a, detail::node_from(dir + "/none", {dir + "/machine-id2"}));
}

TEST(Processes, Liveness) {
  EXPECT_TRUE(local_pid_alive(getpid()));
  EXPECT_TRUE(process_alive(hostid(), getpid(), 0));
  pid_t child = fork();
  if (child == 0) _exit(0);
  int st;
  waitpid(child, &st, 0);
  EXPECT_FALSE(local_pid_alive(child));
  EXPECT_FALSE(process_alive(hostid(), child, 0));
  // Other hosts' processes are never judged dead.
  EXPECT_TRUE(process_alive("other.host@1", child, 0));
  // Process 1 usually belongs to another user than the one running the test, and it still has to
  // count as alive.
  EXPECT_TRUE(local_pid_alive(1));
}

TEST(Text, Swidth) {
  // Widths are terminal columns, not bytes: two wide characters of three bytes each take 4, and a
  // combining accent adds nothing to its "e". An invalid byte and a tab count 1 each, and a
  // full-width letter plus "x" makes 3.
  struct {
    std::string text;
    int width;
  } cases[] = {{"", 0}, {"abc", 3}, {"\xe4\xb8\xad\xe6\x96\x87", 4}, {"e\xcc\x81", 1},
               {"a\xff", 2}, {"a\tb", 3}, {"\xef\xbc\xa1x", 3}};
  for (const auto& c : cases) EXPECT_EQ(swidth(c.text), c.width) << c.text;
}

TEST(Users, LookupsAndCaches) {
  clear_user_group_caches();
  EXPECT_EQ(uid2user(0), "root");
  EXPECT_EQ(uid2user(0), "root");
  EXPECT_EQ(gid2group(0), "root");
  EXPECT_EQ(user2uid("root"), 0u);
  EXPECT_EQ(group2gid("root"), 0u);
  EXPECT_EQ(user2uid("no-such-user-zelk"), std::nullopt);
  EXPECT_EQ(group2gid(std::nullopt), std::nullopt);
  EXPECT_EQ(user2uid(""), std::nullopt);
  EXPECT_EQ(uid2user(4000000000u), std::nullopt);
  // Needs an account entry for the user running the test, because the optional is dereferenced
  // without a check.
  EXPECT_EQ(getosusername(), *uid2user(getuid()));
}

// Names no account can have are never handed to the name services: some abort the process
// on a name of megabytes, and a NUL byte would cut the name to another one ("root").
TEST(Users, NamesNoAccountCanHaveAreUnknown) {
  clear_user_group_caches();
  // The explicit lengths 6 and 1 keep the NUL bytes in the strings; built from the literals alone,
  // they would end at the first NUL. Failures print the size, as the first name is 5 MiB long.
  const std::string cases[] = {std::string(5 << 20, 'u'), std::string(257, 'r'), std::string("root\0x", 6),
                               std::string("\0", 1)};
  for (const std::string& name : cases) {
    EXPECT_EQ(user2uid(name), std::nullopt) << name.size();
    EXPECT_EQ(group2gid(name), std::nullopt) << name.size();
  }
}

}  // namespace
}  // namespace zelk::platform
