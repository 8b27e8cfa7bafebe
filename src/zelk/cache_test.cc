/*
 * Tests the on-disk chunk and files cache, the security records kept beside it, and the scope
 * object that ends a cache transaction. The cache tests follow one pattern: build a manifest, open
 * a cache, change it, then commit, drop or damage it and open it again to see which state
 * survived. The chunk index, the in-memory repository's counters and the statistics are compared
 * step by step, because they have to move together. The security tests rewrite single record files
 * and expect the next access to be refused for exactly that reason. The transaction tests replace
 * the cache with a recorder, so that the order of rollback and close can be checked.
 */
#include "zelk/cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "mem_repo.h"
#include "zelk/constants.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::MemRepoFixture;

// Builds a 32-byte id from a number: the low byte goes first, the next byte second, and a fixed
// 'c' ends it. For example 258 (0x0102) gives bytes 2, 1, then zeros up to the 'c'. Ids differ for
// numbers from 0 to 65535; higher bits are dropped.
std::string cid(int i) {
  std::string s(32, '\0');
  s[0] = char(i);
  s[1] = char(i >> 8);
  s[31] = 'c';
  return s;
}

// Yields an empty string when the file cannot be opened, so a missing file and an empty one look
// alike here. Tests that care about the difference ask fs::exists as well.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next line reopens the cache. It reports no failure and does not
// create parent directories.
void spit(const std::string& p, const std::string& d) { std::ofstream(p, std::ios::binary) << d; }

class CacheTest : public MemRepoFixture {
 protected:
  // Needs make_manifest() first, since the manifest is dereferenced. The path in the options is
  // overwritten, so callers set only the other options. The caller owns the cache and must destroy
  // it before opening the same path again, because an open cache holds a lock.
  std::unique_ptr<LocalCache> open_cache(Cache::Options o = {}) {
    o.path = cache_path();
    return std::make_unique<LocalCache>(*manifest, o);
  }
  std::string cache_path() { return base + "/cache"; }
};

TEST_F(CacheTest, NewCacheLayout) {
  make_manifest();
  auto c = open_cache();
  std::string p = cache_path();
  EXPECT_EQ(slurp(p + "/README"), std::string(CACHE_README));
  EXPECT_TRUE(fs::is_directory(p + "/chunks.archive.d"));
  EXPECT_TRUE(fs::is_empty(p + "/chunks.archive.d"));
  EXPECT_TRUE(fs::exists(p + "/files"));
  EXPECT_FALSE(fs::exists(p + "/txn.active"));
  EXPECT_EQ(c->chunks.size(), 0u);
  // A manifest without archives brings the new cache in sync at once.
  EXPECT_EQ(c->cache_config->manifest_id, manifest->id);
  // The config is read as text rather than through CacheConfig, so the file format itself is
  // pinned, not just that writing and reading agree.
  std::string cfg = slurp(p + "/config");
  EXPECT_NE(cfg.find("version = 1"), std::string::npos);
  EXPECT_NE(cfg.find("manifest = " + manifest->id_str()), std::string::npos);
  EXPECT_NE(cfg.find("key_type = 17"), std::string::npos);
  // Opening the cache also ran the security check, which leaves records for this repository
  // behind.
  EXPECT_TRUE(c->security_manager.known());
}

