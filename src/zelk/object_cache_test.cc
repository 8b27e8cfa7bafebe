/*
 * Checks the object caches against an in-memory repository, from the size limit and record format
 * up to eviction and disk errors. The fixture points TMPDIR into its own directory and writes
 * objects with the manifest's codec, so the tests can inspect cache files and compare results with
 * the stored objects. Most cases build a decrypting RepositoryCache, run a cursor to its end, then
 * compare counters, entries and directory content. Free space comes from a replaceable function
 * and write errors from a fault plan, so limits and failures do not depend on the real disk.
 */
#include "zelk/object_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mem_repo.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::MemRepoFixture;

// A 32-byte id that no test stores an object under.
std::string oid(int i) { return std::string(31, 'o') + char(i); }

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time; a single digit left at the end would be ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Objects in the in-memory repository, written by the test's key; TMPDIR inside the fixture.
class ObjectCacheTest : public MemRepoFixture {
 protected:
  void SetUp() override {
    MemRepoFixture::SetUp();
    tmp = base + "/tmp";
    fs::create_directory(tmp);
    // Has to be set before a cache is built, because the constructor reads TMPDIR to place its
    // directory.
    env.set("TMPDIR", tmp);
    make_manifest();
  }
  // Puts the object straight into the repository's map under the hash of its plaintext, so storing
  // equal content twice gives the same id.
  std::string store(const std::string& plain) {
    std::string id = manifest->key->id_hash(plain);
    repo.objects[id] = manifest->repo_objs->format(id, StableDict(), plain);
    return id;
  }
  // The "csize" the codec recorded for a stored object.
  int64_t csize_of(const std::string& id) {
    int64_t c = compression_meta_from(manifest->repo_objs->parse_meta(id, repo.objects[id])).csize;
    EXPECT_GT(c, 0);
    return c;
  }
  std::unique_ptr<RepositoryCache> decrypted(RepositoryCache::FreeSpace fs_ = {}) {
    ObjectCacheOptions o;
    o.decrypted_cache = manifest->repo_objs.get();
    // The in-memory repository does not count as remote, so without this the factory would return
    // the pass-through wrapper.
    o.force_cache = true;
    o.free_space = std::move(fs_);
    auto w = cache_if_remote(repo, o);
    auto* rc = dynamic_cast<RepositoryCache*>(w.get());
    EXPECT_NE(rc, nullptr);
    // Ownership moves from the base-class pointer to the returned one; without the release both
    // would delete the cache.
    w.release();
    return std::unique_ptr<RepositoryCache>(rc);
  }
  // Calls the cursor until it gives nullopt, which also makes a RepositoryCache consume the
  // replies left in its batch.
  std::vector<CachedObject> all(RepositoryNoCache::Cursor c) {
    std::vector<CachedObject> out;
    while (auto v = c()) out.push_back(std::move(*v));
    return out;
  }
  std::string tmp;
};

