#include "zelk/archive_processors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "mem_repo.h"
#include "testsupport.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::MemRepoFixture;

void spit(const std::string& p, const std::string& d) { std::ofstream(p, std::ios::binary) << d; }

struct ::stat lstat_of(const std::string& p) {
  struct ::stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Bytes that differ from block to block, so that fixed-size pieces do not deduplicate.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

class ProcessorsTest : public MemRepoFixture {
 protected:
  void SetUp() override {
    MemRepoFixture::SetUp();
    make_manifest("authenticated");
    env.set("ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes");
    Cache::Options o;
    o.path = base + "/cache";
    o.cache_mode = "cis";
    cache = std::make_unique<LocalCache>(*manifest, o);
    data = base + "/data";
    fs::create_directories(data);
    ASSERT_EQ(::chdir(data.c_str()), 0);
    sig_int().reset_for_tests();
  }
  void TearDown() override {
    procs.reset();
    chunks_proc.reset();
    cache.reset();
    ASSERT_EQ(::chdir("/"), 0);
    MemRepoFixture::TearDown();
  }
  Key& key() { return *manifest->key; }

  // Builds the processors with recording callbacks. `wrap` may stand between the
  // processors and the chunks processor (to act while a file is read).
  void make(const std::string& chunker = "buzhash,10,23,16,4095", int64_t volume = 0, bool sparse = false,
            std::function<void()> after_read = {}, unsigned workers = 1, bool spread = false) {
    chunks_proc = std::make_unique<ChunksProcessor>(
        key(), *cache, [this](Item& i, bool, Statistics*) { parts.push_back(i); }, [this] { ++prepared; },
        [this] { ++written; },
        ChunksProcessorOptions{.checkpoint_volume = volume, .workers = workers, .repo_objs = manifest->repo_objs.get()});
    auto pfc = FilesystemObjectProcessors::bind(*chunks_proc);
    if (after_read) {
      pfc = [pfc, after_read](Item& item, ChunkCache& c, Statistics& s, bool sp, const ChunkIter& it) {
        pfc(item, c, s, sp, it);
        after_read();
      };
    }
    procs = std::make_unique<FilesystemObjectProcessors>(
        collector, *cache, key(), [this](Item& i, bool, Statistics* s) {
          EXPECT_EQ(s, &procs->stats);
          items.push_back(i);
        },
        pfc, ChunkerParams(chunker),
        FilesystemObjectProcessorsOptions{.sparse = sparse,
                                          .file_status_printer = [this](const std::string& status,
                                                                        const std::string& path) {
                                            printed.emplace_back(status, path);
                                          },
                                          .spread = spread ? chunks_proc.get() : nullptr});
  }
  // Starts again with an empty repository, a new cache in `cache_dir` and nothing recorded.
  void start_afresh(const std::string& cache_dir) {
    procs.reset();
    chunks_proc.reset();
    cache.reset();
    repo.objects.clear();
    repo.put_ids.clear();
    items.clear();
    parts.clear();
    printed.clear();
    Cache::Options o;
    o.path = base + "/" + cache_dir;
    o.cache_mode = "cis";
    cache = std::make_unique<LocalCache>(*manifest, o);
  }
  uint32_t refcount(std::string_view id) { return cache->seen_chunk(id); }
  std::vector<uint32_t> refcounts(const Item& i) {
    std::vector<uint32_t> r;
    for (const auto& c : i.chunks()) r.push_back(refcount(c.id()));
    return r;
  }
  std::optional<std::string> file(const std::string& name, bool last_try = false) {
    return procs->process_file(name, std::nullopt, std::nullopt, lstat_of(name), flags_normal, last_try);
  }

  MetadataCollector collector;
  std::unique_ptr<LocalCache> cache;
  std::unique_ptr<ChunksProcessor> chunks_proc;
  std::unique_ptr<FilesystemObjectProcessors> procs;
  std::string data;
  std::vector<Item> items, parts;
  std::vector<std::pair<std::string, std::string>> printed;
  int prepared = 0, written = 0;
};

TEST_F(ProcessorsTest, EveryFileTypeGivesItsItemAndStatus) {
  make();
  spit("f", "hello world");
  ASSERT_EQ(::mkdir("d", 0750), 0);
  ASSERT_EQ(::mkfifo("p", 0640), 0);
  ASSERT_EQ(::symlink("some/target", "l"), 0);

  EXPECT_EQ(file("f"), std::nullopt);
  EXPECT_EQ(printed.back(), (std::pair<std::string, std::string>{"A", "f"}));
  EXPECT_EQ(procs->process_dir("d", std::nullopt, std::nullopt, lstat_of("d")), "d");
  int dfd = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  EXPECT_EQ(procs->process_fifo("./p", dfd, "p", lstat_of("p")), "f");
  EXPECT_EQ(procs->process_symlink(data + "/l", dfd, "l", lstat_of("l")), "s");
  EXPECT_EQ(procs->process_dir_with_fd("../x/.", dfd, lstat_of(".")), "d");
  ::close(dfd);
  EXPECT_EQ(procs->process_dev("/dev/null", std::nullopt, std::nullopt, lstat_of("/dev/null"), "c"), "c");
  ASSERT_EQ(items.size(), 6u);

  const Item& f = items[0];
  EXPECT_EQ(f.path(), "f");
  EXPECT_EQ(f.mode(), S_IFREG | (lstat_of("f").st_mode & 07777));
  EXPECT_EQ(f.size(), 11);
  ASSERT_EQ(f.chunks().size(), 1u);
  EXPECT_EQ(f.chunks()[0].id(), key().id_hash("hello world"));
  EXPECT_EQ(refcount(f.chunks()[0].id()), 1u);
  EXPECT_FALSE(f.has_hlid());
  for (const char* k : {"mtime", "atime", "ctime", "uid", "gid", "bsdflags", "xattrs"}) EXPECT_TRUE(f.contains(k)) << k;
  EXPECT_EQ(f.mtime(), int64_t(lstat_of("f").st_mtim.tv_sec) * 1000000000 + lstat_of("f").st_mtim.tv_nsec);

  EXPECT_TRUE(S_ISDIR(items[1].mode()));
  EXPECT_EQ(items[1].mode() & 07777, 0750);
  EXPECT_FALSE(items[1].has_chunks());
  EXPECT_TRUE(S_ISFIFO(items[2].mode()));
  EXPECT_EQ(items[2].path(), "./p");
  EXPECT_EQ(items[3].path(), data.substr(1) + "/l");
  EXPECT_EQ(items[3].target(), "some/target");
  EXPECT_TRUE(S_ISLNK(items[3].mode()));
  EXPECT_EQ(items[4].path(), "x/.");
  EXPECT_EQ(items[5].path(), "dev/null");
  EXPECT_TRUE(S_ISCHR(items[5].mode()));
  EXPECT_EQ(items[5].rdev(), int64_t(lstat_of("/dev/null").st_rdev));
  EXPECT_EQ(procs->stats.nfiles, 1);
  EXPECT_EQ(procs->stats.files_stat('A'), 1);

  // Unchanged: the files cache hands the chunk list back; no reading, one more reference.
  EXPECT_EQ(file("f"), std::nullopt);
  EXPECT_EQ(printed.back().first, "U");
  EXPECT_EQ(items.back().chunks(), f.chunks());
  EXPECT_EQ(refcount(f.chunks()[0].id()), 2u);
  EXPECT_EQ(procs->stats.files_stat('U'), 1);

  // A device read as contents is stored as a regular file with its permission bits, and
  // never remembered in the files cache (so it is read again every time).
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(procs->process_file("/dev/null", std::nullopt, std::nullopt, lstat_of("/dev/null"),
                                  flags_special),
              std::nullopt);
    EXPECT_EQ(printed.back().first, "A");
    EXPECT_EQ(items.back().mode(), S_IFREG | (lstat_of("/dev/null").st_mode & 07777));
    EXPECT_EQ(items.back().size(), 0);
    EXPECT_FALSE(items.back().has_rdev());
  }
}

