// The mount backend and request handlers without a kernel: mount options, versioned names,
// the tree of archives (implied directories, lazy reading, hard links, the versions view),
// items spilled across chunks, chunked reads through the data cache, damaged files.
#include "zelk/fuse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "repo_fixture.h"
#include "scoped_env.h"
#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/helpers/datastruct.h"

namespace zelk {
namespace {

using testing_support::RepoFixture;

// The result starts with fsname=zelkfs and ro, then default_permissions unless ignore_permissions
// was given, then whatever the parser did not take for itself, in input order.
TEST(MountOptions, OwnOptionsAreTakenOutAndTheRestPassedOn) {
  MountOptions o = parse_mount_options("versions,allow_damaged_files=no,umask=0227");
  EXPECT_TRUE(o.versions);
  EXPECT_FALSE(o.allow_damaged_files);
  EXPECT_FALSE(o.ignore_permissions);
  EXPECT_EQ(o.umask, 0227);
  EXPECT_EQ(o.fuse_options, (std::vector<std::string>{"fsname=zelkfs", "ro", "default_permissions"}));

  // uid and gid accept prefixed numbers: 0x10 gives 16 and 0o7 gives 7. With ignore_permissions
  // set, default_permissions is missing from the list below.
  o = parse_mount_options("ignore_permissions,allow_other,uid=0x10,gid=0o7,versions,versions=no");
  EXPECT_TRUE(o.ignore_permissions);
  EXPECT_EQ(o.uid, 16);
  EXPECT_EQ(o.gid, 7);
  EXPECT_TRUE(o.versions);  // only the first occurrence counts; the later one goes to libfuse
  EXPECT_EQ(o.fuse_options, (std::vector<std::string>{"fsname=zelkfs", "ro", "allow_other", "versions=no"}));

  // What mount.fuse hands on from a table line: dev, suid and rw would defeat a read-only,
  // inert mount; the table's own words mean nothing to libfuse.
  o = parse_mount_options("rw,dev,suid,nodev,nosuid,noexec,exec,ro,defaults,auto,noauto,user,nouser,users,_netdev,"
                          "nofail");
  // ro shows up twice, once from the fixed start of the list and once from the input. nodev,
  // nosuid, noexec and exec pass through unchanged.
  EXPECT_EQ(o.fuse_options, (std::vector<std::string>{"fsname=zelkfs", "ro", "default_permissions", "nodev",
                                                      "nosuid", "noexec", "exec", "ro"}));

  o = parse_mount_options(std::nullopt);
  EXPECT_FALSE(o.uid.has_value());
  EXPECT_EQ(o.umask, 0);
  // A bare uid without a value is no error and leaves the field unset. The boolean value is
  // matched regardless of case, and a plain gid=12 is decimal.
  o = parse_mount_options("uid,umask,allow_damaged_files=YES,gid=12");
  EXPECT_FALSE(o.uid.has_value());
  EXPECT_EQ(o.gid, 12);
  EXPECT_TRUE(o.allow_damaged_files);
}

TEST(MountOptions, UnsupportedValuesNameTheWholeItem) {
  // A bare leading zero is refused for uid (012) although umask takes 0227. The other numbers fail
  // for lack of valid digits: 9 is not octal, and 0x has nothing after its prefix.
  for (const char* bad : {"allow_damaged_files=maybe", "versions=2", "uid=abc", "gid=0x", "umask=9", "uid=012"}) {
    try {
      // The valid option in front shows that the message quotes just the offending item, not the
      // whole option string.
      parse_mount_options(std::string("ro,") + bad);
      ADD_FAILURE() << bad;
    } catch (const MountOptionError& e) {
      EXPECT_EQ(e.get_message(), std::string("unsupported value in option: ") + bad);
    }
  }
}

// The default cache grows with the open files and stays within its byte bound, oldest out
// first; the environment's count is fixed.
TEST(MountDataCache, FollowsTheOpenFilesWithinItsBounds) {
  auto data = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  // The ids present (each lookup makes it the most recently used).
  auto ids = [](MountDataCache& c, const std::vector<std::string>& all) {
    // The result follows the order of `all`, not the order of use. Since each hit refreshes its
    // entry, a call also leaves the present ids ordered by age as listed.
    std::string in;
    for (const std::string& id : all) in += c.get(id) ? id : "";
    return in;
  };
  // Two base entries, no fixed count, 10 bytes at most.
  MountDataCache c({2, std::nullopt, 10});
  EXPECT_EQ(c.capacity(), 2u);
  // Each open file adds one entry to the base: 2 + 3 = 5.
  for (int i = 0; i < 3; ++i) c.opened();
  EXPECT_EQ(c.capacity(), 5u);
  for (const char* id : {"a", "b", "c", "d", "e"}) c.set(id, data(1));
  EXPECT_EQ(c.size(), 5u);
  c.get("a");  // now the most recently used
  // A sixth entry exceeds the capacity of 5. The lookup above has refreshed a, so b is now the
  // oldest and goes.
  c.set("f", data(1));
  EXPECT_EQ(ids(c, {"a", "b", "c", "d", "e", "f"}), "acdef");
  // Releasing also trims: capacity falls back to the base of 2, so two of the five one-byte
  // entries remain.
  for (int i = 0; i < 4; ++i) c.released();  // one more than opened: stays at 0 open files
  EXPECT_EQ(c.open_files(), 0u);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.bytes(), 2u);
  // Two open files raise the capacity to 4, so in the next steps the byte bound decides what goes,
  // not the entry count.
  c.opened();
  c.opened();
  c.set("big", data(7));  // 2 + 7 bytes fit
  EXPECT_EQ(c.size(), 3u);
  // 2 + 7 + 3 = 12 bytes. Dropping one old one-byte entry leaves 11, dropping the second leaves
  // exactly 10, which is allowed.
  c.set("more", data(3));  // 12 would not: the oldest go until it fits
  EXPECT_LE(c.bytes(), 10u);
  EXPECT_TRUE(c.get("more") && c.get("big"));
  // The entry just added is never the one evicted here, even at 50 bytes against a bound of 10.
  // Otherwise a chunk larger than the bound could not be cached at all.
  c.set("huge", data(50));  // alone over the bound: kept alone
  EXPECT_EQ(c.size(), 1u);
  c.erase("huge");
  // Erasing an id that is not present must leave the byte count alone; it ends at exactly 0.
  c.erase("absent");
  EXPECT_EQ(c.bytes(), 0u);