// Follows one chunk from its first reference to its last. osize moves with each reference while
// usize moves only when the chunk appears or vanishes: three references to 5 bytes make osize 15
// and usize 5, and three releases bring both back to 0.
TEST_F(CacheTest, ReferenceCountsRepositoryAndStatisticsInStep) {
  make_manifest();
  auto c = open_cache();
  Statistics st;
  // Puts are compared with this starting value, so objects stored before the test's first chunk do
  // not matter.
  int puts0 = repo.puts;
  auto e = c->add_chunk(cid(1), StableDict(), "hello", st);
  EXPECT_EQ(e.size(), 5u);
  EXPECT_EQ(repo.puts, puts0 + 1);
  EXPECT_EQ(st.osize, 5);
  EXPECT_EQ(st.usize, 5);
  EXPECT_TRUE(c->txn_active);
  c->add_chunk(cid(1), StableDict(), "hello", st);  // known: a reference, not stored again
  EXPECT_EQ(repo.puts, puts0 + 1);
  EXPECT_EQ(st.osize, 10);
  EXPECT_EQ(st.usize, 5);
  c->chunk_incref(cid(1), st);
  EXPECT_EQ(c->seen_chunk(cid(1)), 3u);
  EXPECT_EQ(c->seen_chunk(cid(9)), 0u);
  // A size passed along is checked against the recorded one: 6 against 5 throws, while the
  // matching 5 returns the count as usual.
  EXPECT_THROW(c->seen_chunk(cid(1), 6), InternalError);
  EXPECT_EQ(c->seen_chunk(cid(1), 5), 3u);
  c->chunk_decref(cid(1), st);
  c->chunk_decref(cid(1), st);
  // Two of the three references are gone, so the object has to stay in the repository; deleting it
  // now would break the remaining reference.
  EXPECT_EQ(repo.deletes, 0);
  EXPECT_TRUE(repo.objects.count(cid(1)));
  c->chunk_decref(cid(1), st);  // to zero: deleted from the repository
  EXPECT_EQ(repo.deletes, 1);
  EXPECT_FALSE(repo.objects.count(cid(1)));
  EXPECT_FALSE(c->chunks.contains(cid(1)));
  EXPECT_EQ(st.osize, 0);
  EXPECT_EQ(st.usize, 0);
  // The id left the index with its last reference. A further release has to throw instead of
  // counting below zero, and a reference to an id that was never added cannot create an entry.
  EXPECT_THROW(c->chunk_decref(cid(1), st), KeyError);
  EXPECT_THROW(c->chunk_incref(cid(2), st), KeyError);
  // Precompressed data of a new chunk needs its plaintext size.
  EXPECT_THROW(c->add_chunk(cid(3), StableDict(), "x", st, {.compress = false}), Error);
  // overwrite stores a known chunk again and still counts a reference.
  std::string id4 = manifest->key->id_hash("abc");
  // This id is the key's own hash of the data, unlike the made-up ids above, because the stored
  // object is parsed under it at the end.
  c->add_chunk(id4, StableDict(), "abc", st);
  int puts1 = repo.puts;
  c->add_chunk(id4, StableDict(), "abc", st, {.overwrite = true});
  EXPECT_EQ(repo.puts, puts1 + 1);
  EXPECT_EQ(c->seen_chunk(id4), 2u);
  // The stored object decodes to the data.
  auto [meta, data] = manifest->repo_objs->parse(id4, repo.objects[id4]);
  EXPECT_EQ(data, "abc");
}

TEST_F(CacheTest, CommitPersistsAndUncommittedWorkRollsBack) {
  make_manifest();
  Statistics st;
  {
    auto c = open_cache();
    // Chunk i is i + 1 bytes long, so the sizes tell the entries apart; the last check finds 10
    // for chunk 9.
    for (int i = 0; i < 10; ++i) c->add_chunk(cid(i), StableDict(), std::string(size_t(i + 1), 'x'), st);
    c->chunk_incref(cid(3), st);
    c->commit();
    EXPECT_FALSE(c->txn_active);
    EXPECT_FALSE(fs::exists(cache_path() + "/txn.active"));
    // Three kinds of uncommitted change follow: one more reference, a new chunk, and a chunk
    // released to zero. After the reopen they must read 2, 0 and 1 again, the counts at the
    // commit.
    c->chunk_incref(cid(3), st);
    c->add_chunk(cid(50), StableDict(), "new", st);
    c->chunk_decref(cid(0), st);
    // Closed without commit: txn.active stays for the next open.
  }
  EXPECT_TRUE(fs::exists(cache_path() + "/txn.active"));
  auto c = open_cache();
  // Opening performs the rollback: the saved state is put back and the transaction directory
  // disappears.
  EXPECT_FALSE(fs::exists(cache_path() + "/txn.active"));
  EXPECT_EQ(c->chunks.size(), 10u);
  EXPECT_EQ(c->seen_chunk(cid(3)), 2u);
  EXPECT_EQ(c->seen_chunk(cid(0)), 1u);
  EXPECT_EQ(c->seen_chunk(cid(50)), 0u);
  EXPECT_EQ(c->chunks.at(cid(9)).size, 10u);
}

TEST_F(CacheTest, TornCommitIsRolledBackOnOpen) {
  make_manifest();
  Statistics st;
  {
    auto c = open_cache();
    c->add_chunk(cid(1), StableDict(), "a", st);
    c->commit();
    // The commit ended the first transaction, so this change starts a second one. That puts the
    // committed files into txn.active before they are overwritten below; without it there would be
    // nothing to restore.
    c->chunk_incref(cid(1), st);
    // As if the process died while writing the new files.
    spit(cache_path() + "/chunks", "garbage");
    spit(cache_path() + "/config", "[cache]\nversion = 1\n");
  }
  auto c = open_cache();
  // The count is 1, the committed value. It would be 2 if the uncommitted reference had survived,
  // and the garbage index could not supply a count at all.
  EXPECT_EQ(c->seen_chunk(cid(1)), 1u);
  EXPECT_EQ(c->cache_config->manifest_id, manifest->id);
}

