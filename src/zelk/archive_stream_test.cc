// The item metadata stream: buffering and cutting, item_ptrs chunks, reading back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mem_repo.h"
#include "zelk/archive.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"

namespace zelk {
namespace {

using testing_support::MemRepo;
using testing_support::MemRepoFixture;

// The first four bytes hold i, lowest byte first, and the other 28 repeat tag: fake_id(258, 'p')
// is 02 01 00 00 followed by 28 times 'p'. With one tag, different values of i therefore give
// different ids.
std::string fake_id(uint32_t i, char tag = 'c') {
  std::string s(32, tag);
  for (int b = 0; b < 4; ++b) s[size_t(b)] = char(i >> (8 * b));
  return s;
}

// A file item with a few chunks; every 97th carries a large extended attribute so that
// item sizes vary and some maps are much larger than others.
Item synthetic_item(uint32_t i) {
  Item it;
  char path[64];
  std::snprintf(path, sizeof path, "home/user/dir%03u/file-%07u.dat", i % 1000, i);
  it.set_path(path);
  it.set_mode(0100644);
  it.set_uid(1000);
  it.set_gid(100 + i % 3);
  it.set_user("user");
  // The cast must come before the multiplication: in 32 bits the product would wrap from i = 4295
  // on, and items would no longer have distinct times.
  it.set_mtime(int64_t(1600000000) * 1000000000 + int64_t(i) * 1000003);
  ChunkList chunks;
  int64_t size = 0;
  // Item i gets i % 3 + 1 chunks. As c stays below 4, the ids i * 4 + c of different items never
  // meet: item 5 has the ids 20, 21 and 22 with sizes 1000, 1001 and 1002, which add up to 3003.
  for (uint32_t c = 0; c <= i % 3; ++c) {
    chunks.emplace_back(fake_id(i * 4 + c), 1000 + c);
    size += 1000 + c;
  }
  it.set_chunks(chunks);
  it.set_size(size);
  if (i % 97 == 0) it.set_xattrs({{"user.big", std::string(5000 + i % 1000, char('a' + i % 26))}});
  return it;
}

// Stores pieces like the checker would: through the codec straight into the repository.
ChunkBuffer::WriteChunkFn repo_writer(RepositoryInterface& repo, RepoObj& ro, std::vector<std::string>* pieces = nullptr) {
  // The lambda keeps references to repo and ro and the bare pointer pieces, so all three must
  // outlive the buffer that holds the writer. The id it returns is what the buffer lists in
  // chunks. With pieces given, the plaintexts are also kept in write order, for tests that compare
  // bytes.
  return [&repo, &ro, pieces](std::string_view piece) {
    std::string id = ro.id_hash(piece);
    repo.put(id, ro.format(id, StableDict(), piece));
    if (pieces) pieces->emplace_back(piece);
    return id;
  };
}

// Records the id list of each preload call instead of carrying it out, so a test can check how
// many calls came and for which chunks.
struct PreloadCountingRepo : MemRepo {
  std::vector<std::vector<std::string>> preloads;
  void preload(const std::vector<std::string>& ids) override { preloads.push_back(ids); }
};

class ItemStreamTest : public MemRepoFixture {
 protected:
  // Needs make_manifest() to have run, since it dereferences manifest.
  std::unique_ptr<LocalCache> open_cache() {
    Cache::Options o;
    o.path = base + "/cache";
    return std::make_unique<LocalCache>(*manifest, o);
  }
  // Drains unpack_many until it yields nothing. An error for a damaged stream passes through to
  // the caller, and the items read before it are lost with out; tests that want those items drive
  // next themselves.
  std::vector<Item> read_all(const std::vector<std::string>& ids, RepositoryInterface& r) {
    DownloadPipeline p(r, *manifest->repo_objs);
    std::vector<Item> out;
    auto next = p.unpack_many(ids);
    while (auto it = next()) out.push_back(std::move(*it));
    return out;
  }
};

// Follows the whole path of a large archive: items into pieces through the cache, piece ids into
// pointer chunks, a record naming those, and from the record back to the items.
TEST_F(ItemStreamTest, HundredThousandItemsRoundTripThroughCacheAndPointers) {
  make_manifest();
  auto cache = open_cache();
  Statistics st;
  CacheChunkBuffer buf(*cache, *manifest->key, st, repo);
  const uint32_t n = 100000;
  for (uint32_t i = 0; i < n; ++i) buf.add(synthetic_item(i));
  // More than BUFFER_SIZE was added: pieces were cut before the final flush.
  EXPECT_FALSE(buf.chunks.empty());
  // Writes the tail that was kept back as well. Without the forced flush the last items would be
  // missing when the stream is read.
  buf.flush(true);
  EXPECT_TRUE(buf.buffer.empty());
  ASSERT_GT(buf.chunks.size(), 3u);
  // Every piece lies within the items chunker's bounds (the last may be shorter).
  for (size_t i = 0; i + 1 < buf.chunks.size(); ++i) {
    // The index entry of a piece gives its plaintext size, which must lie between 32768 and 524288
    // bytes.
    auto e = cache->chunks.get(buf.chunks[i]);
    ASSERT_TRUE(e);
    EXPECT_GE(e->size, 1u << 15);
    EXPECT_LE(e->size, 1u << 19);
  }
  auto ptrs = archive_put_items(buf.chunks, *manifest->repo_objs, cache.get(), &st);
  // Three ids go into one pointer chunk, rounded up: 7 pieces give (7 + 2) / 3 = 3 pointer chunks.
  EXPECT_EQ(ptrs.size(), (buf.chunks.size() + 2) / 3);
  ArchiveItem md;
  md.set("version", 2);
  Value::List pl;
  for (auto& p : ptrs) pl.emplace_back(Bytes(p));
  md.set("item_ptrs", Value(pl));
  EXPECT_EQ(archive_get_items(md, *manifest->repo_objs, repo), buf.chunks);
  auto items = read_all(buf.chunks, repo);
  ASSERT_EQ(items.size(), n);
  // Each expected item is built again from its index, which works because synthetic_item depends
  // on i alone. ASSERT stops at the first difference instead of printing up to 100000 of them.
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(items[i], synthetic_item(i)) << i;
}

TEST_F(ItemStreamTest, EmptyStreamWritesNothingAndReadsNothing) {
  make_manifest();
  auto cache = open_cache();
  Statistics st;
  CacheChunkBuffer buf(*cache, *manifest->key, st, repo);
  // Taken after the setup, so that the comparison at the end counts just the puts of the flushes
  // and of archive_put_items.
  int puts = repo.puts;
  buf.flush(true);
  buf.flush(false);
  EXPECT_TRUE(buf.chunks.empty());
  EXPECT_TRUE(archive_put_items(buf.chunks, *manifest->repo_objs, cache.get(), &st).empty());
  EXPECT_EQ(repo.puts, puts);
  EXPECT_TRUE(read_all({}, repo).empty());
}

TEST_F(ItemStreamTest, PointerChunksHoldThreeIdsEachInOrder) {
  make_manifest();
  auto cache = open_cache();
  Statistics st;
  auto& ro = *manifest->repo_objs;
  // The lengths lie around the multiples of three: 1 and 2 fill a chunk partly, 3 and 6 fill
  // chunks exactly, 4 and 7 leave one id over for a further chunk.
  for (size_t n : {1u, 2u, 3u, 4u, 6u, 7u}) {
    std::vector<std::string> ids;
    // The offset 100 * n keeps the rounds apart: n = 3 uses 300 to 302 and n = 4 uses 400 to 403,
    // so no round meets a pointer chunk that an earlier one stored.
    for (size_t i = 0; i < n; ++i) ids.push_back(fake_id(uint32_t(i + 100 * n), 'p'));
    auto ptrs = archive_put_items(ids, ro, cache.get(), &st);
    ASSERT_EQ(ptrs.size(), (n + 2) / 3) << n;
    for (size_t k = 0; k < ptrs.size(); ++k) {
      Value v = unpackb(ro.parse(ptrs[k], repo.objects.at(ptrs[k])).second);
      // The ids left for chunk k, at most three: with n = 7 the chunks hold 3, 3 and 1. The
      // subtraction cannot wrap below zero, because the size check above ensures 3 * k < n.
      size_t want = std::min<size_t>(3, n - 3 * k);
      ASSERT_EQ(v.as_list().size(), want);
      for (size_t j = 0; j < want; ++j) EXPECT_EQ(v.as_list()[j].as_bytes().data, ids[3 * k + j]);
    }
    // The checker's path gets the formatted objects instead.
    std::vector<std::string> seen;
    // Without a cache the callback receives the id, the plaintext size and the formatted object.
    // The ids must equal those of the cache path, as both pack the same lists under the same key.
    auto ptrs2 = archive_put_items(ids, ro, nullptr, nullptr,
                                   [&](const std::string& id, size_t size, const std::string& cdata) {
                                     EXPECT_EQ(ro.parse(id, cdata).second.size(), size);
                                     seen.push_back(id);
                                   });
    EXPECT_EQ(ptrs2, ptrs);
    EXPECT_EQ(seen, ptrs);
  }
  // With neither a cache nor a callback there is nowhere to put a chunk, which is an error as soon
  // as there is one to write; an empty list needs no place and passes.
  EXPECT_THROW(archive_put_items({fake_id(1)}, ro), InternalError);
  EXPECT_TRUE(archive_put_items({}, ro).empty());
}

TEST_F(ItemStreamTest, MapsStraddlingPiecesAreReadWholeAndATruncatedStreamFails) {
  make_manifest();
  auto& ro = *manifest->repo_objs;
  Packer pk;
  std::string stream;
  std::vector<Item> want;
  for (uint32_t i = 0; i < 3; ++i) {
    want.push_back(synthetic_item(i * 97));  // all with a large xattr
    want.back().pack_into(pk, stream);
  }
  // Cut at odd places: inside the first map, then inside the second and third.
  std::vector<size_t> cuts = {7, stream.size() / 2, stream.size() - 3, stream.size()};
  std::vector<std::string> ids;
  size_t from = 0;
  for (size_t c : cuts) {
    // The cuts are offsets from the start of the stream, so each piece runs from the previous cut
    // up to c: the first is bytes 0 to 6, the last is the final three bytes. Joined in order they
    // give the stream again.
    std::string piece = stream.substr(from, c - from);
    std::string id = ro.id_hash(piece);
    repo.put(id, ro.format(id, StableDict(), piece), true);
    ids.push_back(id);
    from = c;
  }
  EXPECT_EQ(read_all(ids, repo), want);
  // Without the last piece the third map lacks its final three bytes. The two whole items before
  // it must still come out, and the error is raised by the call that would have to yield the
  // third.
  ids.pop_back();
  DownloadPipeline p(repo, ro);
  auto next = p.unpack_many(ids);
  EXPECT_EQ(*next(), want[0]);
  EXPECT_EQ(*next(), want[1]);
  EXPECT_THROW(next(), IntegrityError);
}

TEST_F(ItemStreamTest, FlushKeepsTheLastPieceBackUnlessForced) {
  make_manifest();
  std::vector<std::string> pieces;
  ChunkBuffer buf(*manifest->key, items_chunker_params(), repo_writer(repo, *manifest->repo_objs, &pieces));
  // A small buffer cuts into one piece, which a plain flush writes.
  buf.add(synthetic_item(1));
  // Copied first, because the flush empties the buffer.
  std::string small = buf.buffer;
  buf.flush();
  ASSERT_EQ(buf.chunks.size(), 1u);
  EXPECT_EQ(pieces[0], small);
  EXPECT_TRUE(buf.buffer.empty());
  // A buffer of several pieces keeps the last back.
  uint32_t i = 2;
  while (buf.buffer.size() < 3u << 19) buf.add(synthetic_item(i++));
  // The buffer now holds at least 3 << 19 = 1572864 bytes, three times the largest piece of 1 <<
  // 19. It must therefore cut into three pieces or more, of which a plain flush writes at least
  // two.
  std::string all = buf.buffer;
  buf.flush();
  ASSERT_GT(buf.chunks.size(), 2u);
  std::string written;
  // Starts at 1 because pieces[0] is the small piece of the first flush, which is not part of all.
  for (size_t k = 1; k < pieces.size(); ++k) written += pieces[k];
  EXPECT_FALSE(buf.buffer.empty());
  // What was written and what was kept back must join to the old buffer, so no byte is lost or
  // doubled at the cut.
  EXPECT_EQ(written + buf.buffer, all);
  size_t before = buf.chunks.size();
  buf.flush(true);
  EXPECT_EQ(buf.chunks.size(), before + 1);
  EXPECT_TRUE(buf.buffer.empty());
  // Reading the pieces gives every item back.
  auto items = read_all(buf.chunks, repo);
  // Item 1 came first and the loop added items 2 to i - 1, which makes i - 1 in all: had it
  // stopped with i = 5, these would be items 1 to 4.
  ASSERT_EQ(items.size(), size_t(i - 1));
  EXPECT_EQ(items.back(), synthetic_item(i - 1));
  // Without a writer a plain buffer cannot store anything.
  ChunkBuffer bare(*manifest->key);
  // Adding works without a writer; the error comes when the forced flush has a piece to store.
  bare.add(synthetic_item(1));
  EXPECT_THROW(bare.flush(true), InternalError);
}

// An item of a very long chunk list is cut while it is packed: the buffer never holds its
// packed form whole, and the pieces are those of cutting the stream afterwards.
TEST_F(ItemStreamTest, AnItemOfManyChunksIsCutWhileItIsPacked) {
  make_manifest();
  Item big = synthetic_item(7);
  ChunkList chunks;
  // The ids alone take 600000 * 32 = 19200000 bytes, so the packed item is far longer than a
  // single piece.
  for (uint32_t c = 0; c < 600000; ++c) chunks.emplace_back(fake_id(c), 1 + c % 5000);
  big.set_chunks(std::move(chunks));
  // The size set by synthetic_item(7), 2001, belonged to the two chunks just replaced. It is
  // computed again from the new list: 120 rounds of the sizes 1 to 5000 make 1500300000.
  big.get_size(/*memorize=*/true, /*from_chunks=*/true);
  const std::string stream = synthetic_item(1).pack() + big.pack() + synthetic_item(2).pack();
  ASSERT_GT(stream.size(), 2 * ChunkBuffer::BUFFER_SIZE);
  std::vector<std::string> pieces;
  ChunkBuffer buf(*manifest->key, items_chunker_params(), repo_writer(repo, *manifest->repo_objs, &pieces));
  buf.add(synthetic_item(1));
  buf.add(big);
  buf.add(synthetic_item(2));
  // The buffer has never grown beyond its first reservation (it never shrinks).
  EXPECT_LE(buf.buffer.capacity(), ChunkBuffer::BUFFER_SIZE + ChunkBuffer::BUFFER_SIZE / 8);
  buf.flush(true);
  // Cuts the joined stream in one go as the reference. Equal pieces show that the cuts depend on
  // the bytes and not on when the buffer was flushed. For this the default parameters used here
  // must cut as items_chunker_params() does.
  ChunkBuffer whole(*manifest->key);
  std::vector<std::string> cut;
  ChunkCursor cursor = whole.chunker.chunkify(memory_reader(stream));
  while (auto c = cursor.next()) cut.push_back(std::move(c->data));
  EXPECT_EQ(pieces, cut);
  auto items = read_all(buf.chunks, repo);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], big);
}