  // With a fixed count neither open files nor bytes matter: ten opens leave the capacity at 3, and
  // 3000 bytes stay cached although the byte limit is 0.
  MountDataCache fixed({3, 3, 0});
  for (int i = 0; i < 10; ++i) fixed.opened();
  EXPECT_EQ(fixed.capacity(), 3u);
  for (const char* id : {"a", "b", "c", "d"}) fixed.set(id, data(1000));
  EXPECT_EQ(ids(fixed, {"a", "b", "c", "d"}), "bcd");
}

TEST(MountDataCache, LimitsComeFromTheEnvironmentOrTheProcessorCount) {
  zelk::testing::ScopedEnv env;
  // Unset first, so that a value from the environment running the tests cannot decide the result.
  env.set("ZELK_MOUNT_DATA_CACHE_ENTRIES", std::nullopt);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  MountDataCache::Limits l = mount_data_cache_limits();
  // sysconf can return -1, which counts as one processor.
  EXPECT_EQ(l.base_entries, size_t(cpus < 1 ? 1 : cpus));
  EXPECT_FALSE(l.fixed_entries.has_value());
  EXPECT_EQ(l.max_bytes, MOUNT_DATA_CACHE_MAX_BYTES);
  // Counts below 1 are raised to 1, so the cache can hold at least the chunk being read.
  for (const auto& [text, n] : std::vector<std::pair<std::string, size_t>>{{"5", 5}, {"0", 1}, {"-3", 1}}) {
    env.set("ZELK_MOUNT_DATA_CACHE_ENTRIES", text);
    l = mount_data_cache_limits();
    EXPECT_EQ(l.fixed_entries, std::optional<size_t>(n)) << text;
  }
  // Text that is no number is an error, not a silent return to the default sizing.
  env.set("ZELK_MOUNT_DATA_CACHE_ENTRIES", "many");
  EXPECT_THROW(mount_data_cache_limits(), Error);
}

// The number goes before the last extension, so archive.tar.gz splits at .gz. A leading dot starts
// no extension: .profile gets the number at its end.
TEST(VersionedName, ExtensionAndLeadingDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.00003.pdf"},
      {"Makefile", "Makefile.00003"},
      {"archive.tar.gz", "archive.tar.00003.gz"},
      {".profile", ".profile.00003"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fuse_versioned_name(in, 3), out);
  // Five digits are a minimum width: 123456 is written in full, not cut.
  EXPECT_EQ(fuse_versioned_name("x.y", 123456), "x.123456.y");
}

// Numbers up to 999999 are used as they are; from 1000000 on they jump to FUSE_SYNTH_HIGH_BASE or
// above. The synthetic check must therefore recognise both ranges while rejecting item inodes.
TEST(SyntheticInodes, StayApartFromItemInodesBeyondTheirRange) {
  EXPECT_EQ(fuse_synthetic_inode(1), 1u);
  EXPECT_EQ(fuse_synthetic_inode(999999), 999999u);
  EXPECT_GE(fuse_synthetic_inode(1000000), FUSE_SYNTH_HIGH_BASE);
  EXPECT_TRUE(fuse_is_synthetic_inode(fuse_synthetic_inode(2000000)));
  EXPECT_FALSE(fuse_is_synthetic_inode(FUSE_ITEM_INODE_BASE + 123));
}

// Builds archives in a real test repository and calls the request handlers directly. A test first
// saves its archives with archive(), then calls mount(), which takes the manifest's archive list
// at that moment, and then works with inodes from ino(), lookup() and opendir().
class MountBackend : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    make_repo();
    Cache::Options o;
    o.path = base + "/cache";
    cache = std::make_unique<LocalCache>(*manifest, o);
  }
  // Users go before what they use: ops was built on *decrypted, and the cache on the manifest that
  // the base class provides. cache is null if SetUp ended before creating it.
  void TearDown() override {
    ops.reset();
    decrypted.reset();
    if (cache) cache->close();
    cache.reset();
    RepoFixture::TearDown();
  }

  // The chunk list of `data` cut into pieces of `piece` bytes, stored through the cache.
  ChunkList store(Archive& a, const std::string& data, size_t piece = 1 << 20) {
    // Each id is the hash of its piece, so equal pieces get the same id. With the default piece
    // size 1.5 MiB gives two chunks, of 1 MiB and 512 KiB; empty data gives an empty list.
    ChunkList out;
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string part = data.substr(at, piece);
      out.push_back(cache->add_chunk(manifest->key->id_hash(part), StableDict(), part, a.stats));
    }
    return out;
  }
  Item file(Archive& a, const std::string& path, const std::string& data, int64_t mtime = 1000) {
    Item it;
    it.set_path(path);
    it.set_mode(S_IFREG | 0644);
    it.set_mtime(mtime);
    it.set_uid(0);
    it.set_gid(0);
    it.set_chunks(store(a, data));
    it.set_size(int64_t(data.size()));
    return it;
  }
  // The fixed mtime of 777 lets a test tell a directory's own record from the default made for an
  // implied directory.
  static Item dir(const std::string& path, int64_t mode = 0700) {
    Item it;
    it.set_path(path);
    it.set_mode(S_IFDIR | mode);
    it.set_mtime(777);
    return it;
  }
  // Saves an archive `name` made of `items` (built by `make` inside the archive's scope).
  void archive(const std::string& name, const std::function<std::vector<Item>(Archive&)>& make) {
    // Items are added in the order `make` returns them, and tests rely on it: it decides whether a
    // directory is implied before its record arrives and which hard link comes first.
    ArchiveOptions o;
    o.create = true;
    Archive a(*manifest, name, cache.get(), o);
    for (Item& it : make(a)) a.add_item(it);
    a.save();
  }
  // The operations over every archive of the manifest, with the own options of `options`.
  FuseOperations& mount(const std::string& options = {}, std::function<bool(const std::string&)> exclude = {}) {
    // The returned reference is valid until the next mount() or TearDown(), since both destroy the
    // previous FuseOperations. Inodes and handles belong to that object and must be fetched again
    // after remounting.
    ObjectCacheOptions co;
    co.decrypted_cache = manifest->repo_objs.get();
    decrypted = cache_if_remote(*access, co);
    FuseBackendArgs args;
    args.archives = manifest->archives.list();
    if (exclude)
      args.make_filter = [exclude] {
        // The filter returns false to exclude a path. For an accepted one it also hands back the
        // path to show, here unchanged, when the caller passes a place for it.
        return std::function<bool(const std::string&, std::string*)>(
            [exclude](const std::string& p, std::string* s) {
              if (exclude(p)) return false;
              if (s) *s = p;
              return true;
            });
      };
    ops = std::make_unique<FuseOperations>(*manifest, std::move(args), *decrypted);
    ops->prepare(parse_mount_options(options));
    return *ops;
  }
  // Resolving a name does not read a pending archive, so tests call opendir() or lookup() on the
  // archive's directory before asking for a path inside it.
  uint64_t ino(const std::string& path) { return ops->find_inode(path); }
  // Accepts a plain inode as well as the value opendir() returned. The callback never returns
  // false, so the listing is not cut short as it is when a kernel buffer fills up.
  std::vector<std::string> names(uint64_t dir, int64_t offset = 0) {
    std::vector<std::string> out;
    ops->readdir(dir, offset, [&](const std::string& n, const FuseAttr&, int64_t) {
      out.push_back(n);
      return true;
    });
    return out;
  }

  std::unique_ptr<LocalCache> cache;
  std::unique_ptr<RepositoryNoCache> decrypted;
  std::unique_ptr<FuseOperations> ops;
};