// Uses a real process death, since leaving a scope would still run destructors and release the
// lock. The parent holds no cache while it forks, so the child can take the lock itself.
TEST_F(CacheTest, ProcessKilledInTransactionLeavesConsistentCache) {
  make_manifest();
  Statistics st;
  {
    auto c = open_cache();
    for (int i = 0; i < 100; ++i) c->add_chunk(cid(i), StableDict(), "data", st);
    c->commit();
  }
  // Round 0 dies with the new counts only in memory, round 1 after the config was written, round 2
  // with a torn chunks file. The parent's reopen repairs the cache, so the next round starts from
  // the committed state again.
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must never return into the test framework. SIGKILL cannot be caught, so neither
    // destructors nor exit handlers run, and the lock and the open transaction stay on disk.
    if (pid == 0) {
      Statistics s;
      auto c = open_cache();
      for (int i = 0; i < 100; ++i) c->chunk_incref(cid(i), s);
      if (round == 1) c->cache_config->save(manifest.get(), manifest->key.get());  // part of a commit done
      if (round == 2) spit(cache_path() + "/chunks", "torn");
      ::kill(::getpid(), SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Proves that the child got as far as the kill and died by a signal. An ordinary exit, such as
    // the fallback with status 3, fails here.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto c = open_cache();  // the dead holder's lock is stale, the transaction is rolled back
    EXPECT_EQ(c->chunks.size(), 100u) << round;
    // The child raised each count from 1 to 2, so a 2 here would mean that part of its transaction
    // had leaked through.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c->seen_chunk(cid(i)), 1u) << round;
  }
}

// Each index renamed into place on commit has its directory synced at once, before any other
// file is written or renamed.
TEST_F(CacheTest, CommitSyncsTheDirectoryAfterEachIndexRename) {
  // Both a chunk and a memorized file are needed, so that the commit has a chunks index and a
  // files index to write.
  make_manifest();
  Cache::Options o;
  o.cache_mode = "cis";
  auto c = open_cache(o);
  Statistics st;
  c->add_chunk(cid(1), StableDict(), "a", st);
  struct ::stat fst {};
  fst.st_mode = S_IFREG;
  c->memorize_file("/x", cid(5), fst, {cid(1)});
  // The plan serves only as a log of system calls. Its scope encloses just the commit, so calls
  // made while opening or closing the cache stay out, and the shared pointer keeps the log
  // readable afterwards.
  auto plan = std::make_shared<os::FaultPlan>();
  {
    os::ScopedFaultPlan scope(plan);
    c->commit();
  }
  const std::string dir = cache_path();
  for (const std::string name : {"chunks", "files"}) {
    // The log describes a rename as "source -> target". Matching only the end leaves the name of
    // the temporary source file open.
    const std::string target = " -> " + dir + "/" + name;
    auto& log = plan->log;
    auto renamed = std::find_if(log.begin(), log.end(), [&](const os::FaultPlan::Call& call) {
      // The length has to be tested first: for a shorter path the subtraction would wrap around,
      // and compare would throw std::out_of_range.
      return call.op == os::Op::Rename && call.path.size() >= target.size() &&
             call.path.compare(call.path.size() - target.size(), target.size(), target) == 0;
    });
    ASSERT_NE(renamed, log.end()) << name;
    // Looks for the next call that writes, renames or syncs, and skips the other kinds. It must be
    // an fsync of the directory, as otherwise a crash could lose the rename although later steps
    // already reached the disk.
    auto next = std::find_if(renamed + 1, log.end(), [](const os::FaultPlan::Call& call) {
      return call.op == os::Op::Rename || call.op == os::Op::Write || call.op == os::Op::Fsync ||
             call.op == os::Op::Fdatasync;
    });
    ASSERT_NE(next, log.end()) << name;
    EXPECT_EQ(next->op, os::Op::Fsync) << name;
    EXPECT_EQ(next->path, dir) << name;
  }
}

TEST_F(CacheTest, IncompatibleCacheIsWiped) {
  make_manifest();
  Cache::Options o;
  o.cache_mode = "cis";
  {
    auto c = open_cache(o);
    Statistics st;
    c->add_chunk(cid(1), StableDict(), "a", st);
    struct ::stat fst {};
    fst.st_mode = S_IFREG;
    c->memorize_file("/x", cid(5), fst, {cid(1)});
    // Plants a feature name that the code does not know and commits it, so the next open reads it
    // from the config as if another program had written it.
    c->cache_config->mandatory_features = {"unknown-feature"};
    c->commit();
  }
  // Empties the log, so that the text checked below comes from the reopening alone.
  testing_support::take_log();
  auto c = open_cache(o);
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("Discarding incompatible cache and forcing a cache rebuild"), std::string::npos) << log;
  // The files cache is discarded on purpose here, which must not be reported to the user as
  // damage.
  EXPECT_EQ(log.find("corrupted"), std::string::npos) << log;
  EXPECT_EQ(c->chunks.size(), 0u);
  EXPECT_EQ(c->files->size(), 0u);
  EXPECT_TRUE(c->cache_config->mandatory_features.empty());
  EXPECT_EQ(c->cache_config->manifest_id, manifest->id);  // resynchronised: no archives
}

