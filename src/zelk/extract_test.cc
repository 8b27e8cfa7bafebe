#include "zelk/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "scoped_log_capture.h"
#include "zelk/backup_errors.h"
#include "zelk/progress.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"
#include "zelk/xattr.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& p) { return os::read_file(p); }

void write_file(const std::string& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

struct ::stat lstat_of(const std::string& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

bool exists(const std::string& p) {
  struct ::stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Catches the expected per-item OS failure and hands it back for inspection.
template <class F>
BackupOSError expect_backup_os_error(F&& f) {
  try {
    f();
  } catch (const BackupOSError& e) {
    return e;
  }
  ADD_FAILURE() << "no BackupOSError";
  return BackupOSError("", OSError(0));
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    dest = base + "/dest";
    outside = base + "/outside";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    src.cwd = dest;
    src.fetch_many = [this](std::vector<std::string> ids, bool preloaded) -> RepositoryInterface::ObjectCursor {
      auto pos = std::make_shared<size_t>(0);
      return [this, ids = std::move(ids), pos, preloaded]() -> std::optional<std::string> {
        if (*pos >= ids.size()) return std::nullopt;
        const std::string& id = ids[(*pos)++];
        fetched.push_back(id);
        fetched_preloaded.push_back(preloaded);
        return objects.at(id);
      };
    };
  }
  void TearDown() override { fs::remove_all(base); }

  // Stores the chunks and returns their list.
  ChunkList chunks(const std::vector<std::string>& datas) {
    ChunkList out;
    for (const auto& d : datas) {
      std::string id(32, 'c');
      std::memcpy(id.data(), &next_id, sizeof next_id);
      ++next_id;
      objects[id] = d;
      out.emplace_back(id, d.size());
    }
    return out;
  }
  Item file(const std::string& path, const std::vector<std::string>& datas, int64_t mode = 0644) {
    Item it;
    it.set_path(path);
    it.set_mode(S_IFREG | mode);
    it.set_mtime(1'600'000'000'123'456'789);
    ChunkList c = chunks(datas);
    int64_t size = 0;
    for (const auto& e : c) size += int64_t(e.size());
    it.set_chunks(std::move(c));
    it.set_size(size);
    return it;
  }
  Item node(const std::string& path, mode_t mode) {
    Item it;
    it.set_path(path);
    it.set_mode(mode);
    it.set_mtime(1'500'000'000'000'000'001);
    return it;
  }
  Item symlink(const std::string& path, const std::string& target) {
    Item it = node(path, S_IFLNK | 0777);
    it.set_target(target);
    return it;
  }
  std::vector<std::string> ids_of(const Item& it) {
    std::vector<std::string> ids;
    for (const auto& c : it.chunks()) ids.emplace_back(c.id());
    return ids;
  }
  void extract(const Item& it, const ExtractOptions& o = {}) { extract_item(src, it, o); }

  std::string base, dest, outside;
  ExtractSource src;
  std::map<std::string, std::string> objects;
  std::vector<std::string> fetched;
  std::vector<bool> fetched_preloaded;
  uint64_t next_id = 1;
};

TEST_F(ExtractTest, UnsafePathsAbortAndSafeLookalikeIsExtracted) {
  for (const char* p : {"../x", "/x", "a/../../x", "..", "a/.."}) {
    SCOPED_TRACE(p);
    try {
      extract(file(p, {"data"}));
      ADD_FAILURE() << "accepted";
    } catch (const ExtractError& e) {
      EXPECT_EQ(e.get_message(), "Path should be relative and local");
      EXPECT_EQ(e.exit_code(), EXIT_ERROR);
    }
  }
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_FALSE(exists(base + "/x"));
  EXPECT_TRUE(is_path_safe("a/..b"));
  extract(file("a/..b", {"data"}));
  EXPECT_EQ(read_file(dest + "/a/..b"), "data");
}

TEST_F(ExtractTest, ArchivedSymlinkInParentIsNeverFollowed) {
  extract(symlink("l", outside));
  extract(node("d", S_IFDIR | 0755));
  extract(symlink("d/up", "../../outside"));
  std::vector<Item> items = {file("l/x", {"evil"}), node("l/sub", S_IFDIR | 0755), node("l/fifo", S_IFIFO | 0644),
                             symlink("l/s", "/etc"), file("d/up/y", {"evil"}), file("l/deeper/z", {"evil"})};
  for (const Item& it : items) {
    SCOPED_TRACE(it.path());
    BackupOSError e = expect_backup_os_error([&] { extract(it); });
    EXPECT_EQ(e.op, "makedirs");
    EXPECT_EQ(e.errno_, ELOOP);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The links themselves stay as archived.
  EXPECT_TRUE(S_ISLNK(lstat_of(dest + "/l").st_mode));
}

TEST_F(ExtractTest, PreexistingSymlinkInParentIsNeitherFollowedNorUsedForRemoval) {
  write_file(outside + "/x", "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (dest + "/p").c_str()), 0);
  BackupOSError e = expect_backup_os_error([&] { extract(file("p/x", {"evil"})); });
  EXPECT_EQ(e.op, "makedirs");
  EXPECT_EQ(read_file(outside + "/x"), "keep");

  // A hard link whose first member's path now runs through the link is refused too.
  ExtractHardLinks hlm;
  hlm.remember("H", "p/x");
  Item member = file("y", {"evil"});
  member.set_hlid("H");
  e = expect_backup_os_error([&] { extract(member, {.hlm = &hlm}); });
  EXPECT_EQ(e.op, "link");
  EXPECT_FALSE(exists(dest + "/y"));
  EXPECT_EQ(lstat_of(outside + "/x").st_nlink, 1u);
}

TEST_F(ExtractTest, ExistingObjectsAreReplacedNotFollowed) {
  write_file(outside + "/target", "orig");
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (dest + "/f").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dest + "/dd").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dest + "/ll").c_str()), 0);
  ASSERT_EQ(::link((outside + "/target").c_str(), (dest + "/hard").c_str()), 0);
  ASSERT_EQ(::mkdir((dest + "/emptydir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dest + "/fulldir").c_str(), 0755), 0);
  write_file(dest + "/fulldir/inner", "x");

  extract(file("f", {"new"}));
  extract(node("dd", S_IFDIR | 0700));
  extract(symlink("ll", "elsewhere"));
  extract(file("hard", {"new hard"}));
  extract(file("emptydir", {"was a dir"}));
  EXPECT_TRUE(S_ISREG(lstat_of(dest + "/f").st_mode));
  EXPECT_EQ(read_file(dest + "/f"), "new");
  EXPECT_TRUE(S_ISDIR(lstat_of(dest + "/dd").st_mode));
  EXPECT_EQ(fs::read_symlink(dest + "/ll"), "elsewhere");
  EXPECT_EQ(read_file(dest + "/hard"), "new hard");
  EXPECT_EQ(read_file(dest + "/emptydir"), "was a dir");
  EXPECT_EQ(read_file(outside + "/target"), "orig");
  EXPECT_EQ(lstat_of(outside + "/target").st_nlink, 1u);

  // A directory with contents is not removed; the file cannot take its place.
  BackupOSError e = expect_backup_os_error([&] { extract(file("fulldir", {"x"})); });
  EXPECT_EQ(e.op, "open");
  EXPECT_EQ(read_file(dest + "/fulldir/inner"), "x");
}

// The same for the path that writes contents on workers: the exclusive create meets
// what stands there and falls back to the removal step; a file written whole keeps its
// length without a truncation, a sparse one ending in a hole gets it from one.
TEST_F(ExtractTest, ContentsWrittenInPiecesReplaceExistingObjectsNotFollowed) {
  write_file(outside + "/target", "orig");
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (dest + "/f").c_str()), 0);
  ASSERT_EQ(::link((outside + "/target").c_str(), (dest + "/hard").c_str()), 0);
  ASSERT_EQ(::mkdir((dest + "/emptydir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dest + "/fulldir").c_str(), 0755), 0);
  write_file(dest + "/fulldir/inner", "x");
  write_file(dest + "/old", std::string(100, 'o'));

  ExtractDirChain chain;
  ExtractOptions o;
  o.dirs = &chain;
  auto in_pieces = [&](const std::string& path, const std::vector<std::string>& datas, bool sparse = false) {
    Item it = file(path, datas);
    ExtractOpenedFile f = open_for_contents(src, it, o);
    int64_t at = 0;
    bool holes = false;
    for (const auto& d : datas) {
      if (!write_contents_at(f, at, d, sparse)) holes = true;
      at += int64_t(d.size());
    }
    finish_contents(src, it, f, at, holes);
  };
  const std::string zeros(4096, '\0');
  for (auto [path, datas, sparse] : std::vector<std::tuple<std::string, std::vector<std::string>, bool>>{
           {"f", {"new"}, false},
           {"hard", {"new ", "hard"}, false},
           {"emptydir", {"was a dir"}, false},
           {"old", {"short"}, false},
           {"fresh", {"a", "b"}, false},
           {"holey", {"data", zeros}, true}}) {
    in_pieces(path, datas, sparse);
    std::string whole;
    for (const auto& d : datas) whole += d;
    EXPECT_TRUE(S_ISREG(lstat_of(dest + "/" + path).st_mode)) << path;
    EXPECT_EQ(read_file(dest + "/" + path), whole) << path;
    EXPECT_EQ(lstat_of(dest + "/" + path).st_mode & 07777, 0644u) << path;
    EXPECT_EQ(lstat_of(dest + "/" + path).st_mtim.tv_nsec, 123'456'789) << path;
  }
  EXPECT_EQ(read_file(outside + "/target"), "orig");
  EXPECT_EQ(lstat_of(outside + "/target").st_nlink, 1u);

  BackupOSError e = expect_backup_os_error([&] { in_pieces("fulldir", {"x"}); });
  EXPECT_EQ(e.op, "open");
  EXPECT_EQ(read_file(dest + "/fulldir/inner"), "x");
}

TEST_F(ExtractTest, HardLinkGroupBecomesOneInode) {
  Item a = file("a", {"hello ", "world"});
  Item b = a, c = a;
  b.set_path("b");
  c.set_path("sub/c");
  for (Item* it : {&a, &b, &c}) it->set_hlid(std::string(32, 'H'));
  ExtractHardLinks hlm;
  for (Item* it : {&a, &b, &c}) extract(*it, {.hlm = &hlm});
  struct ::stat sa = lstat_of(dest + "/a"), sb = lstat_of(dest + "/b"), sc = lstat_of(dest + "/sub/c");
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sa.st_ino, sc.st_ino);
  EXPECT_EQ(sa.st_nlink, 3u);
  EXPECT_EQ(read_file(dest + "/sub/c"), "hello world");
  EXPECT_EQ(fetched, ids_of(a));  // the contents were read once

  // Only the second member selected: written from its own chunks.
  fs::remove_all(dest);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  ExtractHardLinks fresh;
  extract(b, {.hlm = &fresh});
  EXPECT_EQ(read_file(dest + "/b"), "hello world");
  EXPECT_EQ(lstat_of(dest + "/b").st_nlink, 1u);
  EXPECT_EQ(fresh.retrieve(b.hlid()), std::optional<std::string>("b"));
}

// A failed member is not linked to; it claims the rest of its preloaded contents, and the next
// member of its group fetches them afresh (not as preloaded).
TEST_F(ExtractTest, FailedFirstMemberIsNotRememberedSoTheNextIsWrittenInFull) {
  for (os::Op op : {os::Op::Open, os::Op::Write}) {
    SCOPED_TRACE(os::op_name(op));
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    fetched.clear();
    fetched_preloaded.clear();
    Item a = file("first_member", {"da", "ta"});
    a.set_hlid("H");
    Item b = a;
    b.set_path("b");
    ExtractHardLinks hlm;
    {
      auto plan = std::make_shared<os::FaultPlan>();
      plan->fail(op, "first_member", op == os::Op::Open ? EACCES : ENOSPC);
      os::ScopedFaultPlan scope(plan);
      BackupOSError e = expect_backup_os_error([&] { extract(a, {.hlm = &hlm}); });
      EXPECT_EQ(e.op, op == os::Op::Open ? "open" : "write");
    }
    EXPECT_FALSE(hlm.retrieve("H"));
    EXPECT_EQ(fetched, ids_of(a));
    EXPECT_EQ(fetched_preloaded, std::vector<bool>({true, true}));
    extract(b, {.hlm = &hlm});
    EXPECT_EQ(read_file(dest + "/b"), "data");
    EXPECT_EQ(lstat_of(dest + "/b").st_nlink, 1u);
    EXPECT_EQ(fetched_preloaded, std::vector<bool>({true, true, false, false}));
  }
}

TEST_F(ExtractTest, WriteFailureIsLabelledPerItem) {
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Write, "full", ENOSPC);
  os::ScopedFaultPlan scope(plan);
  BackupOSError e = expect_backup_os_error([&] { extract(file("full", {"data"})); });
  EXPECT_EQ(e.get_message(), "write: [Errno 28] No space left on device: '" + dest + "/full'");
}

TEST_F(ExtractTest, SparseFilesHaveHolesAndFullLength) {
  const size_t MiB = 1 << 20;
  std::string data(MiB, 'x'), zeros(MiB, '\0');
  extract(file("middle", {data, zeros, data}), {.sparse = true});
  extract(file("tail", {data, zeros}), {.sparse = true});
  struct ::stat sm = lstat_of(dest + "/middle"), st = lstat_of(dest + "/tail");
  EXPECT_EQ(sm.st_size, off_t(3 * MiB));
  EXPECT_EQ(st.st_size, off_t(2 * MiB));
  EXPECT_EQ(read_file(dest + "/middle"), data + zeros + data);
  EXPECT_EQ(read_file(dest + "/tail"), data + zeros);
  // The zero chunk took no space (allow some metadata blocks).
  EXPECT_LT(sm.st_blocks * 512, off_t(2 * MiB + MiB / 2));
  EXPECT_LT(st.st_blocks * 512, off_t(MiB + MiB / 2));
  // Without sparse, the zeros are written.
  extract(file("dense", {data, zeros}));
  EXPECT_GE(lstat_of(dest + "/dense").st_blocks * 512, off_t(2 * MiB));
}

TEST_F(ExtractTest, DryRunReadsFirstMemberOnceAndCreatesNothing) {
  Item a = file("a", {"one", "two"});
  a.set_hlid("H");
  Item b = a;
  b.set_path("b");
  Item c = file("dir/c", {"three"});
  std::vector<Item> items = {node("dir", S_IFDIR | 0755), a, b, c, symlink("l", "a"), node("f", S_IFIFO | 0644)};
  ExtractHardLinks hlm;
  for (const Item& it : items) extract(it, {.dry_run = true, .hlm = &hlm});
  std::vector<std::string> want = ids_of(a);
  for (const auto& id : ids_of(c)) want.push_back(id);
  EXPECT_EQ(fetched, want);
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_EQ(hlm.retrieve("H"), std::optional<std::string>(""));

  // The damage check holds for a linked member too, and the size check in a dry run.
  b.set_chunks_healthy(b.chunks());
  EXPECT_THROW(extract(b, {.dry_run = true, .hlm = &hlm}), BackupError);
  Item bad = file("bad", {"12345"});
  bad.set_size(10);
  try {
    extract(bad, {.dry_run = true});
    ADD_FAILURE() << "no size error";
  } catch (const BackupError& e) {
    EXPECT_EQ(e.get_message(), "Size inconsistency detected: size 10, chunks size 5");
  }
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ExtractTest, StdoutGetsTheContents) {
  std::string out = base + "/stdout";
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);
  ::close(fd);
  extract(file("a", {"first ", "part"}), {.to_stdout = true});
  extract(file("b", {"|second"}), {.to_stdout = true});
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(read_file(out), "first part|second");
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ExtractTest, DamagedAndInconsistentFilesAreWrittenThenReported) {
  Item damaged = file("damaged", {"zeroed"});
  damaged.set_chunks_healthy(damaged.chunks());
  try {
    extract(damaged);
    ADD_FAILURE() << "not reported";
  } catch (const BackupError& e) {
    EXPECT_EQ(e.get_message(), "File has damaged (all-zero) chunks. Try running zelk check --repair.");
  }
  EXPECT_EQ(read_file(dest + "/damaged"), "zeroed");

  Item short_file = file("short", {"12345"});
  short_file.set_size(10);
  short_file.set_hlid("H");
  ExtractHardLinks hlm;
  try {
    extract(short_file, {.hlm = &hlm});
    ADD_FAILURE() << "not reported";
  } catch (const BackupError& e) {
    EXPECT_EQ(e.get_message(), "Size inconsistency detected: size 10, chunks size 5");
  }
  EXPECT_EQ(read_file(dest + "/short"), "12345");
  EXPECT_FALSE(hlm.retrieve("H"));  // a failed member is not linked to
  EXPECT_EQ(hlm.spent_groups, std::set<std::string>{"H"});
}

TEST_F(ExtractTest, SymlinkKeepsItsModeAndGetsTimesWithoutFollowing) {
  write_file(dest + "/tgt", "t");
  ASSERT_EQ(::chmod((dest + "/tgt").c_str(), 0600), 0);
  timespec old[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dest + "/tgt").c_str(), old, 0), 0);
  Item l = symlink("lnk", "tgt");
  l.set_atime(1'400'000'000'000'000'007);
  extract(l);
  struct ::stat sl = lstat_of(dest + "/lnk"), st = lstat_of(dest + "/tgt");
  EXPECT_TRUE(S_ISLNK(sl.st_mode));
  EXPECT_EQ(ns_of(sl.st_mtim), l.mtime());
  EXPECT_EQ(ns_of(sl.st_atim), l.atime());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
}