TEST_F(MountBackend, ArchivesAreReadOnFirstLookupAndImpliedDirectoriesGetTheirRecord) {
  // The file comes before its parent's record, so a and b are first created as implied
  // directories.
  archive("one", [&](Archive& a) { return std::vector<Item>{file(a, "a/b/c", "ccc"), dir("a", 0750)}; });
  archive("two", [&](Archive& a) { return std::vector<Item>{file(a, "x", "xx"), dir("e")}; });
  FuseOperations& fs = mount("umask=0227");
  EXPECT_EQ(fs.pending_archive_count(), 2u);
  EXPECT_EQ(fs.getattr(1).mode, S_IFDIR | 0550);
  EXPECT_EQ(names(1), (std::vector<std::string>{".", "..", "one", "two"}));
  // Offset 2 resumes after the two dot entries.
  EXPECT_EQ(names(1, 2), (std::vector<std::string>{"one", "two"}));

  uint64_t one = ino("one");
  EXPECT_EQ(fs.archives_read, 0u);
  FuseAttr a = fs.lookup(one, "a");
  EXPECT_EQ(fs.archives_read, 1u);
  // A second lookup in the same archive must not read it again.
  fs.lookup(one, "a");
  EXPECT_EQ(fs.archives_read, 1u);
  EXPECT_EQ(fs.pending_archive_count(), 1u);
  // a was implied by a/b/c first (synthetic), then its own record replaced the default one.
  EXPECT_TRUE(fuse_is_synthetic_inode(a.ino));
  EXPECT_EQ(a.mode, S_IFDIR | 0550);  // 0750 with 0227 cleared
  EXPECT_EQ(a.mtime, 777);
  // b has no record of its own in the archive, so it keeps the default attributes and a synthetic
  // inode.
  uint64_t b = ino("one/a/b");
  EXPECT_TRUE(fuse_is_synthetic_inode(b));
  EXPECT_EQ(names(b), (std::vector<std::string>{".", "..", "c"}));
  EXPECT_EQ(fs.lookup(b, "..").ino, a.ino);
  // The root is its own parent.
  EXPECT_EQ(fs.lookup(1, "..").ino, 1u);
  FuseAttr c = fs.lookup(b, "c");
  EXPECT_FALSE(fuse_is_synthetic_inode(c.ino));
  EXPECT_EQ(c.size, 3);
  EXPECT_EQ(fs.read(fs.open(c.ino), 0, 100), "ccc");
  EXPECT_THROW(fs.lookup(b, "nope"), FuseErrno);

  uint64_t two = ino("two");
  // opendir() triggers the reading just as lookup() does. Entries keep archive order: x precedes e
  // because it was added first.
  EXPECT_EQ(names(fs.opendir(two)), (std::vector<std::string>{".", "..", "x", "e"}));
  EXPECT_EQ(fs.archives_read, 2u);
  // A directory without entries lists only itself and its parent.
  EXPECT_EQ(names(fs.opendir(ino("two/e"))), (std::vector<std::string>{".", ".."}));
}