// The total size is the sum of what the callback returns per archive, 2000 + 500 = 2500. The other
// figures come from the index: 1000 + 500 = 1500 unique bytes in 2 chunks, and 2 + 1 = 3
// references.
TEST_F(CacheTest, StatsFromIndexAndArchives) {
  make_manifest();
  manifest->archives.set("a", cid(8), utc_time(1));
  manifest->archives.set("b", cid(9), utc_time(2));
  Cache::Options o;
  // The two archives carry made-up ids for which the test stores no objects, so the cache must not
  // try to synchronise with them.
  o.sync = false;
  auto c = open_cache(o);
  Statistics st;
  c->add_chunk(cid(1), StableDict(), std::string(1000, 'x'), st);
  c->chunk_incref(cid(1), st);
  c->add_chunk(cid(2), StableDict(), std::string(500, 'y'), st);
  auto s = c->stats([](const ArchiveInfo& a) { return a.name == "a" ? 2000 : 500; });
  EXPECT_EQ(s.total_size, 2500);
  EXPECT_EQ(s.unique_size, 1500);
  EXPECT_EQ(s.total_unique_chunks, 2);
  EXPECT_EQ(s.total_chunks, 3);
  EXPECT_EQ(c->stats_text(s), "Original size: 2.50 kB\nDeduplicated size: 1.50 kB\nUnique chunks: 2\nTotal chunks: 3\n");
}

TEST_F(CacheTest, WithoutSyncAnOutOfSyncCacheOpensAsItIs) {
  make_manifest();
  { open_cache(); }
  // The first open noted the manifest's id in the cache config. Adding an archive and writing the
  // manifest gives it another id, so the cache is now behind.
  manifest->archives.set("a1", cid(7), utc_time(1000));
  manifest->write();
  Cache::Options o;
  o.sync = false;
  auto c = open_cache(o);
  // Still different: the open neither synchronised nor marked the cache as current.
  EXPECT_NE(c->cache_config->manifest_id, manifest->id);
}

// The factory chooses by the state on disk. Without a cache directory, and with the ad-hoc kind
// permitted, it returns something other than a LocalCache and leaves the disk alone; once a cache
// in sync exists, the same options return the local one.
TEST_F(CacheTest, FactoryAndConfigChecks) {
  make_manifest();
  Cache::Options o;
  o.path = cache_path();
  o.permit_adhoc_cache = true;
  EXPECT_EQ(dynamic_cast<LocalCache*>(Cache::open(*manifest, o).get()), nullptr);  // ad-hoc
  EXPECT_FALSE(fs::exists(cache_path()));  // no cache directory made
  { open_cache(); }
  auto c = Cache::open(*manifest, o);  // in sync: the local cache
  ASSERT_NE(dynamic_cast<LocalCache*>(c.get()), nullptr);
  c.reset();
  std::string cfg = slurp(cache_path() + "/config");
  // A config that parses but has no [cache] section is told apart from one with the wrong version,
  // and each has its own message.
  spit(cache_path() + "/config", "[other]\nx = 1\n");
  try {
    open_cache();
    // Reached only if the open succeeded; FAIL() then records the failure and leaves the test.
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.get_message().find("does not look like a Zelk cache."), std::string::npos);
  }
  spit(cache_path() + "/config", "[cache]\nversion = 2\n");
  try {
    open_cache();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.get_message().find("has unexpected cache version 2 (wanted: 1)."), std::string::npos);
  }
  spit(cache_path() + "/config", cfg);
  { open_cache(); }  // the lock was released by the failures
  Cache::destroy(repo, cache_path());
  EXPECT_FALSE(fs::exists(cache_path()));
}