TEST_F(ProcessorsTest, BlockDeviceItem) {
  make();
  if (::mknod("blk", S_IFBLK | 0600, makedev(7, 200)) != 0) GTEST_SKIP() << "cannot create a block device here";
  EXPECT_EQ(procs->process_dev("blk", std::nullopt, std::nullopt, lstat_of("blk"), "b"), "b");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(S_ISBLK(items[0].mode()));
  EXPECT_EQ(items[0].rdev(), int64_t(makedev(7, 200)));
}

TEST_F(ProcessorsTest, NothingIsFollowedAndRacesAreCaught) {
  make();
  spit("f", "x");
  ASSERT_EQ(::symlink("f", "l"), 0);
  ASSERT_EQ(::mkdir("d", 0700), 0);
  struct Case {
    std::function<void()> op;
    std::string message;
  };
  std::vector<Case> cases = {
      // A symbolic link where the walker saw a file: opened without following, so ELOOP.
      {[&] { procs->process_file("l", std::nullopt, std::nullopt, lstat_of("f")); }, "open: [Errno 40]"},
      {[&] { procs->process_file("gone", std::nullopt, std::nullopt, lstat_of("f")); }, "open: [Errno 2]"},
      {[&] { procs->process_dir("l", std::nullopt, std::nullopt, lstat_of("d")); }, "dir_open: [Errno"},
      {[&] { procs->process_dir("d", std::nullopt, std::nullopt, lstat_of("f")); }, "file type changed"},
      {[&] {
         struct ::stat st = lstat_of("f");
         st.st_ino += 1;
         procs->process_file("f", std::nullopt, std::nullopt, st);
       },
       "file inode changed (race condition), skipping file"},
      {[&] { procs->process_dev("f", std::nullopt, std::nullopt, lstat_of("/dev/null"), "c"); }, "file type changed"},
      {[&] { procs->process_symlink("nolink", std::nullopt, std::nullopt, lstat_of("l")); }, "readlink: [Errno 2]"},
  };
  for (auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << "no failure, expected " << c.message;
    } catch (const BackupOSError& e) {
      EXPECT_EQ(e.get_message().find(c.message), 0u) << e.get_message();
    } catch (const BackupError& e) {
      EXPECT_EQ(e.get_message().find(c.message), 0u) << e.get_message();
    }
  }
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(cache->chunk_index().size(), 0u);
}

TEST_F(ProcessorsTest, VanishedChunkMeansTheFileIsReadAgain) {
  make("fixed,4096,0");
  spit("f", pattern(3 * 4096));
  file("f");
  Item first = items.back();
  ASSERT_EQ(first.chunks().size(), 3u);
  // Another user of the chunk (say, a deleted archive) dropped its last reference.
  Statistics s;
  cache->chunk_decref(first.chunks()[1].id(), s);
  ASSERT_EQ(refcount(first.chunks()[1].id()), 0u);
  file("f");
  EXPECT_EQ(printed.back().first, "M");
  EXPECT_EQ(items.back().chunks(), first.chunks());
  EXPECT_EQ(refcounts(items.back()), (std::vector<uint32_t>{2, 1, 2}));
  EXPECT_EQ(procs->stats.files_stat('M'), 1);
}

TEST_F(ProcessorsTest, HardLinkedFileIsReadOnce) {
  make();
  spit("a", pattern(100000));
  ASSERT_EQ(::link("a", "b"), 0);
  ASSERT_EQ(::link("a", "c"), 0);
  EXPECT_EQ(file("a"), std::nullopt);
  EXPECT_EQ(printed.back().first, "A");
  EXPECT_EQ(file("b"), "h");
  EXPECT_EQ(file("c"), "h");
  ASSERT_EQ(printed.size(), 1u);  // the later members are printed by the walker
  ASSERT_EQ(items.size(), 3u);
  ASSERT_FALSE(items[0].chunks().empty());
  for (const auto& i : items) {
    EXPECT_EQ(i.hlid(), hardlink_id_from_inode(lstat_of("a").st_ino, lstat_of("a").st_dev).data);
    EXPECT_EQ(i.chunks(), items[0].chunks());
    EXPECT_EQ(i.size(), 100000);
  }
  for (uint32_t r : refcounts(items[0])) EXPECT_EQ(r, 3u);
  EXPECT_EQ(procs->stats.nfiles, 3);
  EXPECT_EQ(procs->stats.files_stat('A'), 1);
}