TEST_F(MountBackend, PathsWithDotAndEmptyElementsArePlacedByTheirNormalForm) {
  // Older imports of "tar -C d -cf x.tar ." stored names like these.
  const std::string hlid(32, 'h');
  // "." maps to the archive's own directory and adds no entry, while "././x//y" becomes x/y with x
  // implied. Indexes 4 and 5 below are h1 and h2.
  archive("dots", [&](Archive& a) {
    std::vector<Item> v{dir("."), dir("./sub", 0750), file(a, "./sub/f", "fff"), file(a, "././x//y", "yy"),
                        file(a, "./h1", "linked"), file(a, "./sub/./h2", "linked")};
    v[4].set_hlid(hlid);
    v[5].set_hlid(hlid);
    return v;
  });
  FuseOperations& fs = mount();
  uint64_t top = ino("dots");
  EXPECT_EQ(names(fs.opendir(top)), (std::vector<std::string>{".", "..", "sub", "x", "h1"}));
  uint64_t sub = ino("dots/sub");
  EXPECT_EQ(fs.getattr(sub).mode, S_IFDIR | 0750);
  EXPECT_EQ(names(sub), (std::vector<std::string>{".", "..", "f", "h2"}));
  EXPECT_EQ(fs.read(fs.open(fs.lookup(sub, "f").ino), 0, 10), "fff");
  EXPECT_EQ(fs.read(fs.open(ino("dots/x/y")), 0, 10), "yy");
  EXPECT_EQ(fs.lookup(sub, "h2").ino, fs.lookup(top, "h1").ino);
  EXPECT_EQ(fs.getattr(ino("dots/h1")).nlink, 2u);
}