TEST_F(ItemStreamTest, SaveAndRestoreChunksState) {
  make_manifest();
  ChunkBuffer buf(*manifest->key, items_chunker_params(), repo_writer(repo, *manifest->repo_objs));
  // Nothing has been saved yet, so there is no state to go back to.
  EXPECT_THROW(buf.restore_chunks_state(), InternalError);
  buf.add(synthetic_item(1));
  buf.flush(true);
  // Remembers that the list has one entry now. The two forced flushes that follow add one piece
  // each, and the restore hands back just those two.
  buf.save_chunks_state();
  buf.add(synthetic_item(2));
  buf.flush(true);
  buf.add(synthetic_item(3));
  buf.flush(true);
  ASSERT_EQ(buf.chunks.size(), 3u);
  // Copied before the restore, which cuts chunks back to its saved length.
  std::vector<std::string> tail(buf.chunks.begin() + 1, buf.chunks.end());
  EXPECT_EQ(buf.restore_chunks_state(), tail);
  EXPECT_EQ(buf.chunks.size(), 1u);
  // A restore uses up the saved state, so a second one without a new save fails like the first
  // call of this test.
  EXPECT_FALSE(buf.saved_chunks_len.has_value());
  EXPECT_THROW(buf.restore_chunks_state(), InternalError);
}