TEST_F(ProcessorsTest, HardLinkedFifoRemembersNoChunks) {
  make();
  ASSERT_EQ(::mkfifo("p", 0600), 0);
  ASSERT_EQ(::link("p", "q"), 0);
  EXPECT_EQ(procs->process_fifo("p", std::nullopt, std::nullopt, lstat_of("p")), "h");
  EXPECT_EQ(procs->process_fifo("q", std::nullopt, std::nullopt, lstat_of("q")), "h");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].hlid(), items[1].hlid());
  EXPECT_FALSE(items[0].has_chunks());
  struct ::stat st = lstat_of("p");
  auto known = procs->hlm.retrieve({st.st_ino, st.st_dev});
  ASSERT_TRUE(known);
  EXPECT_FALSE(*known);
}

TEST_F(ProcessorsTest, CheckpointsByVolumeWritePartFiles) {
  const int64_t MiB = 1024 * 1024;
  make("fixed,2097152,0", 10 * MiB);
  spit("big", pattern(25 * MiB));
  file("big");
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(written, 2);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(items.size(), 1u);
  const ChunkList& all = items[0].chunks();
  ASSERT_EQ(all.size(), 13u);
  for (size_t n = 0; n < 2; ++n) {
    const Item& p = parts[n];
    EXPECT_EQ(p.path(), "big.zelk_part");
    size_t k = 5 * (n + 1);
    ASSERT_EQ(p.chunks().size(), k);
    EXPECT_TRUE(std::equal(p.chunks().begin(), p.chunks().end(), all.begin()));
    EXPECT_EQ(p.size(), int64_t(k) * 2 * MiB);
  }
  EXPECT_EQ(items[0].size(), 25 * MiB);
  // The part files took no references of their own.
  for (uint32_t r : refcounts(items[0])) EXPECT_EQ(r, 1u);
  EXPECT_EQ(chunks_proc->current_volume, 25 * MiB);
  EXPECT_EQ(chunks_proc->last_volume_checkpoint, 20 * MiB);
}

TEST_F(ProcessorsTest, CtrlCRequestsACheckpoint) {
  make("fixed,4096,0");
  spit("f", pattern(3 * 4096));
  sig_int().enter();
  ::raise(SIGINT);
  ASSERT_TRUE(sig_int().action_triggered());
  testing_support::take_log();
  file("f");
  EXPECT_EQ(parts.size(), 1u);  // after the first piece, then no more
  EXPECT_EQ(parts[0].chunks().size(), 1u);
  EXPECT_FALSE(sig_int().action_triggered());
  EXPECT_TRUE(sig_int().action_done());
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("checkpoint requested: starting checkpoint creation..."), std::string::npos) << log;
  EXPECT_NE(log.find("checkpoint requested: finished checkpoint creation!"), std::string::npos) << log;
  sig_int().reset_for_tests();
}

TEST_F(ProcessorsTest, CurrentFileRecordShowsTheReadPosition) {
  make("fixed,4096,0");
  spit("f", pattern(3 * 4096));
  std::vector<std::string> seen;
  // The report asks for itself again, so every check point of the read shows up.
  set_signal_reports(
      [&seen] {
        seen.push_back(InfoActivity::current());
        flag_signal(SIGUSR1);
      },
      {});
  flag_signal(SIGUSR1);
  file("f");
  set_signal_reports({}, {});
  reset_signals_for_tests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "f 0 B/12.29 kB");
  EXPECT_EQ(seen.back(), "f 12.29 kB/12.29 kB");
  EXPECT_EQ(InfoActivity::current(), "");
}

TEST_F(ProcessorsTest, FileChangedWhileRead) {
  make("fixed,4096,0", 0, false, [] {
    testing_support::change_until_ctime_moves("f", [] { ASSERT_EQ(::chmod("f", 0604), 0); });
  });
  spit("f", pattern(2 * 4096));
  ASSERT_EQ(::chmod("f", 0600), 0);
  try {
    file("f");
    FAIL() << "no failure";
  } catch (const BackupError& e) {
    EXPECT_EQ(e.get_message(), "file changed while we read it!");
  }
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(cache->chunk_index().size(), 0u);  // references released again
  EXPECT_EQ(procs->stats.nfiles, 0);

  EXPECT_EQ(file("f", true), "C");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].chunks().size(), 2u);
  EXPECT_EQ(procs->stats.files_stat('C'), 0);  // the walker counts it
  EXPECT_EQ(procs->stats.files_stat('A'), 0);
  EXPECT_EQ(procs->stats.nfiles, 1);
  // Not remembered in the files cache: the next run reads it again.
  struct ::stat st = lstat_of("f");
  std::string hp = data + "/f";
  EXPECT_FALSE(cache->file_known_and_unchanged(hp, key().id_hash(hp), st).first);
}

// What the walk's read-ahead found for `name` in the current directory.
std::unique_ptr<PrefetchedFile> read_ahead(const std::string& name) {
  PrefetchOptions o;
  o.threads = 1;
  o.wait = true;
  FilePrefetcher pf(o);
  int dirfd = ::open(".", O_RDONLY | O_DIRECTORY);
  std::vector<ScanEntry> entries{{name, name, std::nullopt}};
  std::unique_ptr<PrefetchedFile> r;
  {
    FilePrefetcher::Window w(&pf, dirfd, entries, {true});
    r = w.take(0);
  }
  ::close(dirfd);
  return r;
}

TEST_F(ProcessorsTest, ReadAheadServesUnchangedFilesAndNeverAStaleOne) {
  make("fixed,4096,0");
  spit("f", pattern(2 * 4096));
  ::setxattr("f", "user.k", "v", 1, 0);  // where the file system has them
  file("f");
  file("f");
  ASSERT_EQ(printed.back().first, "U");
  const Item unchanged = items.back();

  // Unchanged: the very item of the serial path, from the stat and metadata read ahead.
  // The walker's stat is its own copy of what was read ahead.
  auto with_ahead = [&](std::unique_ptr<PrefetchedFile> ahead) {
    const struct ::stat st = ahead->lst;
    return procs->process_file("f", std::nullopt, std::nullopt, st, flags_normal, false, std::move(ahead));
  };
  auto ahead = read_ahead("f");
  ASSERT_TRUE(ahead && ahead->opened && ahead->ext_ok);
  EXPECT_EQ(with_ahead(std::move(ahead)), std::nullopt);
  EXPECT_EQ(printed.back().first, "U");
  EXPECT_EQ(items.back().pack(), unchanged.pack());
  EXPECT_EQ(refcounts(items.back()), (std::vector<uint32_t>{3, 3}));

  // Read ahead, and not in the files cache: read from a descriptor opened again, with the
  // item the serial path gives.
  ahead = read_ahead("f");
  start_afresh("cache2");
  make("fixed,4096,0");
  with_ahead(std::move(ahead));
  EXPECT_EQ(printed.back().first, "A");
  EXPECT_EQ(items.back().pack(), unchanged.pack());

  // Changed after it was read ahead, and to be read: what was read ahead is stale, so
  // nothing is stored; the walk tries again.
  ahead = read_ahead("f");
  testing_support::change_until_ctime_moves("f", [&] { spit("f", pattern(2 * 4096, 7)); });
  start_afresh("cache3");
  make("fixed,4096,0");
  try {
    with_ahead(std::move(ahead));
    FAIL() << "no failure";
  } catch (const BackupError& e) {
    EXPECT_EQ(e.get_message(), "file changed while we read it!");
  }
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(cache->chunk_index().size(), 0u);
}