bool user_xattrs_supported(const std::string& dir) {
  std::string p = dir + "/.probe";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
  bool ok = fd >= 0 && ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(p.c_str());
  return ok;
}

TEST_F(ExtractTest, AttributesAreRestored) {
  Item f = file("f", {"content"}, 0640);
  f.set_atime(1'300'000'000'000'000'011);
  f.set_birthtime(1'200'000'000'000'000'000);
  f.set_uid(1234);
  f.set_gid(5678);
  const bool xattrs = user_xattrs_supported(dest);
  if (xattrs) f.set_xattrs({{"user.key", "value"}, {"user.empty", ""}});
  extract(f);
  struct ::stat st = lstat_of(dest + "/f");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ns_of(st.st_mtim), f.mtime());
  EXPECT_EQ(ns_of(st.st_atim), f.atime());
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  if (xattrs) {
    xattr::XattrMap got = xattr::get_all(dest + "/f");
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : got) m[k.data] = v.data;
    EXPECT_EQ(m["user.key"], "value");
    EXPECT_TRUE(m.count("user.empty"));
  }

  // Directories: created first, attributes only when asked (after their contents).
  Item d = node("d", S_IFDIR | 0750);
  extract(d, {.restore_attrs = false});
  extract(file("d/inner", {"x"}));
  EXPECT_NE(ns_of(lstat_of(dest + "/d").st_mtim), d.mtime());
  extract(d);
  EXPECT_EQ(lstat_of(dest + "/d").st_mode & 07777, 0750u);
  EXPECT_EQ(ns_of(lstat_of(dest + "/d").st_mtim), d.mtime());
  EXPECT_EQ(read_file(dest + "/d/inner"), "x");

  // The destination itself as the archived root directory.
  Item root = node(".", S_IFDIR | 0711);
  extract(root);
  EXPECT_EQ(lstat_of(dest).st_mode & 07777, 0711u);
  EXPECT_EQ(ns_of(lstat_of(dest).st_mtim), root.mtime());

  Item fifo = node("fifo", S_IFIFO | 0604);
  extract(fifo);
  struct ::stat sf = lstat_of(dest + "/fifo");
  EXPECT_TRUE(S_ISFIFO(sf.st_mode));
  EXPECT_EQ(sf.st_mode & 07777, 0604u);
  EXPECT_EQ(ns_of(sf.st_mtim), fifo.mtime());

  // noxattrs leaves them out.
  if (xattrs) {
    ExtractSource plain = src;
    plain.noxattrs = true;
    Item g = file("g", {"g"});
    g.set_xattrs({{"user.key", "v"}});
    extract_item(plain, g);
    EXPECT_TRUE(xattr::get_all(dest + "/g").empty());
  }
}

