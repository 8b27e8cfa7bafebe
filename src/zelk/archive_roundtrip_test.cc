// End-to-end proofs of the archive engine: a real tree backed up by the create-side processors
// into a real local repository, saved, loaded afresh from the stored manifest and extracted
// into a new directory must come back identical; plus the path-safety and per-file failure paths.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "testsupport.h"
#include "tree_diff.h"
#include "zelk/archive.h"
#include "zelk/archive_processors.h"
#include "zelk/extract.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::RepoFixture;

ArchiveOptions creating() {
  ArchiveOptions o;
  o.create = true;
  return o;
}

// One create run: an archive in create mode with the processors wired to it.
struct CreateRun {
  CreateRun(Manifest& manifest, ChunkCache& cache, const std::string& name, bool sparse)
      : archive(manifest, name, &cache, creating()),
        chunks(*manifest.key, cache, [this](Item& i, bool sp, Statistics* s) { archive.add_item(i, sp, s); },
               [this] { archive.prepare_checkpoint(); }, [this] { archive.write_checkpoint(); }),
        procs(collector, cache, *manifest.key, [this](Item& i, bool sp, Statistics* s) { archive.add_item(i, sp, s); },
              wrap_chunks(), ChunkerParams("fixed,1048576"),
              {.sparse = sparse,
               .file_status_printer = [this](const std::string& status, const std::string& path) {
                 printed[path] = status;
               }}) {}

  FilesystemObjectProcessors::ProcessFileChunksFn wrap_chunks() {
    return [this](Item& item, ChunkCache& c, Statistics& s, bool sp, const ChunkIter& it) {
      FilesystemObjectProcessors::bind(chunks)(item, c, s, sp, it);
      if (after_read) after_read(item);
    };
  }

  // What the walker does for one object: the operation of its type. Per-file failures are
  // collected (the walker warns and goes on).
  void process(const std::string& path, int parent_fd, const std::string& name, const struct ::stat& st,
               bool last_try = false) {
    try {
      std::optional<std::string> status;
      switch (st.st_mode & S_IFMT) {
        case S_IFDIR: status = procs.process_dir(path, parent_fd, name, st); break;
        case S_IFREG:
          status = procs.process_file(path, parent_fd, name, st, flags_normal, last_try);
          break;
        case S_IFLNK: status = procs.process_symlink(path, parent_fd, name, st); break;
        case S_IFIFO: status = procs.process_fifo(path, parent_fd, name, st); break;
        case S_IFBLK: status = procs.process_dev(path, parent_fd, name, st, "b"); break;
        case S_IFCHR: status = procs.process_dev(path, parent_fd, name, st, "c"); break;
        default: FAIL() << "unexpected type of " << path;
      }
      if (status) printed[path] = *status;
    } catch (const BackupOSError& e) {
      errors[path] = "BackupOSError " + e.get_message();
    } catch (const BackupError& e) {
      errors[path] = "BackupError " + e.get_message();
    }
  }