TEST_F(ProcessorsTest, AllZeroIdsAreComputedOnce) {
  cached_hash_clear_for_tests();
  std::string z(4096, '\0');
  HashedChunk h1 = cached_hash(Chunk("", CH_HOLE, 4096), key());
  EXPECT_EQ(h1.id, key().id_hash(z));
  EXPECT_EQ(h1.data, z);
  HashedChunk h2 = cached_hash(Chunk("", CH_ALLOC, 4096), key());
  EXPECT_EQ(h2.id, h1.id);
  EXPECT_EQ(cached_hash_zero_misses(), 1);
  cached_hash(Chunk("", CH_HOLE, 8192), key());
  EXPECT_EQ(cached_hash_zero_misses(), 2);
  Chunk d("abc");
  EXPECT_EQ(cached_hash(d, key()).id, key().id_hash("abc"));
  EXPECT_EQ(cached_hash(d, key()).data.data(), d.data.data());
  Chunk bad("abc");
  bad.meta.allocation = 7;
  try {
    cached_hash(bad, key());
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_NE(e.get_message().find("unexpected allocation type"), std::string::npos);
  }
  // Another key with another id key gets its own entry.
  testing_support::MemRepo other_repo;
  KeyCreateArgs a;
  a.encryption = "none";
  auto k2 = key_creator(&other_repo, a, nullptr);
  EXPECT_EQ(cached_hash(Chunk("", CH_HOLE, 4096), *k2).id, k2->id_hash(z));
  EXPECT_EQ(cached_hash_zero_misses(), 3);

  // A sparse file: every zero block or hole costs no hashing after the first.
  make("fixed,65536,0", 0, true);
  int fd = ::open("sparse", O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8 * 65536), 0);
  std::string mid = pattern(65536);
  ASSERT_EQ(::pwrite(fd, mid.data(), mid.size(), 3 * 65536), ssize_t(mid.size()));
  ::close(fd);
  int64_t before = cached_hash_zero_misses();
  file("sparse");
  EXPECT_EQ(cached_hash_zero_misses(), before + 1);
  ASSERT_EQ(items.back().chunks().size(), 8u);
  EXPECT_EQ(items.back().chunks()[0].id(), key().id_hash(std::string(65536, '\0')));
  EXPECT_EQ(items.back().size(), 8 * 65536);
}

TEST_F(ProcessorsTest, AllZeroIdCacheIsPerThread) {
  // The cache has no lock: another thread works on one of its own, and its reset and its
  // entries leave this thread's cache alone.
  cached_hash_clear_for_tests();
  const std::string want = key().id_hash(std::string(4096, '\0'));
  EXPECT_EQ(cached_hash(Chunk("", CH_HOLE, 4096), key()).id, want);
  std::string other_id;
  int64_t other_misses = -1;
  std::thread t([&] {
    cached_hash_clear_for_tests();
    other_id = cached_hash(Chunk("", CH_HOLE, 8192), key()).id;
    other_misses = cached_hash_zero_misses();
  });
  t.join();
  EXPECT_EQ(other_id, key().id_hash(std::string(8192, '\0')));
  EXPECT_EQ(other_misses, 1);
  EXPECT_EQ(cached_hash(Chunk("", CH_ALLOC, 4096), key()).id, want);
  EXPECT_EQ(cached_hash_zero_misses(), 1);  // still this thread's one entry
}

TEST_F(ProcessorsTest, PipeBecomesARegularFile) {
  make();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string payload = pattern(5000);
  ASSERT_EQ(::write(p[1], payload.data(), payload.size()), ssize_t(payload.size()));
  ::close(p[1]);
  EXPECT_EQ(procs->process_pipe("stdin", *cache, p[0], 0660), std::nullopt);
  ::close(p[0]);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], (std::pair<std::string, std::string>{"i", "stdin"}));
  ASSERT_EQ(items.size(), 1u);
  const Item& i = items[0];
  EXPECT_EQ(i.mode(), 0100660);
  EXPECT_EQ(i.size(), 5000);
  EXPECT_EQ(i.mtime() % 1000000000, 0);
  EXPECT_EQ(i.mtime(), i.atime());
  EXPECT_EQ(i.mtime(), i.ctime());
  EXPECT_FALSE(i.has_user());
  EXPECT_FALSE(i.has_uid());
  EXPECT_EQ(procs->stats.nfiles, 1);

  // Other type bits are cleared; set-id bits stay; names resolve to ids.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  procs->process_pipe("/x", *cache, p[0], 020000 | 04755, "root", "root");
  ::close(p[0]);
  EXPECT_EQ(items.back().mode(), 0104755);
  EXPECT_EQ(items.back().path(), "/x");
  EXPECT_EQ(items.back().uid(), 0);
  EXPECT_EQ(items.back().gid(), 0);
  EXPECT_EQ(items.back().user(), "root");
  EXPECT_EQ(items.back().size(), 0);

  try {
    procs->process_pipe("stdin", *cache, -1, 0660, "no-such-user-zelk");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: no such user: no-such-user-zelk");
  }
  try {
    procs->process_pipe("stdin", *cache, -1, 0660, std::nullopt, "no-such-group-zelk");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: no such group: no-such-group-zelk");
  }
  EXPECT_EQ(items.size(), 2u);
}