TEST_F(ExtractTest, AclsAreRestoredByDescriptorAndByName) {
  const std::string access = "user::rw-\nuser:4321:r--:4321\ngroup::r--\nmask::r--\nother::---";
  const std::string dflt = "user::rwx\ngroup::r-x\ngroup:4322:r-x:4322\nmask::r-x\nother::---";
  Item f = file("f", {"x"}, 0640);
  f.set_acl_access(access);
  Item fifo = node("fifo", S_IFIFO | 0640);
  fifo.set_acl_access(access);
  Item d = node("d", S_IFDIR | 0750);
  d.set_acl_default(dflt);
  extract(f);
  extract(fifo);
  extract(d);
  auto acls_of = [&](const std::string& p) {
    platform::AclMap m;
    platform::acl_get(p, m, lstat_of(p), true);
    return m;
  };
  if (acls_of(dest + "/f").empty()) GTEST_SKIP() << "no ACLs on this file system";
  EXPECT_EQ(acls_of(dest + "/f")["acl_access"].data, access);
  EXPECT_EQ(acls_of(dest + "/fifo")["acl_access"].data, access);
  EXPECT_EQ(acls_of(dest + "/d")["acl_default"].data, dflt);

  ExtractSource plain = src;
  plain.noacls = true;
  extract_item(plain, f);
  EXPECT_TRUE(acls_of(dest + "/f").empty());
}