// Each damaged file must be named in the error, together with the command that removes the cache,
// so that users can help themselves.
TEST_F(CacheTest, UnusableCacheFilesNameThemselves) {
  make_manifest();
  { open_cache(); }
  const std::string cfg = slurp(cache_path() + "/config");
  // Turns the outcome of an open into text. A success gives "no error", which contains none of the
  // expected phrases and therefore fails the checks with a readable message.
  auto message = [&] {
    try {
      open_cache();
    } catch (const Error& e) {
      return e.get_message();
    }
    return std::string("no error");
  };
  // Each damage comes with an undo that restores a working cache. The loop opens the cache after
  // the undo, and the next case relies on that state.
  struct Case {
    const char* what;
    std::function<void()> damage, undo;
    std::string said;
  } cases[] = {
      {"junk config", [&] { spit(cache_path() + "/config", "junk without a section\n"); },
       [&] { spit(cache_path() + "/config", cfg); }, cache_path() + "/config is damaged ("},
      {"config directory",
       [&] {
         fs::remove(cache_path() + "/config");
         fs::create_directory(cache_path() + "/config");
       },
       [&] {
         fs::remove(cache_path() + "/config");
         spit(cache_path() + "/config", cfg);
       },
       cache_path() + "/config is a directory"},
      {"chunks directory",
       [&] {
         // The index is moved aside rather than deleted, since the undo needs the same file back.
         fs::rename(cache_path() + "/chunks", cache_path() + "/chunks.keep");
         fs::create_directory(cache_path() + "/chunks");
       },
       [&] {
         fs::remove(cache_path() + "/chunks");
         fs::rename(cache_path() + "/chunks.keep", cache_path() + "/chunks");
       },
       cache_path() + "/chunks is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    std::string m = message();
    EXPECT_NE(m.find(c.said), std::string::npos) << m;
    EXPECT_NE(m.find("zelk rdelete --cache-only"), std::string::npos) << m;
    c.undo();
    { open_cache(); }  // the lock was released by the failure
  }
  // A transaction whose saved config is junk is dropped; it never replaces the real one.
  fs::create_directory(cache_path() + "/txn.active");
  // Builds a transaction directory by hand with an empty config and a junk index. Restoring it
  // would overwrite good files, so the open has to drop it and keep the real ones.
  spit(cache_path() + "/txn.active/config", "");
  spit(cache_path() + "/txn.active/chunks", "junk");
  auto c = open_cache();
  EXPECT_NE(slurp(cache_path() + "/config").find("[cache]"), std::string::npos);
  EXPECT_FALSE(fs::exists(cache_path() + "/txn.active"));
  EXPECT_EQ(c->cache_config->manifest_id, manifest->id);
}

TEST_F(CacheTest, FilesCacheThroughTheCache) {
  make_manifest();
  Cache::Options o;
  o.cache_mode = "cis";
  struct ::stat st {};
  st.st_mode = S_IFREG | 0644;
  // The inode, size and ctime are set because the same stat values are passed again at the lookup
  // below, which must find the file unchanged.
  st.st_ino = 7;
  st.st_size = 5;
  st.st_ctim = {1000, 5};
  std::string h = cid(1);
  {
    auto c = open_cache(o);
    Statistics s;
    c->add_chunk(cid(2), StableDict(), "hello", s);
    c->memorize_file("/x", h, st, {cid(2)});
    struct ::stat newer = st;
    newer.st_ctim = {2000, 0};  // the run's newest ctime: not saved
    c->memorize_file("/y", cid(3), newer, {cid(2)});
    c->commit();
  }
  auto c = open_cache(o);
  ASSERT_NE(c->files, nullptr);
  // Only /x is left. A file with the run's newest ctime could still change within the same
  // timestamp, so /y was held back at the commit.
  EXPECT_EQ(c->files->size(), 1u);
  auto [known, ids] = c->file_known_and_unchanged("/x", h, st);
  EXPECT_TRUE(known);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{cid(2)});
  // A damaged files cache is warned about and the backup goes on without it.
  c.reset();
  std::string data = slurp(cache_path() + "/files");
  // Flips one bit of the last byte. The length stays the same, so only a check of the content can
  // notice the damage.
  data[data.size() - 1] ^= 1;
  spit(cache_path() + "/files", data);
  testing_support::take_log();
  c = open_cache(o);
  EXPECT_EQ(c->files->size(), 0u);
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("The files cache is corrupted."), std::string::npos) << log;
  EXPECT_NE(log.find("Continuing without files cache - expect lower performance."), std::string::npos);
}