TEST_F(ProcessorsTest, PerFileFailuresReleaseEveryReference) {
  make("fixed,4096,0");
  spit("keep", pattern(4096, 9));
  file("keep");  // a chunk that the failing file shares must keep its one reference
  std::string keep_id(items[0].chunks()[0].id());
  std::string shared = pattern(4096, 9) + pattern(4 * 4096, 2);
  spit("readfail", shared);
  spit("xattrfail", shared);
  {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail_in_file(os::Op::Read, "readfail", EIO, 2);
    os::ScopedFaultPlan scope(plan);
    int puts = repo.puts;
    try {
      file("readfail");
      FAIL();
    } catch (const BackupOSError& e) {
      EXPECT_EQ(e.op, "read");
      EXPECT_EQ(e.errno_, EIO);
    }
    EXPECT_GT(repo.puts, puts);  // pieces were stored before the failure
  }
  EXPECT_EQ(cache->chunk_index().size(), 1u);
  EXPECT_EQ(refcount(keep_id), 1u);
  {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail(os::Op::Listxattr, "", EIO, 1, -1);
    os::ScopedFaultPlan scope(plan);
    try {
      file("xattrfail");
      FAIL();
    } catch (const BackupOSError& e) {
      EXPECT_EQ(e.op, "extended stat (xattrs)");
    }
  }
  EXPECT_EQ(cache->chunk_index().size(), 1u);
  EXPECT_EQ(refcount(keep_id), 1u);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(procs->stats.nfiles, 1);

  // A later hard-link member whose metadata fails gives its increments back, and the
  // group's map entry stays usable.
  ASSERT_EQ(::link("keep", "keep2"), 0);
  items.clear();
  file("keep");
  {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail(os::Op::Listxattr, "", EIO, 1, -1);
    os::ScopedFaultPlan scope(plan);
    EXPECT_THROW(file("keep2"), BackupOSError);
  }
  EXPECT_EQ(refcount(keep_id), 2u);  // "keep" twice: first run and this one
  EXPECT_EQ(file("keep2"), "h");
  EXPECT_EQ(refcount(keep_id), 3u);

  // A stream that fails while read.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string payload = pattern(3 * 4096, 5);
  ASSERT_EQ(::write(p[1], payload.data(), payload.size()), ssize_t(payload.size()));
  ::close(p[1]);
  size_t before = cache->chunk_index().size();
  {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail_in_file(os::Op::Read, "<FD " + std::to_string(p[0]) + ">", EIO, 2);
    os::ScopedFaultPlan scope(plan);
    EXPECT_THROW(procs->process_pipe("stdin", *cache, p[0], 0660), BackupOSError);
  }
  ::close(p[0]);
  EXPECT_EQ(cache->chunk_index().size(), before);
}

// ACLs are stored once, as their texts: the extended attributes that hold them in the file
// system are left out of the item's xattrs, with and without --noacls.
TEST_F(ProcessorsTest, AclsAreStoredAsTheirTextsAlone) {
  spit("f", "x");
  ASSERT_EQ(::mkdir("d", 0755), 0);
  try {
    platform::acl_set("f", {{"acl_access", Bytes{"user::rw-\nuser:1234:rw-:1234\ngroup::r--\nmask::rw-\nother::---"}}},
                      true);
    platform::acl_set("d", {{"acl_default", Bytes{"user::rwx\nuser:1234:r-x:1234\ngroup::r-x\nmask::r-x\nother::---"}}},
                      true);
  } catch (const OSError& e) {
    GTEST_SKIP() << "no ACLs here: " << e.get_message();
  }
  const bool xattrs = ::setxattr("f", "user.a", "1", 1, 0) == 0;
  for (bool noacls : {false, true}) {
    SCOPED_TRACE(noacls);
    MetadataCollector c({.noacls = noacls});
    Item f, d;
    f.update(c.stat_attrs(lstat_of("f"), "f"));
    d.update(c.stat_attrs(lstat_of("d"), "d"));
    EXPECT_EQ(f.has_acl_access(), !noacls);
    EXPECT_EQ(d.has_acl_default(), !noacls);
    std::vector<std::pair<std::string, std::string>> want;
    if (xattrs) want.emplace_back("user.a", "1");
    EXPECT_EQ(f.xattrs(), want);
    EXPECT_TRUE(d.xattrs().empty());
  }
}

TEST_F(ProcessorsTest, MetadataSwitches) {
  spit("f", "x");
  bool have_xattrs = ::setxattr("f", "user.b", "2", 1, 0) == 0 && ::setxattr("f", "user.a", "1", 1, 0) == 0;
  struct ::stat st = lstat_of("f");
  MetadataCollector all;
  Item i;
  i.update(all.stat_attrs(st, "f"));
  EXPECT_TRUE(i.has_atime() && i.has_ctime() && i.has_bsdflags() && i.has_xattrs());
  EXPECT_FALSE(i.has_birthtime());
  if (have_xattrs) {
    ASSERT_EQ(i.xattrs().size(), 2u);
    EXPECT_EQ(i.xattrs()[0], (std::pair<std::string, std::string>{"user.a", "1"}));
  }
  if (::getuid() == 0) {
    EXPECT_EQ(i.user(), "root");
  }
  EXPECT_FALSE(i.has_acl_access());  // nothing beyond the mode bits
  bool have_acls = true;
  try {
    platform::acl_set("f", {{"acl_access", Bytes{"user::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::---\n"}}},
                      true);
  } catch (const OSError&) {
    have_acls = false;
  }
  if (have_acls) {
    Item a;
    a.update(all.stat_attrs(lstat_of("f"), "f"));
    ASSERT_TRUE(a.has_acl_access());
    EXPECT_NE(a.acl_access().find("user:root:r--:0\n"), std::string::npos) << a.acl_access();
    Item n;
    n.update(MetadataCollector({.numeric_ids = true}).stat_attrs(lstat_of("f"), "f"));
    EXPECT_NE(n.acl_access().find("user:0:r--:0\n"), std::string::npos) << n.acl_access();
    EXPECT_FALSE(n.has_user());
  }
  MetadataCollector none({.noatime = true, .noctime = true, .nobirthtime = true, .numeric_ids = true,
                          .noflags = true, .noacls = true, .noxattrs = true});
  Item j;
  j.update(none.stat_attrs(st, "f"));
  EXPECT_FALSE(j.has_atime() || j.has_ctime() || j.has_user() || j.has_group() || j.has_bsdflags() ||
               j.has_xattrs() || j.has_acl_access());
  EXPECT_TRUE(j.has_mtime() && j.has_uid() && j.has_gid() && j.has_mode());
  // Times beyond what items may carry are clamped.
  for (int64_t sec : {int64_t(1) << 40, MAX_S + 1, int64_t(INT64_MAX)}) {
    st.st_mtim = {sec, 999999999};
    Item k;
    k.update(none.stat_simple_attrs(st));
    EXPECT_EQ(k.mtime(), MAX_NS) << sec;
  }
  st.st_mtim = {-5, 0};
  EXPECT_EQ(Item(none.stat_simple_attrs(st)).mtime(), 0);
  // The files' direct form sets exactly what the map form gives, under every switch.
  st.st_mtim = {MAX_S + 1, 7};
  for (const MetadataCollector* c : {&all, &none}) {
    for (const MetadataCollector& m : {*c, MetadataCollector({.noatime = true}), MetadataCollector({.noctime = true})}) {
      Item direct;
      m.set_simple_attrs(direct, st);
      EXPECT_EQ(direct, Item(m.stat_simple_attrs(st)));
    }
  }
}