TEST_F(ItemStreamTest, EqualItemsWithTheSameKeyGiveEqualPieces) {
  make_manifest();
  auto run = [&] {
    std::vector<std::string> pieces;
    ChunkBuffer buf(*manifest->key, items_chunker_params(), repo_writer(repo, *manifest->repo_objs, &pieces));
    for (uint32_t i = 0; i < 20000; ++i) buf.add(synthetic_item(i));
    buf.flush(true);
    return pieces;
  };
  auto a = run();
  // With a single piece the comparison would say nothing about where the stream is cut.
  EXPECT_GT(a.size(), 1u);
  EXPECT_EQ(a, run());
}

TEST_F(ItemStreamTest, FilterAndPreloadAnnounceAHardLinkGroupOnce) {
  // The counting repository takes the place of the fixture's own, so the key and the manifest are
  // made by hand on top of it, the key first because the manifest needs it.
  PreloadCountingRepo prepo;
  KeyCreateArgs a;
  a.encryption = "none";
  std::shared_ptr<Key> key = key_creator(&prepo, a, nullptr);
  Manifest m(key, &prepo);
  ChunkBuffer buf(*key, items_chunker_params(), repo_writer(prepo, *m.repo_objs));
  Item h1 = synthetic_item(1), h2 = synthetic_item(2), plain = synthetic_item(3), dir;
  // The same hlid makes h1 and h2 one group, although their chunk lists differ: h1 has two chunks
  // and h2 has three. This lets the test see whose list is preloaded.
  h1.set_hlid(std::string(16, 'h'));
  h2.set_hlid(std::string(16, 'h'));
  dir.set_path("home");
  dir.set_mode(040755);
  dir.set_mtime(0);
  for (Item* it : {&dir, &h1, &h2, &plain}) buf.add(*it);
  buf.flush(true);
  DownloadPipeline p(prepo, *m.repo_objs);
  std::string skip = plain.path();
  auto next = p.unpack_many(buf.chunks, [&](const Item& it) { return it.path() != skip; }, true);
  std::vector<Item> got;
  while (auto it = next()) got.push_back(*it);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], dir);
  EXPECT_EQ(got[1], h1);
  EXPECT_EQ(got[2], h2);
  // A single call, with the two chunks of h1: dir has no chunks, h2 belongs to a group already
  // announced, and the filter dropped plain before its chunks were asked for.
  ASSERT_EQ(prepo.preloads.size(), 1u);
  ASSERT_EQ(prepo.preloads[0].size(), h1.chunks().size());
  EXPECT_EQ(prepo.preloads[0][0], std::string(h1.chunks()[0].id()));
  // Fetching contents gives the plaintexts in order.
  std::string c1 = "first", c2 = "second";
  std::vector<std::string> cids;
  for (auto& c : {c1, c2}) {
    cids.push_back(m.repo_objs->id_hash(c));
    prepo.put(cids.back(), m.repo_objs->format(cids.back(), StableDict(), c), true);
  }
  auto f = p.fetch_many(cids, true);
  EXPECT_EQ(*f(), c1);
  EXPECT_EQ(*f(), c2);
  EXPECT_FALSE(f());
}