// Archives may carry the file system's own form of an ACL among the extended attributes:
// extraction never sets it from there, so --noacls and --numeric-ids alone decide.
TEST_F(ExtractTest, AclAttributesAmongAnItemsXattrsAreNeverSet) {
  const std::string stored = "user::rw-\nuser:4321:r--:4321\ngroup::r--\nmask::r--\nother::---";
  const std::string dflt = "user::rwx\ngroup::r-x\ngroup:4322:r-x:4322\nmask::r-x\nother::---";
  // The raw attributes of other ACLs, taken from a scratch file and directory.
  std::string raw_access, raw_default;
  try {
    write_file(outside + "/f", "");
    ASSERT_EQ(::mkdir((outside + "/d").c_str(), 0755), 0);
    platform::acl_set(outside + "/f", {{"acl_access", Bytes("user::rw-\nuser:1234:rw-:1234\ngroup::r--\nmask::rw-\nother::---")}},
                      true);
    platform::acl_set(outside + "/d", {{"acl_default", Bytes("user::rwx\nuser:1234:rwx:1234\ngroup::r-x\nmask::rwx\nother::---")}},
                      true);
    raw_access = platform::getxattr(outside + "/f", Bytes("system.posix_acl_access")).data;
    raw_default = platform::getxattr(outside + "/d", Bytes("system.posix_acl_default")).data;
  } catch (const OSError& e) {
    GTEST_SKIP() << "no ACLs on this file system: " << e.get_message();
  }
  auto acls_of = [&](const std::string& p) {
    platform::AclMap m;
    platform::acl_get(p, m, lstat_of(p), true);
    return m;
  };
  Item f = file("f", {"x"}, 0640);
  f.set_xattrs({{"system.posix_acl_access", raw_access}, {"user.kept", "v"}});
  Item d = node("d", S_IFDIR | 0750);
  d.set_xattrs({{"system.posix_acl_default", raw_default}});
  for (bool noacls : {true, false}) {
    SCOPED_TRACE(noacls);
    ExtractSource o = src;
    o.noacls = noacls;
    if (!noacls) {
      f.set_acl_access(stored);
      d.set_acl_default(dflt);
    }
    extract_item(o, f);
    extract_item(o, d);
    platform::AclMap want_f, want_d;
    if (!noacls) {
      want_f["acl_access"] = Bytes(stored);
      want_d["acl_default"] = Bytes(dflt);
    }
    EXPECT_EQ(acls_of(dest + "/f"), want_f);
    EXPECT_EQ(acls_of(dest + "/d"), want_d);
    EXPECT_EQ(lstat_of(dest + "/f").st_mode & 07777, 0640u);
    auto xs = xattr::get_all(dest + "/f");
    std::erase_if(xs, [](const auto& x) { return xattr::is_acl_attribute(x.first.data); });
    if (!xs.empty()) {
      EXPECT_EQ(xs, (xattr::XattrMap{{Bytes("user.kept"), Bytes("v")}}));
    }
    std::filesystem::remove_all(dest + "/d");
  }
}