TEST_F(ProcessorsTest, ReadingLeavesTheAccessTimeAlone) {
  make();
  spit("f", pattern(10000));
  struct timespec ts[2] = {{1000000, 0}, {0, UTIME_NOW}};  // atime before mtime: relatime would update it
  ASSERT_EQ(::utimensat(AT_FDCWD, "f", ts, 0), 0);
  file("f");
  EXPECT_EQ(lstat_of("f").st_atim.tv_sec, 1000000);
  EXPECT_EQ(items[0].atime(), int64_t(1000000) * 1000000000);
}

// A counter reservation that hands out every counter it is asked for (no repository).
struct OpenReservation : NonceReservation {
  uint64_t ensure_reservation(uint64_t iv, uint64_t) override { return iv; }
};

// Ids, compression and envelopes on workers, in every key mode: the same chunk lists, part
// items, reference counts, store calls (in order) and stored objects (each decrypted and
// checked against its id) as on one thread, with pieces repeated within a file (made twice
// while in flight, stored once), zero runs, one-piece files, a file met twice and a read
// failure inside a file. No AEAD IV is used twice.
TEST_F(ProcessorsTest, WorkersStoreWhatOneThreadStores) {
  std::string zeros(300000, '\0');
  spit("big", pattern(3 << 20, 1) + pattern(1 << 20, 2) + pattern(3 << 20, 1) + zeros + pattern(70000, 3));
  spit("small", "tiny");
  spit("mid", pattern(200000, 4) + zeros + pattern(200000, 4));
  struct Run {
    std::vector<std::string> lists, parts, puts, objects;
    std::vector<uint32_t> refs;
    std::string failed_list;
  };
  auto ids_of = [](const Item& i) {
    std::string s = i.path() + ":";
    for (const auto& c : i.chunks()) s += bin_to_hex(c.id()).substr(0, 12) + "/" + std::to_string(c.size()) + " ";
    return s;
  };
  OpenReservation reservation;
  int runs = 0;
  // One key per mode, for both runs (the ids and the chunker seed come from it).
  auto use_mode = [&](const std::string& mode) {
    procs.reset();
    chunks_proc.reset();
    cache.reset();
    // A repository of its own per mode (the security records remember the key).
    repo.id = std::string(32, char('a' + runs++));
    if (mode == "legacy repokey") {
      // Counter mode cannot be created any more, only written with: built by hand.
      auto k = std::make_shared<Key>(RepoKey, nullptr);
      k->init_from_random_data();
      k->init_ciphers();
      k->set_nonce_manager(&reservation);
      manifest = std::make_unique<Manifest>(k, &repo);
    } else {
      make_manifest(mode);
    }
    manifest->repo_objs->compressor = std::shared_ptr<const Compressor>(get_compressor("zstd", false, 3).release());
  };
  auto run = [&](const std::string& mode, unsigned workers) {
    SCOPED_TRACE(mode + " with " + std::to_string(workers) + " workers");
    Run r;
    start_afresh("cache-" + std::to_string(workers) + "-" + mode);
    make("buzhash,10,23,16,4095", 1 << 20, false, {}, workers);
    for (const char* f : {"big", "small", "mid", "big"}) EXPECT_EQ(file(f), std::nullopt) << f;
    for (const Item& i : items) {
      r.lists.push_back(ids_of(i));
      for (uint32_t n : refcounts(i)) r.refs.push_back(n);
    }
    for (const Item& i : parts) r.parts.push_back(ids_of(i));
    std::set<std::string> ivs;
    for (const auto& id : repo.put_ids) {
      const std::string& obj = repo.objects[id];
      auto [meta, data] = manifest->repo_objs->parse(id, obj);
      r.puts.push_back(bin_to_hex(id));
      r.objects.push_back(repr(meta.to_value()) + " " + std::to_string(std::hash<std::string>()(data)));
      if (key().cls().envelope == EnvelopeKind::AEAD) {
        size_t l = size_t(uint8_t(obj[0])) | size_t(uint8_t(obj[1])) << 8;
        for (size_t at : {size_t(2), 2 + l}) EXPECT_TRUE(ivs.insert(obj.substr(at + 2, 30)).second) << "IV reused";
      }
    }
    // Five pieces, then a read failure: the five are stored and listed.
    size_t n = 0;
    ChunkIter failing = [&]() -> std::optional<Chunk> {
      if (n == 5) throw BackupOSError("read", OSError(EIO, "f"));
      return Chunk(pattern(5000, unsigned(100 + n++)));
    };
    Item item;
    item.set_path("f");
    EXPECT_THROW(chunks_proc->process_file_chunks(item, *cache, procs->stats, false, failing), BackupOSError);
    r.failed_list = ids_of(item);
    return r;
  };
  for (std::string mode : {"none", "authenticated", "authenticated-blake2", "repokey-aes-ocb",
                           "keyfile-chacha20-poly1305", "repokey-blake2-aes-ocb", "legacy repokey"}) {
    SCOPED_TRACE(mode);
    use_mode(mode);
    Run one = run(mode, 1), four = run(mode, 4);
    EXPECT_EQ(four.lists, one.lists);
    EXPECT_EQ(four.refs, one.refs);
    EXPECT_EQ(four.parts, one.parts);
    EXPECT_FALSE(one.parts.empty());
    EXPECT_EQ(four.puts, one.puts);
    EXPECT_EQ(four.objects, one.objects);
    EXPECT_EQ(four.failed_list, one.failed_list);
    EXPECT_EQ(std::count(one.failed_list.begin(), one.failed_list.end(), '/'), 5);
  }
}