// A bad setting must stop the open before anything is created, hence the check after each failure
// that the cache directory does not exist.
TEST_F(CacheTest, FilesCacheEnvironmentValidatedBeforeAnyWork) {
  make_manifest();
  Cache::Options o;
  o.cache_mode = "cis";
  {
    testing::ScopedEnv e{{"ZELK_FILES_CACHE_TTL", "abc"}};
    EXPECT_THROW(open_cache(o), Error);
    EXPECT_FALSE(fs::exists(cache_path()));
  }
  // Besides path separators and "..", the rejected suffixes hold characters with a meaning in ini
  // text: '=', ':', '[' and a line break.
  for (const char* bad : {"a/b", "..", "x=y", "c:d", "e[f", "g\nh"}) {
    testing::ScopedEnv e{{"ZELK_FILES_CACHE_SUFFIX", bad}};
    EXPECT_THROW(open_cache(o), Error) << bad;
    EXPECT_FALSE(fs::exists(cache_path())) << bad;
  }
  {
    testing::ScopedEnv e{{"ZELK_FILES_CACHE_SUFFIX", "a"}};
    auto c = open_cache(o);
    // Two files are memorized, with ctimes 10 and 20. The newer one is not saved, which is why the
    // reopened cache below holds 1 entry and not 2.
    struct ::stat st {};
    st.st_mode = S_IFREG;
    st.st_ctim = {10, 0};
    c->memorize_file("/x", cid(1), st, {});
    st.st_ctim = {20, 0};
    c->memorize_file("/y", cid(2), st, {});
    Statistics s;
    c->add_chunk(cid(9), StableDict(), "z", s);
    c->commit();
  }
  EXPECT_TRUE(fs::exists(cache_path() + "/files.a"));
  EXPECT_FALSE(fs::exists(cache_path() + "/files"));
  {
    testing::ScopedEnv e{{"ZELK_FILES_CACHE_SUFFIX", "a"}};
    EXPECT_EQ(open_cache(o)->files->size(), 1u);
  }
  // The environment variable is gone with its scope, so this open uses the plain name "files" and
  // finds nothing, although files.a still exists.
  auto c = open_cache(o);
  EXPECT_EQ(c->files->size(), 0u);  // the plain files cache is independent
}

// ---- security records ----

class SecurityTest : public MemRepoFixture {};

TEST_F(SecurityTest, RelocatedRepositoryAsks) {
  make_manifest();
  SecurityManager sm(repo);
  sm.assert_secure(*manifest, *manifest->key);
  EXPECT_TRUE(sm.known());
  EXPECT_EQ(slurp(sm.location_file), "/srv/repo");
  repo.loc = "/b";
  {
    testing::ScopedEnv e{{"ZELK_RELOCATED_REPO_ACCESS_IS_OK", "no"}};
    EXPECT_THROW(sm.assert_secure(*manifest, *manifest->key), Cache::RepositoryAccessAborted);
  }
  // A refused access must leave the old location in place; otherwise the next attempt would pass
  // without a question.
  EXPECT_EQ(slurp(sm.location_file), "/srv/repo");
  testing::ScopedEnv e{{"ZELK_RELOCATED_REPO_ACCESS_IS_OK", "yes"}};
  sm.assert_secure(*manifest, *manifest->key);
  EXPECT_EQ(slurp(sm.location_file), "/b");
}

// The "/~/" form is rewritten to "/./" only if the result is exactly the repository's current
// location. Another host, or the shorter path "rep", comes back unchanged and so still counts as a
// different place.
TEST_F(SecurityTest, HomeRelativeLocationCountsAsSame) {
  repo.loc = "ssh://host/./repo";
  EXPECT_EQ(recanonicalize_relative_location("ssh://host/~/repo", repo), "ssh://host/./repo");
  EXPECT_EQ(recanonicalize_relative_location("ssh://other/~/repo", repo), "ssh://other/~/repo");
  EXPECT_EQ(recanonicalize_relative_location("ssh://host/~/rep", repo), "ssh://host/~/rep");
}

TEST_F(SecurityTest, ReplayAndKeyTypeChecks) {
  make_manifest();
  SecurityManager sm(repo);
  sm.assert_secure(*manifest, *manifest->key);
  // Pretends that a manifest from the year 2999 was seen before, so the real one looks older than
  // what is already known.
  spit(sm.manifest_ts_file, "2999-01-01T00:00:00.000000+00:00");
  EXPECT_THROW(sm.assert_secure(*manifest, *manifest->key), Cache::RepositoryReplay);
  // The timestamp is repaired before the key type is changed, so the next refusal can have only
  // one cause.
  spit(sm.manifest_ts_file, *manifest->timestamp);
  spit(sm.key_type_file, "16");
  EXPECT_THROW(sm.assert_secure(*manifest, *manifest->key), Cache::EncryptionMethodMismatch);
  // A missing key-type makes the records incomplete: all three are saved again.
  fs::remove(sm.key_type_file);
  sm.assert_secure(*manifest, *manifest->key);
  EXPECT_EQ(slurp(sm.key_type_file), "17");
  // The cache's remembered key type counts too.
  CacheConfig cc(repo, base + "/cc");
  // The records on disk agree with the key again, so this mismatch comes from the cache config
  // alone.
  cc.key_type = "33";
  EXPECT_THROW(sm.assert_key_type(*manifest->key, &cc), Cache::EncryptionMethodMismatch);
}