TEST_F(ExtractTest, RestoreAttrsByPathDoesNotFollowTheLastComponent) {
  write_file(outside + "/t", "t");
  ASSERT_EQ(::chmod((outside + "/t").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((outside + "/t").c_str(), (dest + "/l").c_str()), 0);
  write_file(dest + "/f", "f");
  Item meta = node("ignored", S_IFREG | 0604);
  restore_attrs(src, dest + "/f", meta);
  EXPECT_EQ(lstat_of(dest + "/f").st_mode & 07777, 0604u);
  EXPECT_EQ(ns_of(lstat_of(dest + "/f").st_mtim), meta.mtime());
  // A link named by path: its own times, neither the target's mode nor its times.
  Item link_meta = node("ignored", S_IFLNK | 0777);
  restore_attrs(src, dest + "/l", link_meta, true);
  EXPECT_EQ(ns_of(lstat_of(dest + "/l").st_mtim), link_meta.mtime());
  EXPECT_EQ(lstat_of(outside + "/t").st_mode & 07777, 0600u);
  EXPECT_NE(ns_of(lstat_of(outside + "/t").st_mtim), link_meta.mtime());
  // Even when the caller forgets to say it is a link, its target keeps its mode.
  restore_attrs(src, dest + "/l", meta);
  EXPECT_EQ(lstat_of(outside + "/t").st_mode & 07777, 0600u);
}

TEST_F(ExtractTest, DevicesAreCreatedWithTheirNumbers) {
  Item dev = node("null", S_IFCHR | 0620);
  dev.set_rdev(static_cast<int64_t>(makedev(1, 3)));
  try {
    extract(dev);
  } catch (const BackupOSError& e) {
    if (e.errno_ == EPERM) GTEST_SKIP() << "no right to make device nodes here";
    throw;
  }
  struct ::stat st = lstat_of(dest + "/null");
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(st.st_mode & 07777, 0620u);
}

// As an unprivileged user the owner change fails silently; mode, times and xattrs (even of a
// read-only file) are still restored.
TEST_F(ExtractTest, UnprivilegedRestoreIgnoresOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const uid_t nobody = 65534;
  ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
  ASSERT_EQ(::chown(dest.c_str(), nobody, nobody), 0);
  const bool xattrs = user_xattrs_supported(dest);
  Item f = file("ro", {"read only"}, 0444);
  f.set_uid(0);
  f.set_gid(0);
  f.set_user("root");
  if (xattrs) f.set_xattrs({{"user.k", "v"}});
  testing_support::LogCapture logs;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(10);
    try {
      extract(f);
    } catch (...) {
      _exit(11);
    }
    _exit(get_ec() == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct ::stat st = lstat_of(dest + "/ro");
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(ns_of(st.st_mtim), f.mtime());
  if (xattrs) {
    char buf[8];
    EXPECT_EQ(::getxattr((dest + "/ro").c_str(), "user.k", buf, sizeof buf), 1);
  }
}

TEST_F(ExtractTest, UnknownTypesAndUnencodableNamesAbortBeforeRemovingAnything) {
  write_file(dest + "/sock", "keep");
  try {
    extract(node("sock", S_IFSOCK | 0755));
    ADD_FAILURE() << "accepted";
  } catch (const ExtractError& e) {
    EXPECT_EQ(e.get_message(), "Unknown archive item type " + std::to_string(S_IFSOCK | 0755));
  }
  EXPECT_EQ(read_file(dest + "/sock"), "keep");

  try {
    extract(file(std::string("a\0b", 3), {"x"}));
    ADD_FAILURE() << "accepted";
  } catch (const IncompatibleFilesystemEncodingError& e) {
    EXPECT_EQ(e.qualname(), "Archive.IncompatibleFilesystemEncodingError");
    EXPECT_EQ(e.exit_code(), EXIT_ERROR);
  }
  EXPECT_THROW(extract(symlink("sock", std::string("t\0", 2))), IncompatibleFilesystemEncodingError);
  EXPECT_EQ(read_file(dest + "/sock"), "keep");
  EXPECT_NE(make_error_by_name("Archive.IncompatibleFilesystemEncodingError", {Value("p"), Value("utf-8")}),
            nullptr);
}

// A deep tree in walk order: each directory, then its subdirectory's subtree, then a file of
// its own (so the walk goes back up one level per file). Extracted as the command does it, the
// opens per item stay bounded whatever the depth, and the tree is whole.
TEST_F(ExtractTest, DeepTreeCostsBoundedOpensPerItem) {
  constexpr int kDepth = 3000;
  std::vector<Item> items;
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += (path.empty() ? "" : "/") + std::string("d");
    items.push_back(node(path, S_IFDIR | 0750));
  }
  for (int i = kDepth; i > 0; --i) {
    path.resize(2 * i - 1);
    items.push_back(file(path + "/f", {std::to_string(i)}));
  }
  // A rule that never fires counts the opens.
  auto plan = std::make_shared<os::FaultPlan>();
  plan->keep_log = false;
  plan->fail(os::Op::Open, "", EIO, std::numeric_limits<int>::max());
  auto opens = [&] { return plan->rules[0].seen; };
  os::ScopedFaultPlan scope(plan);
  ExtractHardLinks hlm;
  ExtractDirChain chain;
  std::vector<const Item*> pending;
  int max_opens = 0;
  for (const Item& it : items) {
    int before = opens();
    while (!pending.empty() && !it.path().starts_with(pending.back()->path())) {
      extract(*pending.back(), {.dirs = &chain});
      pending.pop_back();
    }
    if (S_ISDIR(it.mode())) {
      pending.push_back(&it);
      extract(it, {.restore_attrs = false, .dirs = &chain});
    } else {
      extract(it, {.hlm = &hlm, .dirs = &chain});
    }
    max_opens = std::max(max_opens, opens() - before);
  }
  while (!pending.empty()) {
    extract(*pending.back(), {.dirs = &chain});
    pending.pop_back();
  }
  // One walk from the destination per item would be kDepth opens for the deepest ones.
  EXPECT_LE(max_opens, 70);
  EXPECT_LE(opens(), 4 * static_cast<int>(items.size()));

  // Checked and removed level by level: the paths are longer than the system resolves.
  int cur = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(cur, 0);
  for (int i = 1; i <= kDepth; ++i) {
    SCOPED_TRACE(i);
    int dir = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ASSERT_GE(dir, 0);
    struct ::stat st {};
    ASSERT_EQ(::fstat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(ns_of(st.st_mtim), 1'500'000'000'000'000'001);
    int f = ::openat(dir, "f", O_RDONLY);
    ASSERT_GE(f, 0);
    char buf[8] = {};
    EXPECT_EQ(std::string(buf, ::read(f, buf, sizeof buf)), std::to_string(i));
    ::close(f);
    // Lift the rest up a level, so that the level in hand can go.
    ASSERT_EQ(::unlinkat(dir, "f", 0), 0);
    if (i < kDepth) {
      ASSERT_EQ(::renameat(dir, "d", cur, "next"), 0);
    }
    ::close(dir);
    ASSERT_EQ(::unlinkat(cur, "d", AT_REMOVEDIR), 0);
    if (i < kDepth) {
      ASSERT_EQ(::renameat(cur, "next", cur, "d"), 0);
    }
  }
  ::close(cur);
}

TEST_F(ExtractTest, ProgressAdvancesByTheBytesOfEachChunk) {
  testing_support::LogCapture logs;
  ProgressIndicatorPercent pi(100, 0.1, 0, "%5.1f%% Extracting: %s", "extract");
  extract(file("a", {"0123456789", "01234567890123456789"}), {.pi = &pi});
  EXPECT_EQ(pi.counter, 30);
  extract(file("b", {"0123456789"}), {.dry_run = true, .pi = &pi});
  EXPECT_EQ(pi.counter, 40);
  pi.finish();
}

TEST_F(ExtractTest, CurrentFileRecordShowsTheWritePosition) {
  // Every chunk fetch is a point where a SIGUSR1 report can run.
  std::vector<std::string> seen;
  auto inner = src.fetch_many;
  src.fetch_many = [&seen, inner](std::vector<std::string> ids, bool preloaded) -> RepositoryInterface::ObjectCursor {
    auto cursor = inner(std::move(ids), preloaded);
    return [&seen, cursor]() {
      seen.push_back(InfoActivity::current());
      return cursor();
    };
  };
  extract(file("d/f", {std::string(1500, 'a'), std::string(500, 'b'), std::string(100, 'c')}));
  EXPECT_EQ(seen, (std::vector<std::string>{"d/f 0 B/???", "d/f 1.50 kB/???", "d/f 2.00 kB/???"}));
  EXPECT_EQ(InfoActivity::current(), "");
}

TEST(GetItemUidGid, ChoosesForcedThenNameThenIdThenDefault) {
  auto item = [](std::optional<std::string> user, std::optional<int64_t> uid) {
    Item it;
    if (user) {
      it.set_user(*user);
      it.set_group(*user);
    }
    if (uid) {
      it.set_uid(*uid);
      it.set_gid(*uid);
    }
    return it;
  };
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(get_item_uid_gid(item("root", 99), false, 7, 8), P(7, 8));
  EXPECT_EQ(get_item_uid_gid(item("root", 99), false), P(0, 0));
  EXPECT_EQ(get_item_uid_gid(item("root", 99), true), P(99, 99));
  EXPECT_EQ(get_item_uid_gid(item("no-such-user-zelk", 99), false), P(99, 99));
  EXPECT_EQ(get_item_uid_gid(item(std::nullopt, -5), false, std::nullopt, std::nullopt, -1, -1), P(-1, -1));
  EXPECT_EQ(get_item_uid_gid(item(std::nullopt, std::nullopt), false, std::nullopt, 3, 1, 2), P(1, 3));
}

}  // namespace
}  // namespace zelk