TEST_F(MountBackend, HardLinksShareOneInodeAndAnExcludedFirstMemberIsReplaced) {
  const std::string hlid(32, 'h');
  archive("hl", [&](Archive& a) {
    std::vector<Item> v;
    for (const char* p : {"d/one", "d/two", "d/three"}) {
      v.push_back(file(a, p, "shared"));
      v.back().set_hlid(hlid);
    }
    return v;
  });
  FuseOperations& fs = mount();
  fs.opendir(ino("hl"));
  uint64_t d = ino("hl/d");
  FuseAttr one = fs.lookup(d, "one"), two = fs.lookup(d, "two"), three = fs.lookup(d, "three");
  EXPECT_EQ(one.ino, two.ino);
  EXPECT_EQ(one.ino, three.ino);
  EXPECT_EQ(fs.getattr(one.ino).nlink, 3u);
  EXPECT_EQ(fs.read(three.ino, 0, 10), "shared");

  // With the first member filtered out, d/two has to supply the inode and contents for the group,
  // and the link count drops to the two visible names.
  FuseOperations& ex = mount({}, [](const std::string& p) { return p == "d/one"; });
  ex.opendir(ino("hl"));
  d = ino("hl/d");
  EXPECT_THROW(ex.lookup(d, "one"), FuseErrno);
  two = ex.lookup(d, "two");
  three = ex.lookup(d, "three");
  EXPECT_EQ(two.ino, three.ino);
  EXPECT_EQ(two.nlink, 2u);
}