// Encryptors on threads of their own take IVs from the key's one counter: all distinct,
// and each envelope decrypts.
TEST_F(ProcessorsTest, EncryptorsNeverShareAnIv) {
  cache.reset();
  make_manifest("repokey-chacha20-poly1305");
  std::vector<std::vector<std::string>> out(5);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&envs = out[t], this] {
        auto enc = key().make_encryptor();
        for (int i = 0; i < 200; ++i) envs.push_back(enc->encrypt("id", "data"));
      });
    for (int i = 0; i < 200; ++i) out[4].push_back(key().encrypt("id", "data"));
    for (auto& t : threads) t.join();
  }
  std::set<std::string> ivs;
  for (const auto& envs : out)
    for (const auto& e : envs) {
      EXPECT_TRUE(ivs.insert(e.substr(2, 6)).second);
      EXPECT_EQ(key().decrypt("id", e), "data");
    }
  EXPECT_EQ(ivs.size(), 1000u);
  // Counter mode makes its envelopes on the key's own thread only.
  Key legacy(RepoKey, nullptr);
  legacy.init_from_random_data();
  legacy.init_ciphers();
  EXPECT_EQ(legacy.make_encryptor(), nullptr);
}

// Whole small files on workers: with the queue, the items (in walk order), part items,
// store calls, status lines, files-cache entries, reference counts and counts are those of
// one thread, over small files, an empty one, duplicates, a zero run, directories and
// links between them, a hard-link pair, a file of many pieces, checkpoints by volume
// inside runs of small files, and a second pass that finds every file unchanged.
TEST_F(ProcessorsTest, SmallFilesOnWorkersStoreWhatOneThreadStores) {
  collector.noatime = true;  // reading the link between the runs changes its atime
  std::vector<std::string> names;
  fs::create_directories("d");
  for (int i = 0; i < 60; ++i) {
    std::string n = "d/f" + std::to_string(i);
    size_t size = size_t(i * 997 % 20000);
    spit(n, i % 9 == 4 ? std::string("duplicate") : i == 17 ? std::string(3000, '\0') : pattern(size, unsigned(i)));
    names.push_back(n);
    if (i == 20) names.push_back("d");
    if (i == 30) names.push_back("big");
    if (i == 40) names.push_back("h1");
    if (i == 41) names.push_back("link");
    if (i == 50) names.push_back("h2");
  }
  spit("big", pattern(1 << 20, 99));
  spit("h1", pattern(5000, 77));
  ASSERT_EQ(::link("h1", "h2"), 0);
  ASSERT_EQ(::symlink("d/f1", "link"), 0);
  struct Run {
    std::vector<std::string> items, parts, puts, printed;
    std::vector<uint32_t> refs;
    int64_t nfiles = 0;
    std::string files_stats;
  };
  auto describe = [](const Item& i) { return repr(i.as_dict()); };
  auto run = [&](unsigned workers) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Run r;
    start_afresh("cache-spread" + std::to_string(workers));
    make("buzhash,10,23,16,4095", 100000, false, {}, workers, true);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& n : names) {
        struct ::stat st = lstat_of(n);
        if (S_ISDIR(st.st_mode)) procs->process_dir(n, std::nullopt, std::nullopt, st);
        else if (S_ISLNK(st.st_mode)) procs->process_symlink(n, std::nullopt, std::nullopt, st);
        else file(n);
      }
      chunks_proc->drain();
      // The second pass: the files cache knows every file of the first (after a commit).
      cache->commit();
    }
    for (const Item& i : items) {
      r.items.push_back(describe(i));
      if (i.has_chunks())
        for (uint32_t n : refcounts(i)) r.refs.push_back(n);
    }
    for (const Item& i : parts) r.parts.push_back(describe(i));
    for (const auto& id : repo.put_ids) r.puts.push_back(bin_to_hex(id));
    for (const auto& [status, path] : printed) r.printed.push_back(status + " " + path);
    r.nfiles = procs->stats.nfiles;
    for (const auto& [k, v] : procs->stats.files_stats) r.files_stats += std::string(1, k) + std::to_string(v) + " ";
    return r;
  };
  Run one = run(1), four = run(4);
  ASSERT_EQ(four.items.size(), one.items.size());
  for (size_t i = 0; i < one.items.size(); ++i) EXPECT_EQ(four.items[i], one.items[i]) << i;
  EXPECT_EQ(four.parts, one.parts);
  EXPECT_GE(one.parts.size(), 3u);
  EXPECT_EQ(four.puts, one.puts);
  EXPECT_EQ(four.printed, one.printed);
  EXPECT_EQ(four.refs, one.refs);
  EXPECT_EQ(four.nfiles, one.nfiles);
  EXPECT_EQ(four.files_stats, one.files_stats);
  EXPECT_EQ(std::count(one.printed.begin(), one.printed.end(), "U d/f5"), 1);
}

// A Ctrl-C while small files wait in the queue: the next step of the walk finishes them,
// and the checkpoint comes at the first stored piece, holding just the items before it.
TEST_F(ProcessorsTest, CtrlCWithQueuedSmallFilesCheckpointsAtTheFirst) {
  // Pieces of at least 4 KiB: whatever the key's chunker seed, each 3000-byte file stays one
  // piece, so every one of them is queued.
  make("buzhash,12,23,16,4095", 0, false, {}, 4, true);
  size_t items_at_checkpoint = 0;
  chunks_proc->prepare_checkpoint = [&] { items_at_checkpoint = items.size(); };
  for (int i = 0; i < 5; ++i) spit("s" + std::to_string(i), pattern(3000, unsigned(i)));
  for (int i = 0; i < 5; ++i) file("s" + std::to_string(i));
  EXPECT_TRUE(items.empty());  // queued: fewer than a batch
  sig_int().enter();
  ::raise(SIGINT);
  ASSERT_TRUE(sig_int().action_triggered());
  testing_support::take_log();
  fs::create_directories("d");
  procs->process_dir("d", std::nullopt, std::nullopt, lstat_of("d"));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].path(), "s0.zelk_part");
  EXPECT_EQ(items_at_checkpoint, 0u);
  EXPECT_TRUE(sig_int().action_done());
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[4].path(), "s4");
  EXPECT_EQ(items[5].path(), "d");
  sig_int().reset_for_tests();
}