// The security records' fingerprint of the key material (docs/formats.md).
TEST(KeyFingerprint, KnownAnswer) {
  Key k(CHPORepoKey, nullptr);
  // The two parts are filled with different byte runs, 0 to 63 and 100 to 131, so that swapping,
  // shortening or reordering them would change the fingerprint.
  std::string crypt(64, '\0'), id(32, '\0');
  for (int i = 0; i < 64; ++i) crypt[i] = static_cast<char>(i);
  for (int i = 0; i < 32; ++i) id[i] = static_cast<char>(100 + i);
  k.init_from_given_data(crypt, id, 0);
  EXPECT_EQ(key_fingerprint(k), "d174fca33fe872f16e804e34bb80d1ab0ad94c7b5bf0af35f1423bc8476d6242");
  // One flipped bit in the id key must show, which proves that this part enters the fingerprint
  // too.
  k.id_key[0] ^= 1;
  EXPECT_NE(key_fingerprint(k), "d174fca33fe872f16e804e34bb80d1ab0ad94c7b5bf0af35f1423bc8476d6242");
}

// Other key material under a known id is refused; a rollback that wrote a new id into the config
// is still measured against the records of the id that its key records.
TEST_F(SecurityTest, KeyFingerprintAndTheKeysRepositoryId) {
  make_manifest();
  Key& key = *manifest->key;
  SecurityManager sm(repo);
  sm.assert_secure(*manifest, key);
  EXPECT_EQ(slurp(sm.key_fingerprint_file), key_fingerprint(key));
  // Flips a bit in the live key; the same XOR after the check restores it, and the later steps
  // depend on that.
  key.id_key[0] ^= 1;
  EXPECT_THROW(sm.assert_secure(*manifest, key), Cache::KeyMaterialMismatch);
  key.id_key[0] ^= 1;
  // Known from before the record existed: it is added on this access.
  fs::remove(sm.key_fingerprint_file);
  sm.assert_secure(*manifest, key);
  EXPECT_EQ(slurp(sm.key_fingerprint_file), key_fingerprint(key));

  repo.id = std::string(32, '\x43');  // the config's id changed; the key still records 0x42...
  // Made after the id changed, so it stands for the new id, while sm still points at the records
  // of the old one. Writing through sm and checking through moved shows that the old records are
  // consulted.
  SecurityManager moved(repo);
  spit(sm.manifest_ts_file, "2999-01-01T00:00:00.000000+00:00");
  EXPECT_THROW(moved.assert_secure(*manifest, key), Cache::RepositoryReplay);
  EXPECT_FALSE(moved.known());  // nothing remembered for the new id
  // With the timestamp valid again, the following refusal can come only from the fingerprint.
  spit(sm.manifest_ts_file, *manifest->timestamp);
  spit(sm.key_fingerprint_file, std::string(64, '0'));
  EXPECT_THROW(moved.assert_secure(*manifest, key), Cache::KeyMaterialMismatch);
  // A legitimate id change (same key, no newer manifest seen) passes.
  spit(sm.key_fingerprint_file, key_fingerprint(key));
  moved.assert_secure(*manifest, key);
  EXPECT_TRUE(moved.known());
}

// Uses the same future timestamp as the replay test, but with a key type that does not encrypt.
// The error then speaks of an id that is not unique, instead of a replay.
TEST_F(SecurityTest, PlaintextReplayIsIdNotUnique) {
  make_manifest("none");
  SecurityManager sm(repo);
  sm.assert_secure(*manifest, *manifest->key, nullptr, false);
  spit(sm.manifest_ts_file, "2999-01-01T00:00:00.000000+00:00");
  EXPECT_THROW(sm.assert_secure(*manifest, *manifest->key), Cache::RepositoryIDNotUnique);
}

TEST_F(SecurityTest, UnknownUnencryptedRepositoryAsks) {
  make_manifest("authenticated");
  SecurityManager sm(repo);
  {
    testing::ScopedEnv e{{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "no"}};
    EXPECT_THROW(sm.assert_secure(*manifest, *manifest->key), Cache::CacheInitAbortedError);
    // A refusal leaves no records. If it did, the repository would count as known and the next
    // access would not ask.
    EXPECT_FALSE(fs::exists(sm.location_file));
    EXPECT_FALSE(fs::exists(sm.key_type_file));
  }
  testing::ScopedEnv e{{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}};
  sm.assert_secure(*manifest, *manifest->key);
  EXPECT_TRUE(sm.known());
  // Known now: no question any more, even with a refusing answer variable.
  testing::ScopedEnv e2{{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "no"}};
  sm.assert_secure(*manifest, *manifest->key);
  SecurityManager::destroy(repo);
  EXPECT_FALSE(fs::exists(sm.dir));
}