  // A small recursive walk below the directory `root`, which must be the working directory
  // (by-path metadata reads use the item paths, as the walker's paths are relative to it).
  void walk(const std::string& root, const std::string& rel = "") {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
    ASSERT_GE(dfd, 0) << dir;
    std::vector<std::string> names;
    {
      int lfd = ::dup(dfd);
      DIR* d = ::fdopendir(lfd);
      ASSERT_NE(d, nullptr);
      while (struct dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      struct ::stat st;
      ASSERT_EQ(::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
      process(path, dfd, name, st);
      if (S_ISDIR(st.st_mode)) walk(root, path);
    }
    ::close(dfd);
  }

  MetadataCollector collector;
  Archive archive;
  ChunksProcessor chunks;
  FilesystemObjectProcessors procs;
  std::function<void(Item&)> after_read;
  std::map<std::string, std::string> printed, errors;
};

// The repository as extraction sees it, keeping a ledger of preloading: a remote repository
// holds every announced chunk until it is fetched as preloaded, so each announcement must be
// claimed exactly once, also by items that fail.
class PreloadLedger : public RepositoryInterface {
 public:
  explicit PreloadLedger(RepositoryInterface& inner) : inner_(inner) {}
  std::string repository_id() const override { return inner_.repository_id(); }
  std::string location_text() const override { return inner_.location_text(); }
  std::string key_filename() const override { return inner_.key_filename(); }
  std::string load_key() override { return inner_.load_key(); }
  void save_key(std::string_view keydata) override { inner_.save_key(keydata); }
  std::string get(std::string_view id, bool read_data) override { return inner_.get(id, read_data); }
  ObjectCursor get_many(std::vector<std::string> ids, bool read_data, bool is_preloaded) override {
    if (!is_preloaded) return inner_.get_many(std::move(ids), read_data, false);
    auto pos = std::make_shared<size_t>(0);
    auto cursor = inner_.get_many(ids, read_data, true);
    return [this, ids, pos, cursor]() -> std::optional<std::string> {
      auto obj = cursor();
      if (obj) {
        auto it = pending.find(ids[*pos]);
        if (it == pending.end()) {
          ++unannounced;
        } else {
          pending.erase(it);
        }
        ++*pos;
      }
      return obj;
    };
  }
  void put(std::string_view id, std::string_view data, bool wait) override { inner_.put(id, data, wait); }
  void delete_(std::string_view id, bool wait) override { inner_.delete_(id, wait); }
  void preload(const std::vector<std::string>& ids) override {
    pending.insert(ids.begin(), ids.end());
    announced += ids.size();
  }
  size_t len() override { return inner_.len(); }
  std::vector<std::string> list(std::optional<size_t> limit, std::optional<std::string> marker) override {
    return inner_.list(limit, std::move(marker));
  }
  void commit(bool compact, double threshold) override { inner_.commit(compact, threshold); }
  void rollback() override { inner_.rollback(); }

  std::multiset<std::string> pending;  // announced, not yet fetched as preloaded
  int unannounced = 0;                 // fetched as preloaded without an announcement
  size_t announced = 0;

 private:
  RepositoryInterface& inner_;
};

class RoundTripBase : public RepoFixture {
 protected:
  // A repository with a key of `mode`, its cache, and empty source and destination directories.
  void start(const std::string& mode) {
    RepoFixture::SetUp();
    env.set("ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes");
    sig_int().reset_for_tests();
    make_repo(mode);
    open_cache();
    src = base + "/src";
    dest = base + "/dest";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir("/"), 0);
    if (cache) cache->close();
    cache.reset();
    RepoFixture::TearDown();
  }

  // (Re)opens the local cache; `files_cache_mode` "d" leaves the files cache off.
  void open_cache(const std::string& files_cache_mode = "d") {
    if (cache) cache->close();
    cache.reset();
    Cache::Options o;
    o.path = base + "/cache";
    o.cache_mode = files_cache_mode;
    cache = std::make_unique<LocalCache>(*manifest, o);
  }

  // Loads the archive from the manifest as stored (its key found anew) and extracts every item
  // into `dest` the way the extract command does: a directory's attributes after its contents.
  // Returns the per-item failures by path; `items` receives every item read.
  std::map<std::string, std::string> extract_all(const std::string& name, bool sparse,
                                                 std::vector<Item>* items = nullptr) {
    PreloadLedger ledger(*access);
    auto m = Manifest::load(ledger, {Manifest::Operation::READ});
    Archive a(*m, name);
    ExtractSource es;
    es.cwd = dest;
    es.fetch_many = [&a](std::vector<std::string> ids, bool pre) { return a.pipeline.fetch_many(std::move(ids), pre); };
    ExtractHardLinks hlm;
    std::vector<Item> dirs;
    std::map<std::string, std::string> errors;
    auto next = a.iter_items({}, true);
    size_t with_chunks = 0;
    while (auto item = next()) {
      if (items) items->push_back(*item);
      if (item->has_chunks() && !item->chunks().empty()) ++with_chunks;
      ExtractOptions o;
      o.hlm = &hlm;
      o.sparse = sparse;
      bool dir = (item->mode() & S_IFMT) == S_IFDIR;
      o.restore_attrs = !dir;
      try {
        extract_item(es, *item, o);
        if (dir) dirs.push_back(*item);
      } catch (const BackupOSError& e) {
        errors[item->path()] = "BackupOSError " + e.get_message();
      } catch (const BackupError& e) {
        errors[item->path()] = "BackupError " + e.get_message();
      }
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      ExtractOptions o;
      o.hlm = &hlm;
      extract_item(es, *it, o);
    }
    if (with_chunks) {
      EXPECT_GT(ledger.announced, 0u);
    }
    EXPECT_EQ(ledger.pending.size(), 0u) << "preloaded chunks never claimed";
    EXPECT_EQ(ledger.unannounced, 0);
    return errors;
  }

  std::unique_ptr<LocalCache> cache;
  std::string src, dest;
};

// The proofs that depend on the key mode run under each of them.
class RoundTripTest : public RoundTripBase, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// Key-independent behaviour, with one encrypting mode.
class EngineTest : public RoundTripBase {
 protected:
  void SetUp() override { start("repokey-aes-ocb"); }
};

TEST_P(RoundTripTest, EveryKindOfObjectComesBackIdentical) {
  testing_support::FixtureInfo info = testing_support::build_fixture_tree(src);
  testing_support::TreeSnapshot before = testing_support::snapshot_tree(src);
  {
    CreateRun run(*manifest, *cache, "full", true);
    ASSERT_EQ(::chdir(src.c_str()), 0);
    run.walk(src);
    EXPECT_TRUE(run.errors.empty()) << run.errors.begin()->first << ": " << run.errors.begin()->second;
    EXPECT_EQ(run.printed["regular"], "A");
    EXPECT_EQ(run.printed["dir/hl3"], "A");  // the first member met by the walk
    EXPECT_EQ(run.printed["hl1"], "h");
    EXPECT_EQ(run.printed["hl2"], "h");
    run.archive.save();
  }
  // The backup itself leaves the source as it was, access times included (links aside: see DiffOptions).
  auto changed = testing_support::diff_snapshots(before, testing_support::snapshot_tree(src));
  EXPECT_TRUE(changed.empty()) << "backup changed the source:\n" << testing_support::format_diff(changed);

  std::vector<Item> items;
  auto errors = extract_all("full", true, &items);
  EXPECT_TRUE(errors.empty()) << errors.begin()->first << ": " << errors.begin()->second;
  EXPECT_EQ(int64_t(items.size()), int64_t(before.entries.size()));

  testing_support::DiffOptions opts;
  opts.sparse_paths = info.sparse_files;
  testing_support::TreeSnapshot after = testing_support::snapshot_tree(dest);
  auto diff = testing_support::diff_snapshots(before, after, opts);
  EXPECT_TRUE(diff.empty()) << "extracted tree differs:\n" << testing_support::format_diff(diff);

  // Link access times: the extracted link carries what the archive stored (the snapshot
  // took its stat before reading the link).
  int links = 0;
  for (const Item& it : items) {
    if ((it.mode() & S_IFMT) != S_IFLNK) continue;
    ++links;
    const struct ::stat& st = after.entries.at(it.path()).st;
    EXPECT_EQ(int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec, it.atime()) << it.path();
  }
  EXPECT_EQ(links, 4);
  if (!info.acls) GTEST_LOG_(INFO) << "file system without POSIX ACLs: not compared";
  if (!info.xattrs) GTEST_LOG_(INFO) << "file system without user xattrs: not compared";
}

// A second backup through the files cache stores unchanged files by reference only ("U"),
// and that archive extracts to the same tree, holes included.
TEST_F(EngineTest, UnchangedFilesFromTheFilesCacheComeBackIdentical) {
  testing_support::FixtureInfo info = testing_support::build_fixture_tree(src);
  // One later file keeps the fixture's files remembered by the files cache.
  testing_support::write_newest_file(src, "zz-newest", "newest");
  testing_support::TreeSnapshot before = testing_support::snapshot_tree(src);
  ASSERT_EQ(::chdir(src.c_str()), 0);
  for (const char* name : {"first", "second"}) {
    open_cache("cis");
    CreateRun run(*manifest, *cache, name, true);
    run.walk(src);
    EXPECT_TRUE(run.errors.empty()) << run.errors.begin()->first << ": " << run.errors.begin()->second;
    std::string want = std::string(name) == "first" ? "A" : "U";
    for (const char* f : {"regular", "dir/big", "sparse", "empty", "dir/hl3"}) EXPECT_EQ(run.printed[f], want) << f;
    EXPECT_EQ(run.printed["zz-newest"], "A");
    run.archive.save();
  }
  // The second archive holds references only: its contents reach the same chunks.
  EXPECT_TRUE(extract_all("second", true).empty());
  testing_support::DiffOptions opts;
  opts.sparse_paths = info.sparse_files;
  auto diff = testing_support::diff_snapshots(before, testing_support::snapshot_tree(dest), opts);
  EXPECT_TRUE(diff.empty()) << "extracted tree differs:\n" << testing_support::format_diff(diff);
}

// The comparison itself must see what it is meant to see.
TEST_F(EngineTest, TreeDiffReportsEachKindOfDifference) {
  std::string other = base + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  auto info = testing_support::build_fixture_tree(src);
  testing_support::build_fixture_tree(other);
  testing_support::DiffOptions opts;
  opts.sparse_paths = info.sparse_files;
  // Built at different moments: only the fixture's own times are compared, so they agree.
  EXPECT_EQ(testing_support::format_diff(testing_support::tree_diff(src, other, opts)), "");

  ASSERT_EQ(::chmod((other + "/regular").c_str(), 0600), 0);
  ASSERT_EQ(::unlink((other + "/hl2").c_str()), 0);
  testing_support::tree_diff_detail::write_file(other + "/hl2", std::string(20000, 'q'));
  ASSERT_EQ(::unlink((other + "/link-rel").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (other + "/link-rel").c_str()), 0);
  ASSERT_EQ(::truncate((other + "/dir/big").c_str(), 10), 0);
  ASSERT_EQ(::unlink((other + "/empty").c_str()), 0);
  ASSERT_EQ(::mkdir((other + "/empty").c_str(), 0755), 0);
  testing_support::tree_diff_detail::set_times(other + "/dir/sub/deeper/nested", 1, 2);
  std::string sparse_copy = testing_support::snapshot_tree(src).entries.at("sparse").contents;
  ASSERT_EQ(::unlink((other + "/sparse").c_str()), 0);
  testing_support::tree_diff_detail::write_file(other + "/sparse", sparse_copy);
  if (info.xattrs) {
    ASSERT_EQ(::lremovexattr((other + "/regular").c_str(), "user.one"), 0);
  }
  std::string text = testing_support::format_diff(testing_support::tree_diff(src, other, opts));
  for (const char* expect :
       {"regular: mode differs: expected 0644, got 0600", "hl2: contents differ from byte 0",
        "hl1: hard-link group differs: expected dir/hl3,hl1,hl2, got dir/hl3,hl1",
        "link-rel: symlink target differs: expected regular, got elsewhere", "dir/big: size differs",
        "empty: type differs: expected file, got directory", "dir/sub/deeper/nested: mtime ns differs",
        "dir/sub/deeper/nested: atime ns differs: expected 16", "sparse: allocated bytes (sparse) differs"}) {
    EXPECT_NE(text.find(expect), std::string::npos) << expect << "\nin:\n" << text;
  }
  if (info.xattrs) {
    EXPECT_NE(text.find("regular: xattrs differs"), std::string::npos) << text;
  }
  ASSERT_EQ(::unlink((other + "/fifo").c_str()), 0);
  EXPECT_NE(testing_support::format_diff(testing_support::tree_diff(src, other, opts)).find("fifo: missing (fifo)"),
            std::string::npos);
}

// A link archived first must not redirect a later item below it: the link comes back as a link,
// the file below it fails on its own, and nothing is written outside the destination.
TEST_P(RoundTripTest, LinkedParentNeverRedirectsALaterItem) {
  std::string outside = base + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  std::string t1 = src + "/t1", t2 = src + "/t2";
  ASSERT_EQ(::mkdir(t1.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t2.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t2 + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (t1 + "/a").c_str()), 0);
  testing_support::tree_diff_detail::write_file(t2 + "/a/x", "must stay inside");
  testing_support::tree_diff_detail::write_file(t2 + "/after", "later items still come out");
  {
    CreateRun run(*manifest, *cache, "evil", false);
    int d1 = ::open(t1.c_str(), O_RDONLY | O_DIRECTORY), d2 = ::open((t2 + "/a").c_str(), O_RDONLY | O_DIRECTORY),
        d3 = ::open(t2.c_str(), O_RDONLY | O_DIRECTORY);
    struct ::stat st;
    ASSERT_EQ(::chdir(t1.c_str()), 0);  // a link's metadata is read by its path
    ASSERT_EQ(::fstatat(d1, "a", &st, AT_SYMLINK_NOFOLLOW), 0);
    run.process("a", d1, "a", st);
    ASSERT_EQ(::fstatat(d2, "x", &st, AT_SYMLINK_NOFOLLOW), 0);
    run.process("a/x", d2, "x", st);
    ASSERT_EQ(::fstatat(d3, "after", &st, AT_SYMLINK_NOFOLLOW), 0);
    run.process("after", d3, "after", st);
    ::close(d1);
    ::close(d2);
    ::close(d3);
    EXPECT_TRUE(run.errors.empty()) << run.errors.begin()->first << ": " << run.errors.begin()->second;
    run.archive.save();
  }
  auto errors = extract_all("evil", false);
  struct ::stat st;
  ASSERT_EQ(::lstat((dest + "/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(dest + "/a"), outside);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.begin()->first, "a/x");
  EXPECT_EQ(errors.begin()->second.rfind("BackupOSError", 0), 0u) << errors.begin()->second;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(os::read_file(dest + "/after"), "later items still come out");
}

// A file whose ctime moves while it is read: an error before the last try, "C" and an item on it.
TEST_F(EngineTest, FileChangingWhileReadIsStoredWithStatusCOnLastTry) {
  testing_support::tree_diff_detail::write_file(src + "/moving", std::string(3 << 20, 'm'));
  {
    CreateRun run(*manifest, *cache, "changing", false);
    run.after_read = [&](Item&) {
      testing_support::change_until_ctime_moves(src + "/moving",
                                                [&] { ASSERT_EQ(::chmod((src + "/moving").c_str(), 0600), 0); });
    };
    int d = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
    struct ::stat st;
    ASSERT_EQ(::fstatat(d, "moving", &st, AT_SYMLINK_NOFOLLOW), 0);
    std::string id = manifest->key->id_hash(std::string(1 << 20, 'm'));
    run.process("moving", d, "moving", st, false);
    EXPECT_EQ(run.errors["moving"], "BackupError file changed while we read it!");
    EXPECT_EQ(cache->seen_chunk(id), 0u) << "references of the failed try were not dropped";
    run.errors.clear();
    ASSERT_EQ(::fstatat(d, "moving", &st, AT_SYMLINK_NOFOLLOW), 0);
    run.process("moving", d, "moving", st, true);
    ::close(d);
    EXPECT_TRUE(run.errors.empty()) << run.errors["moving"];
    EXPECT_EQ(run.printed["moving"], "C");
    EXPECT_EQ(cache->seen_chunk(id), 3u);
    run.archive.save();
  }
  std::vector<Item> items;
  EXPECT_TRUE(extract_all("changing", false, &items).empty());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size(), 3 << 20);
  EXPECT_EQ(os::read_file(dest + "/moving"), std::string(3 << 20, 'm'));
}

// A read failure in the middle of a file is that file's error alone: no item, no references
// left behind, and the next file is stored.
TEST_F(EngineTest, ReadFailureIsPerFileAndProcessingGoesOn) {
  std::string bad = testing_support::tree_diff_detail::pattern(3 << 20, 11);
  testing_support::tree_diff_detail::write_file(src + "/a-bad", bad);
  testing_support::tree_diff_detail::write_file(src + "/b-good", "fine");
  {
    CreateRun run(*manifest, *cache, "faulty", false);
    ASSERT_EQ(::chdir(src.c_str()), 0);
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail_from_offset(os::Op::Read, "a-bad", EIO, 1 << 20);
    os::ScopedFaultPlan scope(plan);
    run.walk(src);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors.begin()->first, "a-bad");
    EXPECT_NE(run.errors["a-bad"].find("BackupOSError read: [Errno 5] Input/output error"), std::string::npos)
        << run.errors["a-bad"];
    EXPECT_EQ(run.printed["b-good"], "A");
    for (size_t off = 0; off < bad.size(); off += 1 << 20)
      EXPECT_EQ(cache->seen_chunk(manifest->key->id_hash(std::string_view(bad).substr(off, 1 << 20))), 0u) << off;
    run.archive.save();
  }
  std::vector<Item> items;
  EXPECT_TRUE(extract_all("faulty", false, &items).empty());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path(), "b-good");
  EXPECT_EQ(os::read_file(dest + "/b-good"), "fine");
}

INSTANTIATE_TEST_SUITE_P(Keys, RoundTripTest,
                         ::testing::Values("none", "authenticated", "repokey-aes-ocb", "repokey-chacha20-poly1305",
                                           "repokey-blake2-aes-ocb"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n;
                           for (char c : i.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace zelk