// Whether `done` holds within a generous time, looked at every few milliseconds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Input that stalls: what was read before the stall is stored, and its checkpoints written,
// while the input waits, with workers as with one thread: a pipe checkpointed after every
// piece (an interval always due) and by volume, and small files queued before a FIFO whose
// open waits for a writer. The test holds the writing end open until the checkpoints came.
TEST_F(ProcessorsTest, StalledInputIsStoredAndCheckpointedWhileItWaits) {
  const int64_t MiB = 1024 * 1024;
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);  // a reader that failed must not end the test
  std::atomic<size_t> checkpoints{0};
  // Runs `read` on a thread of its own while this one writes `data` to the writer it opens
  // and waits for `want` checkpoints; then ends the input. Returns the checkpoints seen then.
  auto stalled = [&](const std::function<void()>& read, const std::function<int()>& open_writer,
                     const std::string& data, size_t want) {
    checkpoints = 0;
    chunks_proc->write_checkpoint = [&] { ++checkpoints; };
    std::string failure;
    std::thread reader([&] {
      try {
        read();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // No data: the stall is the wait for a writer (a FIFO's open), which comes after the checkpoints.
    int w = data.empty() ? -1 : open_writer();
    if (w >= 0) {
      EXPECT_EQ(::write(w, data.data(), data.size()), ssize_t(data.size()));
    }
    EXPECT_TRUE(eventually([&] { return checkpoints >= want; })) << checkpoints << " checkpoints";
    const size_t seen = checkpoints;
    if (data.empty()) w = open_writer();
    EXPECT_GE(w, 0);
    if (w >= 0) ::close(w);
    reader.join();
    EXPECT_EQ(failure, "");
    return seen;
  };
  struct Case {
    const char* what;
    int64_t volume;
    double interval;
    int64_t bytes;
    std::vector<size_t> part_pieces;
  };
  const std::vector<Case> cases = {
      {"every piece", 0, 1e-9, 8 * MiB, {1, 2, 3, 4}},
      {"by volume", 10 * MiB, 0, 25 * MiB, {5, 10}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> by_one;
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(workers) + " workers");
      start_afresh("cache-stall-" + std::to_string(workers) + c.what);
      make("fixed,2097152,0", c.volume, false, {}, workers);
      chunks_proc->checkpoint_interval = c.interval;
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      const std::string data = pattern(size_t(c.bytes));
      EXPECT_EQ(stalled([&] { procs->process_pipe("stdin", *cache, p[0], 0660); }, [&] { return p[1]; }, data,
                        c.part_pieces.size()),
                c.part_pieces.size());
      ::close(p[0]);
      EXPECT_EQ(checkpoints, c.part_pieces.size());  // none after the end
      std::vector<size_t> pieces;
      std::vector<std::string> described;
      for (const Item& part : parts) {
        pieces.push_back(part.chunks().size());
        std::string d = part.path() + " " + std::to_string(part.size());
        for (const auto& e : part.chunks()) d += " " + bin_to_hex(e.id());
        described.push_back(d);  // the times are those of each run's start
      }
      EXPECT_EQ(pieces, c.part_pieces);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].size(), c.bytes);
      if (workers == 1) {
        by_one = described;
      } else {
        EXPECT_EQ(described, by_one);
      }
    }
  }

  start_afresh("cache-stall-fifo");
  make("fixed,2097152,0", 3 * 65536, false, {}, 4, true);
  for (int i = 0; i < 6; ++i) spit("s" + std::to_string(i), pattern(65536, unsigned(i)));
  for (int i = 0; i < 6; ++i) file("s" + std::to_string(i));
  EXPECT_TRUE(items.empty());  // queued: fewer than a batch
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  const struct ::stat st = lstat_of("fifo");
  EXPECT_EQ(stalled([&] { procs->process_file("fifo", std::nullopt, std::nullopt, st, flags_special); },
                    [] { return ::open("fifo", O_WRONLY); }, "", 2),
            2u);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].path(), "s5.zelk_part");
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[6].path(), "fifo");
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(ProcessorsTest, ChunksProcessorOptions) {
  ChunksProcessor cp(key(), *cache, [](Item&, bool, Statistics*) {}, {}, {}, {.rechunkify = true});
  Item item;
  item.set_path("x");
  item.set_chunks_healthy({ChunkListEntry(std::string(32, 'h'), 1)});
  std::vector<Chunk> pieces = {Chunk("ab"), Chunk("cd")};
  size_t n = 0;
  ChunkIter it = [&]() -> std::optional<Chunk> {
    if (n < pieces.size()) return pieces[n++];
    return std::nullopt;
  };
  int calls = 0;
  Statistics s;
  cp.process_file_chunks(item, *cache, s, false, it, [&](const Chunk& c) {
    ++calls;
    return ChunkListEntry(std::string(32, c.data[0]), c.data.size());
  });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(item.has_chunks_healthy());  // rechunkified: the old list no longer fits
  ASSERT_EQ(item.chunks().size(), 2u);
  EXPECT_EQ(item.chunks()[1].id(), std::string(32, 'c'));
  EXPECT_EQ(cp.current_volume, 4);

  // Without a processor: stored through the cache, hashing timed, replies polled once each.
  int polls = 0;
  cp.poll_replies = [&] { ++polls; };
  n = 0;
  cp.process_file_chunks(item, *cache, s, false, it);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(item.chunks()[0].id(), key().id_hash("ab"));
  EXPECT_EQ(refcount(key().id_hash("cd")), 1u);
  EXPECT_EQ(s.osize, 4);
  EXPECT_FALSE(cp.maybe_checkpoint(item));
  cp.checkpoint_interval = 1e-9;
  cp.last_checkpoint -= 1;
  EXPECT_TRUE(cp.maybe_checkpoint(item));
}

}  // namespace
}  // namespace zelk