// Records the transaction calls; every other use is a fault of the test.
struct RecordingCache : ChunkCache {
  using ChunkCache::add_chunk;
  ChunkListEntry add_chunk(std::string_view, const StableDict&, std::string_view, Statistics&,
                           const AddChunkOptions&) override {
    throw InternalError("unused");
  }
  uint32_t seen_chunk(std::string_view, std::optional<int64_t>) override { throw InternalError("unused"); }
  ChunkListEntry chunk_incref(std::string_view, Statistics&, std::optional<int64_t>) override {
    throw InternalError("unused");
  }
  void chunk_decref(std::string_view, Statistics&, bool) override { throw InternalError("unused"); }
  std::pair<bool, std::optional<std::vector<std::string>>> file_known_and_unchanged(std::string_view,
                                                                                    std::string_view,
                                                                                    const struct ::stat&) override {
    throw InternalError("unused");
  }
  void memorize_file(std::string_view, std::string_view, const struct ::stat&,
                     const std::vector<std::string>&) override {
    throw InternalError("unused");
  }
  // The overrides that a transaction scope may call note their name first, so an attempt is
  // visible in calls even if it then throws.
  void commit() override { calls.push_back("commit"); }
  void rollback() override {
    calls.push_back("rollback");
    // Checked before the signal switch, so with both set the ordinary error is thrown.
    if (fail_rollback) throw Error("rollback failed");
    if (sigterm_in_rollback) throw SigTerm();
  }
  void close() override { calls.push_back("close"); }
  ChunkIndex& chunk_index() override { return index; }

  // Holds the calls in the order they arrived; the tests compare the whole list, so an extra or
  // repeated call fails as well.
  std::vector<std::string> calls;
  bool fail_rollback = false;
  bool sigterm_in_rollback = false;
  ChunkIndex index;
};

// A failure or a signal leaving the scope rolls back and closes, and arrives unchanged, also
// when the rollback itself fails.
TEST(CacheTransactionTest, LeavingByAFailureOrASignalRollsBack) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool fail_rollback;
    std::string expected;  // what reaches the caller
  };
  for (const Case& c : {Case{"error", [] { throw Error("boom"); }, false, "Error: boom"},
                        Case{"error, rollback fails", [] { throw Error("boom"); }, true, "Error: boom"},
                        Case{"sigterm", [] { throw SigTerm(); }, false, "signal 15"},
                        Case{"sigterm, rollback fails", [] { throw SigTerm(); }, true, "signal 15"},
                        Case{"sighup", [] { throw SigHup(); }, false, "signal 1"}}) {
    // Declared outside the try block, so it outlives the transaction and can be examined after the
    // destructor has run.
    RecordingCache cache;
    cache.fail_rollback = c.fail_rollback;
    std::string seen = "nothing";
    try {
      CacheTransaction txn(cache);
      c.raise();
      // Not reached, since each raise throws. The rollback and close seen below are therefore the
      // destructor's work.
      txn.close(true);
    } catch (const SignalException& s) {
      seen = "signal " + std::to_string(s.signum());
    } catch (const Error& e) {
      seen = e.get_message();
    }
    EXPECT_EQ(seen, c.expected) << c.name;
    // Exactly one rollback is expected, also when it fails: the destructor swallows that error,
    // does not retry, and goes on to close.
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"rollback", "close"})) << c.name;
  }
}

TEST(CacheTransactionTest, NormalEndRollsBackOnlyWhatWasNotCommitted) {
  using Calls = std::vector<std::string>;
  RecordingCache kept, dropped, failing;
  // The temporary is destroyed at the end of the statement. A single "close" in the list shows
  // that the destructor does nothing more once close() has succeeded.
  CacheTransaction(kept).close(true);
  EXPECT_EQ(kept.calls, Calls{"close"});
  CacheTransaction(dropped).close(false);
  EXPECT_EQ(dropped.calls, (Calls{"rollback", "close"}));
  // A failing rollback on the normal path is reported; the scope still closes the cache.
  failing.fail_rollback = true;
  EXPECT_THROW(CacheTransaction(failing).close(false), Error);
  // close(false) makes the first attempt and throws. The destructor then finds the scope still
  // open, tries the rollback again, swallows the second failure and closes.
  EXPECT_EQ(failing.calls, (Calls{"rollback", "rollback", "close"}));
}

// A SIGTERM raised inside the rollback of a failing scope cannot leave the destructor: the
// failure passes on unchanged, and the signal is raised at the next check instead of lost.
TEST(CacheTransactionTest, ASignalDuringTheRollbackIsRaisedAtTheNextCheck) {
  // Pending signals are state shared by the whole process. Clearing them before and after keeps
  // one left over from another test out of this one, and this one's out of later tests.
  reset_signals_for_tests();
  RecordingCache cache;
  cache.sigterm_in_rollback = true;
  try {
    CacheTransaction txn(cache);
    throw Error("boom");
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: boom");
  }
  EXPECT_EQ(cache.calls, (std::vector<std::string>{"rollback", "close"}));
  // The signal caught in the destructor was kept as pending, and this check turns it back into an
  // exception.
  EXPECT_THROW(check_signals(), SigTerm);
  reset_signals_for_tests();
}

}  // namespace
}  // namespace zelk
