#include "zelk/adhoc_cache.h"
#include "zelk/cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mem_repo.h"
#include "zelk/constants.h"
#include "zelk/repoobj.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::MemRepoFixture;

std::string cid(int i) {
  std::string s(32, 'a');
  s[0] = char(i);
  s[1] = char(i >> 8);
  s[2] = char(i >> 16);
  return s;
}

class AdHocCacheTest : public MemRepoFixture {
 protected:
  // An object already in the repository, as another client would have stored it.
  std::string stored(const std::string& plain) {
    std::string id = manifest->key->id_hash(plain);
    repo.objects[id] = manifest->repo_objs->format(id, StableDict(), plain);
    return id;
  }
};

TEST_F(AdHocCacheTest, EmptyRepositoryListsNoChunk) {
  make_manifest();
  ASSERT_EQ(repo.len(), 1u);  // the manifest only
  testing_support::take_log();
  AdHocCache c(*manifest);
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("Note: --no-cache-sync is an experimental feature."), std::string::npos) << log;
  EXPECT_EQ(c.seen_chunk(MANIFEST_ID()), 0u);
  EXPECT_TRUE(c.txn_active);
  EXPECT_EQ(c.chunks.size(), 0u);
  EXPECT_EQ(c.stats_text(),
            "All archives:                unknown              unknown              unknown\n"
            "\n"
            "                       Unique chunks         Total chunks\n"
            "Chunk index:                       0             unknown");
}

// A piece compressed by the caller (as the create workers do) is stored with the size and
// type it was given: it reads back as the plaintext.
TEST_F(AdHocCacheTest, PrecompressedPieceIsStoredWithItsSizeAndType) {
  make_manifest();
  AdHocCache c(*manifest);
  Statistics st;
  const std::string plain(5000, 'z');
  CompressionMeta cm = compression_meta_from(StableDict());
  std::string packed = manifest->repo_objs->compressor->compress(cm, plain);
  StableDict meta;
  compression_meta_into(meta, cm);
  std::string id = manifest->key->id_hash(plain);
  AddChunkOptions o;
  o.compress = false;
  o.size = int64_t(plain.size());
  o.ctype = cm.ctype;
  o.clevel = cm.clevel;
  EXPECT_EQ(c.add_chunk(id, meta, packed, st, o), ChunkListEntry(id, 5000));
  EXPECT_EQ(manifest->repo_objs->parse(id, repo.objects.at(id)).second, plain);
}

TEST_F(AdHocCacheTest, ListedChunksAreReferencedNeverStoredOrDeleted) {
  make_manifest();
  std::string a = stored("already there");
  AdHocCache c(*manifest);
  Statistics st;
  int puts = repo.puts;
  ChunkListEntry e = c.add_chunk(a, StableDict(), "already there", st);
  EXPECT_EQ(e, ChunkListEntry(a, 13));
  EXPECT_EQ(repo.puts, puts);
  EXPECT_EQ(st.osize, 13);
  EXPECT_EQ(st.usize, 0);  // not unique
  EXPECT_EQ(c.chunks.at(a).refcount, ChunkIndex::MAX_VALUE);
  EXPECT_EQ(c.chunks.at(a).size, 13u);  // learnt from the caller
  for (int i = 0; i < 3; ++i) c.chunk_decref(a, st);
  EXPECT_EQ(repo.deletes, 0);
  EXPECT_TRUE(repo.objects.count(a));
  EXPECT_EQ(c.seen_chunk(a), ChunkIndex::MAX_VALUE);
  // A listed chunk whose size nobody told cannot get a reference.
  std::string b = stored("size unknown");
  AdHocCache c2(*manifest);
  EXPECT_THROW(c2.chunk_incref(b, st), InternalError);
  EXPECT_EQ(c2.chunk_incref(b, st, 12).size(), 12u);
  EXPECT_THROW(c2.chunk_incref(cid(9), st, 5), KeyError);
  EXPECT_THROW(c2.add_chunk(b, StableDict(), "size unknown", st, {.overwrite = true}), InternalError);
}