// The rows cover a value far above the cap, one below it, 8 GiB where a quarter is exactly the
// cap, a division that rounds down (1003 / 4 = 250) and a full disk.
TEST(ObjectCacheLimits, QuarterOfFreeSpaceAtMostTwoGiB) {
  struct Case {
    uint64_t free, limit;
  } cases[] = {{uint64_t(1e12), uint64_t{2} << 30},
               {uint64_t{4} << 30, uint64_t{1} << 30},
               {uint64_t{8} << 30, uint64_t{2} << 30},
               {1003, 250},
               {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(RepositoryCache::size_limit_for(c.free), c.limit) << c.free;
}

TEST(ObjectCacheRecord, KnownAnswer) {
  // csize 0x01020304 in x86-64 order, XXH64 (big-endian) of the LZ4 block, ctype lz4, level 255.
  std::string want = unhex("04030201" "83b5b9aa6bfd6dda" "01" "ff" "5068656c6c6f");
  EXPECT_EQ(pack_decrypted_record({0x01020304, "hello"}), want);
  EXPECT_EQ(unpack_decrypted_record(want), (CachedObject{0x01020304, "hello"}));
  // Empty content still produces a full header, so it passes the length check on the way back.
  CachedObject empty{0, ""};
  EXPECT_EQ(unpack_decrypted_record(pack_decrypted_record(empty)), empty);
  std::string big(200000, 'z');
  EXPECT_EQ(unpack_decrypted_record(pack_decrypted_record({7, big})).data, big);
}

TEST(ObjectCacheRecord, CorruptionIsAnIntegrityError) {
  std::string good = pack_decrypted_record({5, "hello world"});
  // 13 bytes is one short of the header. Dropping or adding a byte at the end leaves the header
  // whole but changes the data that the digest covers.
  std::vector<std::string> bad = {good.substr(0, 13), good.substr(0, good.size() - 1), good + "x"};
  std::string flipped = good;
  // One bit changes inside the compressed data while the length stays the same, so only the digest
  // can tell.
  flipped[flipped.size() - 2] ^= 0x20;
  bad.push_back(flipped);
  std::string badtype = good;
  // The digest does not cover the ctype byte, so this record gets past the digest check and has to
  // be refused when the compressor is created.
  badtype[12] = char(0x7f);
  bad.push_back(badtype);
  for (const auto& b : bad) {
    try {
      unpack_decrypted_record(b);
      ADD_FAILURE() << "accepted " << bin_to_hex(b);
    } catch (const IntegrityError& e) {
      EXPECT_NE(e.get_message().find("detected corrupted data in metadata cache"), std::string::npos);
    }
  }
}

TEST_F(ObjectCacheTest, LocalRepositoryPassesThroughDecrypted) {
  std::string a = store("alpha"), b = store("bravo bravo");
  ObjectCacheOptions o;
  o.decrypted_cache = manifest->repo_objs.get();
  auto w = cache_if_remote(repo, o);
  EXPECT_EQ(dynamic_cast<RepositoryCache*>(w.get()), nullptr);
  // The pass-through wrapper keeps no state between ids, so the repeated a is fetched and decoded
  // again.
  auto got = all(w->get_many({a, b, a}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "alpha");
  EXPECT_EQ(got[0].csize, csize_of(a));
  EXPECT_EQ(got[1].data, "bravo bravo");
  EXPECT_EQ(w->get(b).data, "bravo bravo");
  w->close();
  // The pass-through wrapper must not create a cache directory.
  EXPECT_TRUE(fs::is_empty(tmp));
  // Without a codec the stored object itself is handed out.
  auto plain = cache_if_remote(repo);
  EXPECT_EQ(plain->get(a).data, repo.objects[a]);
  o.pack = [](const CachedObject& v) { return v.data; };
  // o still has decrypted_cache set, and together with a pack function that is refused.
  EXPECT_THROW(cache_if_remote(repo, o), Error);
}

TEST_F(ObjectCacheTest, HitsMissesAndSeparateMetadataEntries) {
  std::string a = store("alpha"), b = store("bravo");
  auto c = decrypted();
  ASSERT_TRUE(fs::is_directory(c->basedir));
  EXPECT_EQ(fs::path(c->basedir).filename().string().rfind("zelk-cache-", 0), 0u);
  EXPECT_EQ(fs::status(c->basedir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The two first reads are misses. The second a is a hit, even though the batch also asked for
  // it, because the cache is looked at before the batch.
  auto got = all(c->get_many({a, b, a}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].data, "alpha");
  EXPECT_EQ(c->misses, 2u);
  EXPECT_EQ(c->hits, 1u);  // the second copy of a came from the cache
  // Metadata only, then with data: two entries with their own files.
  std::string m = store("metadata first");
  // One call to the cursor is enough to store the entry; it is not run to its end.
  CachedObject meta_only = c->get_many({m}, false).operator()().value();
  EXPECT_EQ(meta_only.data, "");
  EXPECT_EQ(meta_only.csize, csize_of(m));
  EXPECT_TRUE(c->cached(m, false));
  EXPECT_FALSE(c->cached(m, true));
  all(c->get_many({m}, true));
  EXPECT_TRUE(c->cached(m, true));
  // a and b with data, plus m once without and once with data.
  EXPECT_EQ(c->entries(), 4u);
  EXPECT_TRUE(fs::exists(c->basedir + "/00" + bin_to_hex(m)));
  EXPECT_TRUE(fs::exists(c->basedir + "/01" + bin_to_hex(m)));
  // Reads served from files survive the repository losing the object; get never adds.
  repo.objects.erase(a);
  // The object is gone from the repository, so this value can only come from the cache file.
  EXPECT_EQ(c->get(a).data, "alpha");
  std::string d = store("delta");
  EXPECT_EQ(c->get(d).data, "delta");
  EXPECT_FALSE(c->cached(d, true));
  all(c->get_many({d}, true, false));
  EXPECT_FALSE(c->cached(d, true));
  // A damaged cache file fails the read.
  std::string f = c->key_filename(RepositoryCache::prefixed_key(b, true));
  std::string bytes = os::read_file(f);
  // The last byte belongs to the compressed data, so the digest no longer matches when the file is
  // read.
  bytes.back() ^= 1;
  {
    platform::SaveFile sf(f, true);
    sf.write(bytes);
    sf.commit();
  }
  EXPECT_THROW(c->get(b), IntegrityError);
  std::string dir = c->basedir;
  // Discards earlier log output, so that the checks below see only what close() writes.
  testing_support::take_log();
  c->close();
  EXPECT_FALSE(fs::exists(dir));
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("RepositoryCache: current items 4, size "), std::string::npos) << log;
  EXPECT_NE(log.find(" misses, 0 slow misses (+0.0s), 0 evictions, 0 ENOSPC hit"), std::string::npos) << log;
}

TEST_F(ObjectCacheTest, BackOffKeepsNinetyPercentOfTheLimit) {
  uint64_t free = 4000;  // limit 1000
  // Captured by reference, so changing free later changes what the next limit query sees.
  auto c = decrypted([&](const std::string&) { return free; });
  EXPECT_EQ(c->size_limit, 1000u);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(store("object number " + std::to_string(i) + std::string(60, 'x')));
  auto got = all(c->get_many(ids));
  ASSERT_EQ(got.size(), 40u);
  // Values stay complete and in order although entries are evicted during the run.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(got[size_t(i)].data.substr(0, 14), "object number ") << i;
  EXPECT_GT(c->evictions, 0u);
  EXPECT_LE(c->size, 1000u);
  uint64_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(c->basedir)) on_disk += fs::file_size(e.path());
  // The size counter must equal the sum of the real file lengths, which fails if an eviction
  // forgets a file or its length.
  EXPECT_EQ(on_disk, c->size);
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(c->basedir), fs::directory_iterator())), c->entries());
  // Once the limit is passed the cache shrinks to at most 90 % of it.
  free = 2000;
  // 2000 free bytes give a limit of 500 and a target of 450.
  c->backoff();
  EXPECT_EQ(c->size_limit, 500u);
  EXPECT_LE(c->size, 450u);
}