TEST_F(MountBackend, VersionsViewNumbersEachChangeOfContents) {
  // Archives 1 and 2 hold equal contents and share version 1; archive 3 differs and becomes
  // version 2.
  archive("1", [&](Archive& a) { return std::vector<Item>{file(a, "doc/name.ext", "first", 1)}; });
  archive("2", [&](Archive& a) { return std::vector<Item>{file(a, "doc/name.ext", "first", 2)}; });
  archive("3", [&](Archive& a) { return std::vector<Item>{file(a, "doc/name.ext", "second", 3)}; });
  FuseOperations& fs = mount("versions");
  // This view merges all archives into one tree, so they are read while mounting instead of on
  // first access.
  EXPECT_EQ(fs.pending_archive_count(), 0u);
  // The path has no archive name in front, and the file itself has become a directory holding its
  // versions.
  uint64_t vdir = ino("doc/name.ext");
  EXPECT_TRUE(S_ISDIR(fs.getattr(vdir).mode));
  EXPECT_EQ(names(vdir), (std::vector<std::string>{".", "..", "name.00001.ext", "name.00002.ext"}));
  FuseAttr v1 = fs.lookup(vdir, "name.00001.ext"), v2 = fs.lookup(vdir, "name.00002.ext");
  EXPECT_EQ(v1.mtime, 2);  // the later archive's item of the same contents
  EXPECT_EQ(fs.read(v1.ino, 0, 100), "first");
  EXPECT_EQ(fs.read(v2.ino, 0, 100), "second");
}

TEST_F(MountBackend, AnItemSpanningThreeChunksIsReadBackFromTheSpillFile) {
  const std::string big(1536 * 1024, 'v');
  archive("s", [&](Archive& a) {
    std::vector<Item> v;
    for (int i = 0; i < 50; ++i) v.push_back(file(a, "small" + std::to_string(i), "s"));
    Item it = file(a, "big", "b");
    it.set_xattrs({{"user.big", big}, {"user.empty", ""}});
    v.push_back(it);
    v.push_back(file(a, "after", "aa"));
    return v;
  });
  FuseOperations& fs = mount();
  fs.opendir(ino("s"));
  EXPECT_EQ(fs.cache().direct_entries, 1u);
  // The spill file has to hold the whole serialized item, whose one attribute value alone is 1.5
  // MiB.
  EXPECT_EQ(fs.cache().spill_size() > big.size(), true);
  uint64_t b = ino("s/big");
  EXPECT_EQ(fs.listxattr(b), (std::vector<std::string>{"user.big", "user.empty"}));
  EXPECT_EQ(fs.getxattr(b, "user.big"), big);
  // An empty value is a valid answer, unlike a missing name, which fails with ENODATA.
  EXPECT_EQ(fs.getxattr(b, "user.empty"), "");
  try {
    fs.getxattr(b, "user.none");
    ADD_FAILURE();
  } catch (const FuseErrno& e) {
    EXPECT_EQ(e.err, ENODATA);
  }
  // Items on both sides of the large one must still be found at their right positions.
  EXPECT_EQ(fs.read(ino("s/after"), 0, 10), "aa");
  EXPECT_EQ(fs.read(ino("s/small7"), 0, 10), "s");
}