TEST_F(AdHocCacheTest, NewChunksAreCountedExactlyWithinTheTransaction) {
  make_manifest();
  AdHocCache c(*manifest);
  Statistics st;
  std::string id = manifest->key->id_hash("fresh data");
  int puts = repo.puts;
  c.add_chunk(id, StableDict(), "fresh data", st);
  c.add_chunk(id, StableDict(), "fresh data", st);
  EXPECT_EQ(repo.puts, puts + 1);
  EXPECT_EQ(c.seen_chunk(id), 2u);
  EXPECT_EQ(st.osize, 20);
  EXPECT_EQ(st.usize, 10);
  auto [meta, data] = manifest->repo_objs->parse(id, repo.objects[id]);
  EXPECT_EQ(data, "fresh data");
  c.chunk_decref(id, st);
  c.chunk_decref(id, st);  // to zero: deleted
  EXPECT_EQ(repo.deletes, 1);
  EXPECT_FALSE(repo.objects.count(id));
  EXPECT_FALSE(c.chunks.contains(id));
  EXPECT_EQ(st.osize, 0);
  EXPECT_EQ(st.usize, 0);
  // After a commit the next operation lists again: the chunk stored meanwhile is now a
  // listed one, so dropping the references of a checkpoint never deletes it.
  std::string k = manifest->key->id_hash("checkpoint piece");
  c.add_chunk(k, StableDict(), "checkpoint piece", st);
  c.commit();
  EXPECT_FALSE(c.txn_active);
  EXPECT_TRUE(c.security_manager.known());
  c.chunk_decref(k, st);
  EXPECT_TRUE(c.txn_active);
  EXPECT_TRUE(repo.objects.count(k));
  EXPECT_EQ(c.seen_chunk(k), ChunkIndex::MAX_VALUE);
  c.rollback();
  EXPECT_EQ(c.chunks.size(), 0u);
  // Precompressed data needs its plaintext size.
  EXPECT_THROW(c.add_chunk(cid(3), StableDict(), "x", st, {.compress = false}), Error);
  // No files cache: every file is unknown.
  struct ::stat fst {};
  fst.st_mode = S_IFREG;
  EXPECT_FALSE(c.file_known_and_unchanged("/x", cid(1), fst).first);
}

TEST_F(AdHocCacheTest, ListingIsPaged) {
  make_manifest();
  const int n = LIST_SCAN_LIMIT + 5;
  for (int i = 0; i < n; ++i) repo.objects[cid(i)] = "x";
  testing_support::take_log();
  AdHocCache c(*manifest);
  c.begin_txn();
  EXPECT_EQ(c.chunks.size(), size_t(n));
  EXPECT_TRUE(c.chunks.contains(cid(0)) && c.chunks.contains(cid(n - 1)));
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("AdHocCache: downloaded " + std::to_string(n + 1) + " chunk IDs in "), std::string::npos) << log;
  EXPECT_NE(log.find(" s (3 requests), ~"), std::string::npos) << log;
}

TEST_F(AdHocCacheTest, FactoryChoosesAdHocUnlessTheLocalCacheIsInSync) {
  make_manifest();
  Cache::Options o;
  o.path = base + "/cache";
  o.permit_adhoc_cache = true;
  auto c = Cache::open(*manifest, o);
  EXPECT_NE(dynamic_cast<AdHocCache*>(c.get()), nullptr);
  EXPECT_FALSE(fs::exists(base + "/cache"));
  c.reset();
  o.permit_adhoc_cache = false;
  c = Cache::open(*manifest, o);
  ASSERT_NE(dynamic_cast<LocalCache*>(c.get()), nullptr);
  c.reset();
  o.permit_adhoc_cache = true;
  EXPECT_NE(dynamic_cast<LocalCache*>(Cache::open(*manifest, o).get()), nullptr);
  // The repository moves on without this cache: it is out of sync, so the ad-hoc one is used.
  manifest->write();
  EXPECT_NE(dynamic_cast<AdHocCache*>(Cache::open(*manifest, o).get()), nullptr);
}

}  // namespace
}  // namespace zelk