TEST_F(ObjectCacheTest, FullDiskHandsOutUncachedAndBacksOff) {
  std::string a = store("alpha"), b = store("bravo"), x = store("xray");
  uint64_t free = uint64_t(1) << 40;
  auto c = decrypted([&](const std::string&) { return free; });
  all(c->get_many({a}));
  ASSERT_TRUE(c->cached(a, true));
  // b's write hits ENOSPC and the re-queried limit is now tiny: a is evicted meanwhile, so
  // its read must go to the repository alone (a slow miss).
  free = 40;
  // 40 free bytes make the limit 10, less than a record's 14-byte header, so the back-off after
  // the failed write has to evict a. As a was cached when the batch was chosen, the batch does not
  // contain it.
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Write, "zelk-cache-", ENOSPC);
  {
    os::ScopedFaultPlan sp(plan);
    auto got = all(c->get_many({b, a}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "bravo");
    EXPECT_EQ(got[1].data, "alpha");
  }
  EXPECT_EQ(c->enospc, 1u);
  EXPECT_FALSE(c->cached(b, true));
  // Not an exact count: a is stored again after its slow fetch, exceeds the tiny limit and is
  // evicted once more.
  EXPECT_GE(c->evictions, 1u);
  EXPECT_EQ(c->slow_misses, 1u);
  // The file opened for the failed write must be gone, not just missing from the entries.
  EXPECT_FALSE(fs::exists(c->key_filename(RepositoryCache::prefixed_key(b, true))));
  // Other write errors are raised.
  auto eio = std::make_shared<os::FaultPlan>();
  eio->fail(os::Op::Write, "zelk-cache-", EIO);
  os::ScopedFaultPlan sp(eio);
  // Unlike ENOSPC, EIO is not absorbed: it leaves the cursor as an OSError.
  EXPECT_THROW(all(c->get_many({x})), OSError);
}

TEST_F(ObjectCacheTest, RepositoryErrorsPropagate) {
  auto c = decrypted();
  EXPECT_THROW(c->get(oid(1)), Repository::ObjectNotFound);
  std::string a = store("alpha");
  // Changes the last byte of the stored object but not its id. The codec rejects it inside the
  // transform, before any cache file is written.
  repo.objects[a][repo.objects[a].size() - 1] ^= 1;
  EXPECT_THROW(all(c->get_many({a})), IntegrityError);
}

}  // namespace
}  // namespace zelk