// Older archives carry the kernel's form of ACLs among an item's xattrs; the mount shows ACLs
// as extraction restores them, so it leaves those two names out.
TEST_F(MountBackend, AclAttributesAmongAnItemsXattrsAreNotShown) {
  archive("x", [&](Archive& a) {
    Item it = file(a, "f", "data");
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    it.set_xattrs({{"system.posix_acl_access", std::string("\x02\0\0\0", 4)},
                   {"system.posix_acl_default", std::string("\x02\0\0\0", 4)},
                   {"user.kept", "v"}});
    return std::vector<Item>{it};
  });
  FuseOperations& fs = mount();
  fs.opendir(ino("x"));
  uint64_t f = ino("x/f");
  EXPECT_EQ(fs.listxattr(f), (std::vector<std::string>{"user.kept"}));
  EXPECT_EQ(fs.getxattr(f, "user.kept"), "v");
  // Asking for a hidden name directly must agree with the list and fail like an absent attribute.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    try {
      fs.getxattr(f, name);
      ADD_FAILURE() << name;
    } catch (const FuseErrno& e) {
      EXPECT_EQ(e.err, ENODATA);
    }
  }
}

TEST_F(MountBackend, ChunkedReadsFetchEachChunkOnceAndReadBackwardsCorrectly) {
  std::string data(3 << 20, '\0');
  // The byte is taken from bits 13 to 20 of the product. Moving 1 MiB on flips bit 20, so
  // neighbouring chunks differ; moving 2 MiB changes none of these bits, so the first and third
  // chunks are equal and share one id.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  archive("r", [&](Archive& a) { return std::vector<Item>{file(a, "f", data)}; });
  zelk::testing::ScopedEnv env2;
  // Must be set before mount() for the new cache to pick it up.
  env2.set("ZELK_MOUNT_DATA_CACHE_ENTRIES", "2");
  FuseOperations& fs = mount();
  EXPECT_EQ(fs.data_cache_capacity(), 2u);
  fs.opendir(ino("r"));
  uint64_t f = fs.open(ino("r/f"));
  // 3 MiB in pieces of 128 KiB makes 24 reads, eight for each 1 MiB chunk.
  const size_t piece = 128 * 1024;
  std::string got;
  for (size_t at = 0; at < data.size(); at += piece) got += fs.read(f, int64_t(at), piece);
  EXPECT_EQ(got, data);
  // Three fetches for 24 reads: a chunk stays cached until its last byte is read. The third chunk
  // is fetched although it equals the first, because that one has already left the cache.
  EXPECT_EQ(fs.content_fetches, 3u);
  EXPECT_EQ(fs.data_cache_size(), 0u);  // each chunk left the cache once read to its end
  // Reading at the end of the file yields nothing and is no error.
  EXPECT_EQ(fs.read(f, int64_t(data.size()), piece), "");
  // Backwards: every read starts its walk over again and still gives the right bytes.
  for (size_t at = data.size(); at > 0; at -= piece)
    ASSERT_EQ(fs.read(f, int64_t(at - piece), piece), data.substr(at - piece, piece)) << at;
  // A read across a chunk boundary.
  EXPECT_EQ(fs.read(f, (1 << 20) - 5, 10), data.substr((1 << 20) - 5, 10));
}