// A version 1 record names the pieces directly under items, while version 2 reaches them through
// pointer chunks. Both must resolve to the same list in the same order.
TEST_F(ItemStreamTest, VersionOneRecordListsThePiecesItself) {
  make_manifest();
  auto cache = open_cache();
  Statistics st;
  CacheChunkBuffer buf(*cache, *manifest->key, st, repo);
  for (uint32_t i = 0; i < 30000; ++i) buf.add(synthetic_item(i));
  buf.flush(true);
  Value::List ids, ptrs;
  for (auto& c : buf.chunks) ids.emplace_back(Bytes(c));
  for (auto& p : archive_put_items(buf.chunks, *manifest->repo_objs, cache.get(), &st)) ptrs.emplace_back(Bytes(p));
  ArchiveItem v1, v2;
  v1.set("version", 1);
  v1.set("items", Value(ids));
  v2.set("version", 2);
  v2.set("item_ptrs", Value(ptrs));
  auto l1 = archive_get_items(v1, *manifest->repo_objs, repo);
  EXPECT_EQ(l1, buf.chunks);
  EXPECT_EQ(archive_get_items(v2, *manifest->repo_objs, repo), l1);
  EXPECT_EQ(read_all(l1, repo).size(), 30000u);
  // A pointer list that is not made of ids is damage, not a crash.
  ArchiveItem bad;
  // The entry is five bytes long where an id has 32, so it is refused before the list is used.
  bad.set("version", 1);
  bad.set("items", Value(Value::List{Value(Bytes("short"))}));
  EXPECT_THROW(archive_get_items(bad, *manifest->repo_objs, repo), IntegrityError);
}