// More sequential readers than processors, taking turns as the kernel interleaves them:
// with the default sizing none evicts another's chunk, so each chunk is fetched once.
TEST_F(MountBackend, ParallelReadersBeyondTheProcessorCountFetchEachChunkOnce) {
  zelk::testing::ScopedEnv env2;
  env2.set("ZELK_MOUNT_DATA_CACHE_ENTRIES", std::nullopt);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // With 8 processors this makes 12 readers; once all files are open the cache has room for 8 + 12
  // = 20 entries, more than the one current chunk each reader needs.
  const size_t readers = size_t(cpus < 1 ? 1 : cpus) + 4;
  std::vector<std::string> contents;
  for (size_t i = 0; i < readers; ++i) {
    std::string data(2 << 20, '\0');
    // The shift by 7 * i gives each file different bytes, so readers cannot profit from each
    // other's chunks.
    for (size_t j = 0; j < data.size(); ++j) data[j] = char(((j + 7 * i) * 2654435761u) >> 13);
    contents.push_back(data);
  }
  archive("p", [&](Archive& a) {
    std::vector<Item> v;
    for (size_t i = 0; i < readers; ++i) v.push_back(file(a, "f" + std::to_string(i), contents[i]));
    return v;
  });
  FuseOperations& fs = mount();
  fs.opendir(ino("p"));
  std::vector<uint64_t> handles;
  // All files are opened before any is read, so the cache has its full size from the first read
  // on.
  for (size_t i = 0; i < readers; ++i) handles.push_back(fs.open(ino("p/f" + std::to_string(i))));
  const size_t piece = 128 * 1024;
  std::vector<std::string> got(readers);
  for (size_t at = 0; at < (2u << 20); at += piece)
    for (size_t i = 0; i < readers; ++i) got[i] += fs.read(handles[i], int64_t(at), piece);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 2 MiB.
  for (size_t i = 0; i < readers; ++i) EXPECT_TRUE(got[i] == contents[i]) << i;
  // Each 2 MiB file has two chunks.
  EXPECT_EQ(fs.content_fetches, 2 * readers);
  EXPECT_EQ(fs.data_cache_size(), 0u);
}

TEST_F(MountBackend, DamagedFilesOpenOnlyWhenAllowed) {
  archive("d", [&](Archive& a) {
    Item it = file(a, "damaged", std::string(10, '\0'));
    // The presence of chunks_healthy is what marks the file as damaged. The chunk list itself
    // stays readable, so the last step can still get its ten zero bytes.
    it.set_chunks_healthy(it.chunks());
    return std::vector<Item>{it, file(a, "fine", "ok")};
  });
  {
    FuseOperations& fs = mount();
    fs.opendir(ino("d"));
    // Drops what was logged so far, so the text searched below comes from this open() alone.
    testing_support::take_log();
    try {
      fs.open(ino("d/damaged"));
      ADD_FAILURE();
    } catch (const FuseErrno& e) {
      EXPECT_EQ(e.err, EIO);
    }
    std::string log = testing_support::take_log();
    EXPECT_NE(log.find("File has damaged (all-zero) chunks. Try running zelk check --repair. Mount with "
                       "allow_damaged_files to read damaged files."),
              std::string::npos)
        << log;
    EXPECT_EQ(fs.read(fs.open(ino("d/fine")), 0, 9), "ok");
  }
  FuseOperations& fs = mount("allow_damaged_files");
  fs.opendir(ino("d"));
  EXPECT_EQ(fs.read(fs.open(ino("d/damaged")), 0, 100), std::string(10, '\0'));
}

TEST_F(MountBackend, AnArchiveThatFailsToReadStaysPendingAndShowsNothing) {
  archive("bad", [&](Archive& a) { return std::vector<Item>{file(a, "x", "x")}; });
  Archive loaded(*manifest, "bad");
  const Value listed = loaded.metadata.get("items");
  // Deletes the chunks holding the item stream but not the archive's metadata, so the archive is
  // still listed and fails when its items are read.
  for (const Value& v : listed.as_list()) access->delete_(v.as_bytes().data, true);
  repo->commit();
  FuseOperations& fs = mount();
  uint64_t bad = ino("bad");
  EXPECT_ANY_THROW(fs.lookup(bad, "x"));
  EXPECT_EQ(fs.pending_archive_count(), 1u);
  // readdir() on the plain inode does not try the archive again, and the failed attempt has left
  // no partial entries.
  EXPECT_EQ(names(bad), (std::vector<std::string>{".", ".."}));
  EXPECT_ANY_THROW(fs.opendir(bad));
  // The counter includes failed attempts: one from lookup() and one from opendir(), which tries
  // again because the archive is still pending.
  EXPECT_EQ(fs.archives_read, 2u);
}

}  // namespace
}  // namespace zelk