TEST_F(ItemStreamTest, PointerChunkAndStreamBytesKnownAnswers) {
  make_manifest("none");
  auto& ro = *manifest->repo_objs;
  // Four ids fill one pointer chunk and put a single id into a second, which covers both array
  // headers checked below.
  std::vector<std::string> ids{std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'), std::string(32, 'd')};
  std::vector<std::string> plain;
  auto ptrs = archive_put_items(ids, ro, nullptr, nullptr,
                                [&](const std::string& id, size_t, const std::string& cdata) {
                                  plain.push_back(ro.parse(id, cdata).second);
                                });
  ASSERT_EQ(plain.size(), 2u);
  // fixarray of 3 / of 1, each entry bin 8 with a one-byte length of 32.
  EXPECT_EQ(plain[0], "\x93\xc4\x20" + ids[0] + "\xc4\x20" + ids[1] + "\xc4\x20" + ids[2]);
  EXPECT_EQ(plain[1], "\x91\xc4\x20" + ids[3]);
  // Mode none: the id is the SHA-256 of the plaintext.
  EXPECT_EQ(bin_to_hex(ptrs[1]), bin_to_hex(manifest->key->id_hash(plain[1])));
  // The stream is the items' packed maps back to back, with nothing between them.
  std::vector<std::string> pieces;
  ChunkBuffer buf(*manifest->key, items_chunker_params(), repo_writer(repo, ro, &pieces));
  Item a, b;
  a.set_path("a");
  a.set_mtime(0);
  b.set_path("b");
  b.set_mtime(1);
  buf.add(a);
  buf.add(b);
  buf.flush(true);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], a.pack() + b.pack());
}

}  // namespace
}  // namespace zelk
