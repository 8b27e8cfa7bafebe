/*
 * Exercises a repository checker from its byte-level stream reader up to its command entry. The
 * first tests feed MessagePack item streams, intact, cut or damaged, to a resynchronising unpacker
 * without any repository. The later ones build small archives in a real local repository, damage
 * or remove stored objects, run the checker with and without repair, and judge it by return value,
 * captured log and the archives read back. An archive is stored bottom up: stream pieces, pointer
 * chunks, record, manifest, commit. Object ids are hashes of the plaintext, so equal content
 * shares one object, and several tests rest on that. Random inputs use fixed seeds, so a failing
 * trial can be repeated.
 */
#include "zelk/archive_check.h"

#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "repo_fixture.h"
#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"

namespace zelk {
namespace {

const std::vector<std::string>& allowed_keys() { return ITEM_KEYS(); }

// Packs each key as MessagePack, the form valid_msgpacked_dict compares against. RobustUnpacker is
// given the plain names instead, so the two lists are not interchangeable.
std::vector<std::string> packed_keys(const std::vector<std::string>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(packb(Value(k)));
  return out;
}

// Handed to RobustUnpacker as its test for a real item. It looks for the key and not at its value,
// so a map whose path is an integer still passes here.
bool has_path(const Value& v) {
  if (v.kind() != Value::Kind::Map) return false;
  for (const auto& [k, _] : v.as_map())
    if (k.is_str() && k.as_str() == "path") return true;
  return false;
}

std::string path_of(const Value& v) {
  for (const auto& [k, val] : v.as_map())
    if (k.is_str() && k.as_str() == "path" && val.is_str()) return val.as_str();
  return "<none>";
}

// A packed item with a path, times, a mode and a chunk list of random ids.
std::string packed_item(std::mt19937& rng, int n) {
  // The cast makes the multiplication 64-bit: 1700000000 * 1000000000 is 1.7e18, far past 32 bits
  // yet below the int64 limit of about 9.2e18. Adding n gives each item its own mtime.
  Item it{{"path", "dir/file" + std::to_string(n)}, {"mtime", int64_t{1700000000} * 1000000000 + n},
          {"mode", 0100644}, {"uid", 1000}};
  ChunkList cl;
  // Zero to three chunks. With zero, neither the chunk list nor the size is set, so streams also
  // hold items that lack both keys.
  int nchunks = static_cast<int>(rng() % 4);
  uint64_t total = 0;
  for (int i = 0; i < nchunks; ++i) {
    std::string id(32, '\0');
    for (auto& c : id) c = static_cast<char>(rng());
    uint64_t sz = rng() % 100000;
    total += sz;
    cl.emplace_back(id, sz);
  }
  if (nchunks) {
    it.set_chunks(cl);
    it.set_size(static_cast<int64_t>(total));
  }
  return it.pack();
}

TEST(ValidMsgpackedDict, RecognisesItemMapStarts) {
  auto keys = packed_keys({"path", "mtime"});
  std::string path = packb(Value("path"));
  // The same text under a str8 header (0xd9, then length 4), where packb writes the one-byte
  // header 0xa4. Both decode to path, but the check compares packed bytes, so this form is refused
  // unless the allowed list holds exactly these bytes, as the last expectation shows.
  std::string str8_path = std::string("\xd9\x04", 2) + "path";
  struct Case {
    std::string data;
    bool want;
  } cases[] = {
      {"", false},
      {std::string("\x82") + path, true},                             // fixmap
      {std::string("\x80") + path, true},                             // any fixmap count
      {std::string("\xde\x00\x02", 3) + path, true},                  // map16
      {std::string("\xdf\x00\x00\x00\x02", 5) + path, false},         // map32 is refused
      {std::string("\x82"), false},                                   // no key byte
      {std::string("\xde\x00", 2), false},                            // map16 cut short
      {std::string("\x82\x01") + path, false},                        // key not a string
      {std::string("\x82") + packb(Value("size")), false},            // key not allowed
      {std::string("\x82") + packb(Value("pat")), false},
      {std::string("\x92") + path, false},                            // an array
      {std::string("\x82") + path.substr(0, 3), false},               // key cut short
      {std::string("\x81") + path + "\x01\x02", true},                // only the key's start counts
      {std::string("\x81") + str8_path, false},                       // packed form differs
  };
  for (const auto& c : cases) EXPECT_EQ(valid_msgpacked_dict(c.data, keys), c.want) << ::testing::PrintToString(c.data);
  EXPECT_TRUE(valid_msgpacked_dict(std::string("\x81") + str8_path, {str8_path}));
}

// Feeds `stream` in pieces of random size the way the checker does: a decoding failure
// resyncs, and `resync_at` offsets force a resync there (a missing piece before them).
std::vector<std::string> robust_read(const std::string& stream, std::mt19937& rng,
                                     const std::vector<size_t>& resync_at = {}) {
  RobustUnpacker u(has_path, allowed_keys());
  std::vector<std::string> got;
  size_t pos = 0;
  // Pulls items until next() returns empty, which means it needs more data. An exception does not
  // end the loop: next() is called again on the bytes already buffered, so each failure has to
  // make progress or this would spin forever.
  auto drain = [&] {
    for (;;) {
      try {
        while (auto v = u.next()) got.push_back(v->kind() == Value::Kind::Map ? path_of(*v) : "<not a map>");
        return;
      } catch (const UnpackException&) {
        EXPECT_TRUE(u.resynchronising());  // and goes on in the data already there
      }
    }
  };
  while (pos < stream.size()) {
    // Pieces are 1 to 700 bytes. One that would run past a resync offset is cut to end there: with
    // pos 500, n 400 and an offset of 650, n becomes 150, and the next round starts at 650, where
    // resync() is called before the new bytes are fed.
    size_t n = 1 + rng() % 700;
    for (size_t r : resync_at)
      if (r > pos && r < pos + n) n = r - pos;
    for (size_t r : resync_at)
      if (r == pos) u.resync();
    n = std::min(n, stream.size() - pos);
    try {
      u.feed(std::string_view(stream).substr(pos, n));
    } catch (const UnpackException&) {
      // The bytes count as delivered even when feed() throws, so pos still moves on and drain()
      // continues from the buffer. Feeding them again would duplicate data.
      EXPECT_TRUE(u.resynchronising());
    }
    pos += n;
    drain();
  }
  return got;
}

TEST(RobustUnpacker, StreamsItemsAcrossPieces) {
  std::mt19937 rng(1);
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    stream += packed_item(rng, i);
    want.push_back("dir/file" + std::to_string(i));
  }
  // No damage and no forced resync: each item must come out once and in order, whether a piece
  // ends inside it or holds several.
  EXPECT_EQ(robust_read(stream, rng), want);
}

TEST(RobustUnpacker, SkipsGarbageBetweenItemsByteByByte) {
  std::mt19937 rng(2);
  std::string a = packed_item(rng, 1), b = packed_item(rng, 2), c = packed_item(rng, 3);
  // Garbage that itself looks like map starts: a map with a disallowed first key, a map
  // without a path, and a map start cut short.
  Value nopath(Value::Map{{Value("mtime"), Value(1)}});
  std::string garbage = std::string("\x81", 1) + packb(Value("nokey")) + "\x01" + packb(nopath) + "\x82\xa4pa" +
                        std::string("\xff\xc1\x00", 3);
  RobustUnpacker u(has_path, allowed_keys());
  u.feed(a);
  ASSERT_EQ(path_of(*u.next()), "dir/file1");
  // Enters the search state by hand, since nothing has failed so far. The first next() after the
  // feed must pass over all of the garbage and land on the second item.
  u.resync();
  u.feed(garbage + b + c);
  auto v = u.next();
  ASSERT_TRUE(v);
  EXPECT_EQ(path_of(*v), "dir/file2");
  // Finding one valid item ends the search; the third item is then read by ordinary decoding from
  // the position after the second.
  EXPECT_FALSE(u.resynchronising());
  EXPECT_EQ(path_of(*u.next()), "dir/file3");
  EXPECT_FALSE(u.next());
}

TEST(RobustUnpacker, DecodingFailureResyncsWithinTheSameData) {
  std::mt19937 rng(6);
  std::string a = packed_item(rng, 1), b = packed_item(rng, 2), c = packed_item(rng, 3);
  RobustUnpacker u(has_path, allowed_keys());
  // 0xc1 is never valid MessagePack: the decoder fails there, and the items after it in the
  // same piece are still found.
  u.feed(a + "\xc1\x82\xa4pa" + b + c);
  EXPECT_EQ(path_of(*u.next()), "dir/file1");
  // The failure surfaces as one exception. Later calls work on data already buffered, as nothing
  // more is fed, and have to get past both the 0xc1 byte and the cut-off map start to reach the
  // second item.
  EXPECT_THROW(u.next(), UnpackException);
  EXPECT_TRUE(u.resynchronising());
  EXPECT_EQ(path_of(*u.next()), "dir/file2");
  EXPECT_EQ(path_of(*u.next()), "dir/file3");
  EXPECT_FALSE(u.next());
  // A value cut short at a damaged length resyncs after its first byte, not after the piece.
  RobustUnpacker v(has_path, allowed_keys());
  v.feed(std::string("\x81\xa4path\xdb\xff\xff\xff\xf0", 11) + b);
  // The str32 header claims 0xfffffff0 bytes, about 4 GiB, so the good item lies inside the
  // claimed string. It can be found only if the search restarts near the beginning of the failed
  // value and not behind its claimed end.
  EXPECT_THROW(v.next(), UnpackException);
  EXPECT_EQ(path_of(*v.next()), "dir/file2");
}

TEST(RobustUnpacker, ResyncKeepsAnItemCutByAPieceBoundary) {
  std::mt19937 rng(3);
  std::string b = packed_item(rng, 2), c = packed_item(rng, 3);
  RobustUnpacker u(has_path, allowed_keys());
  u.resync();
  // 0x13 and 0x37 are small integers, which cannot start an item, so the search drops them. The
  // ten bytes behind them are a valid beginning and must be kept: treating an incomplete candidate
  // as a wrong one would lose this item.
  u.feed("\x13\x37" + b.substr(0, 10));
  EXPECT_FALSE(u.next());
  EXPECT_TRUE(u.resynchronising());
  // Fifteen bytes of the item are now buffered, still too few, so the search has to answer
  // "nothing yet" a second time without giving up the candidate.
  u.feed(b.substr(10, 5));
  EXPECT_FALSE(u.next());
  u.feed(b.substr(15) + c);
  EXPECT_EQ(path_of(*u.next()), "dir/file2");
  EXPECT_EQ(path_of(*u.next()), "dir/file3");
}

TEST(RobustUnpacker, HugeLengthHeadersNeitherAllocateNorStall) {
  RobustUnpacker u(has_path, allowed_keys());
  std::mt19937 rng(4);
  std::string b = packed_item(rng, 7);
  // A candidate whose path claims a 4 GiB string, an array header of 2^32-1 elements.
  std::string bad = std::string("\x81\xa4path\xdb\xff\xff\xff\xf0", 11) + std::string("\x81\xa4path\xdd\xff\xff\xff\xff", 11);
  // While resynchronising, a candidate with an impossible length is passed over without an
  // exception: the first next() after this feed already returns the good item behind both bad
  // headers.
  u.resync();
  u.feed(bad + b);
  EXPECT_EQ(path_of(*u.next()), "dir/file7");
  // Outside resync the decoder refuses such headers instead of waiting for them.
  RobustUnpacker v(has_path, allowed_keys());
  v.feed(std::string("\x81\xa4path\xdb\xff\xff\xff\xf0", 11));
  EXPECT_THROW(v.next(), UnpackException);
  // After the refusal, the remaining bytes are searched and hold no item, so the answer is empty
  // and not a second exception.
  EXPECT_FALSE(v.next());
}

TEST(RobustUnpacker, ResyncBufferIsBounded) {
  UnpackOptions o = robust_unpack_options();
  // The string claimed below is longer than 32,000 bytes, so it cannot complete within this cap.
  // The loop feeds 100,000 bytes in all, which forces the unpacker to discard old data many times
  // over.
  o.max_buffer_size = 4096;
  RobustUnpacker u(has_path, allowed_keys(), o);
  std::mt19937 rng(5);
  u.resync();
  // An item start whose string never completes keeps the search waiting; old bytes go.
  u.feed(std::string("\x81\xa4path\xda\x7f\xff", 8));
  for (int i = 0; i < 100; ++i) {
    u.feed(std::string(1000, 'x'));
    EXPECT_FALSE(u.next());
  }
  std::string b = packed_item(rng, 9);
  // The unfinished candidate must have been given up by now. If it were still pending, this item
  // would be swallowed as more of its string and next() would find nothing.
  u.feed(b);
  EXPECT_EQ(path_of(*u.next()), "dir/file9");
}

// Random damage: a missing stretch (resync there), random garbage in its place, random
// byte flips. Nothing crashes; after a missing stretch every item that starts after it
// is found again, and every item that ended before it was read.
TEST(RobustUnpacker, RandomDamageTable) {
  std::mt19937 rng(20240601);
  for (int trial = 0; trial < 300; ++trial) {
    std::string stream;
    std::vector<std::pair<size_t, size_t>> spans;  // item start, end
    int nitems = 5 + static_cast<int>(rng() % 30);
    for (int i = 0; i < nitems; ++i) {
      size_t s = stream.size();
      stream += packed_item(rng, i);
      spans.emplace_back(s, stream.size());
    }
    // p1 is below the stream size, so the modulus for p2 is at least 1 and p2 lies between p1 and
    // the last byte. At least one original byte therefore follows the damage. When p2 equals p1
    // nothing is missing and the garbage is merely inserted.
    size_t p1 = rng() % stream.size();
    size_t p2 = p1 + rng() % (stream.size() - p1);
    std::string garbage(rng() % 200, '\0');
    for (auto& c : garbage) c = static_cast<char>(rng());
    std::string damaged = stream.substr(0, p1) + garbage + stream.substr(p2);
    std::vector<std::string> want;
    // An item survives if it ended by p1 or starts at or after p2. With items at 0-100, 100-220
    // and 220-300, p1 = 150 and p2 = 220, the first and third are expected and the second, cut at
    // 150, is lost.
    for (int i = 0; i < nitems; ++i)
      if (spans[i].second <= p1 || spans[i].first >= p2) want.push_back("dir/file" + std::to_string(i));
    // The garbage begins at offset p1 of the damaged stream, so the resync is forced there. The
    // reader is not told how long the garbage is.
    auto got = robust_read(damaged, rng, {p1});
    EXPECT_EQ(got, want) << "trial " << trial << " p1 " << p1 << " p2 " << p2;

    // Flipped bytes without any hint: whatever comes out, nothing crashes.
    std::string flipped = stream;
    int nflips = 1 + static_cast<int>(rng() % 8);
    // The xor value is 1 to 255 and never 0, so each flip really changes the byte it hits.
    for (int f = 0; f < nflips; ++f) flipped[rng() % flipped.size()] ^= static_cast<char>(1 + rng() % 255);
    (void)robust_read(flipped, rng, {rng() % flipped.size()});
  }
}

// ---- the checker on a real local repository -------------------------------------------

using testing_support::take_log;

// Ids of what make_archive_from stored, so that a test can remove or replace a chosen part. They
// are binary ids, which need bin_to_hex to match log texts. The pieces follow stream order, so
// pieces[1] is the second stretch of the item stream.
struct StoredArchive {
  std::string id;                        // the archive record
  std::vector<std::string> pieces;       // item stream pieces
  std::vector<std::string> ptrs;         // item_ptrs chunks
};

// Sets up a repository for each test. The manifest member stays as the test built it, because the
// checker is handed just the repository access. After a repair, the stored state has to be read
// through load_manifest() or items_of().
class CheckerTest : public testing_support::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    make_repo();
    // A borrowed pointer into the manifest, valid as long as the manifest keeps that key.
    key = manifest->key.get();
    // Discards what creating the repository logged, so that it cannot satisfy or upset a later
    // expectation.
    take_log();
  }

  // Stores `data` as a file content chunk; returns its list entry.
  ChunkListEntry put_chunk(const std::string& data) {
    std::string id = key->id_hash(data);
    access->put(id, manifest->repo_objs->format(id, StableDict(), data));
    return ChunkListEntry(id, data.size());
  }
  std::string put_object(const std::string& plaintext) {
    std::string id = key->id_hash(plaintext);
    access->put(id, manifest->repo_objs->format(id, StableDict(), plaintext));
    return id;
  }
  static Item file_item(const std::string& path, const ChunkList& chunks) {
    Item it{{"path", path}, {"mtime", int64_t{1000000000}}, {"mode", 0100644}};
    it.set_chunks(chunks);
    uint64_t size = 0;
    for (const auto& c : chunks) size += c.size();
    it.set_size(static_cast<int64_t>(size));
    return it;
  }
  // Stores an archive of `items` whose stream is cut into `npieces` pieces of equal size
  // (boundaries fall inside items), lists it in the manifest unless `listed` is false, commits.
  StoredArchive make_archive(const std::string& name, const std::vector<Item>& items, size_t npieces = 1,
                             bool listed = true, const std::string& time = "2024-01-02T03:04:05.000000+00:00") {
    std::string stream;
    for (const auto& it : items) stream += it.pack();
    return make_archive_from(name, stream, npieces, listed, time);
  }
  // Takes raw stream bytes, so a test can store content that is not made of valid items. The order
  // is forced, because each level holds the ids of the one below it. An unlisted archive is stored
  // in full, but no manifest entry leads to it, so it has to be found among the objects
  // themselves.
  StoredArchive make_archive_from(const std::string& name, const std::string& stream, size_t npieces = 1,
                                  bool listed = true, const std::string& time = "2024-01-02T03:04:05.000000+00:00") {
    StoredArchive a;
    // Rounds up: 10 bytes in 3 pieces give a step of (10 + 2) / 3 = 4 and pieces of 4, 4 and 2.
    // npieces must be at least 1. An empty stream gives a step of 0, which does no harm because
    // the loop body is then not entered.
    size_t step = (stream.size() + npieces - 1) / npieces;
    for (size_t off = 0; off < stream.size(); off += step) a.pieces.push_back(put_object(stream.substr(off, step)));
    a.ptrs = archive_put_items(a.pieces, *manifest->repo_objs, nullptr, nullptr,
                               [&](const std::string& id, size_t, const std::string& cdata) { access->put(id, cdata); });
    Value::List ptrs;
    for (auto& p : a.ptrs) ptrs.emplace_back(Bytes(p));
    StableDict rec;
    rec.set("version", 2);
    rec.set("name", name);
    rec.set("item_ptrs", Value(ptrs));
    rec.set("command_line", "zelk create test");
    rec.set("hostname", "host");
    rec.set("username", "user");
    rec.set("time", time);
    rec.set("time_end", time);
    rec.set("comment", "");
    rec.set("size", 0);
    rec.set("nfiles", 0);
    // The authentication is added before put_object hashes the result, so the archive id covers
    // the authenticated form and changes with any change to the record.
    std::string packed = key->pack_and_authenticate_metadata(rec, TAM_CONTEXT_ARCHIVE);
    a.id = put_object(packed);
    if (listed) {
      manifest->archives.set(name, a.id, std::string_view(time));
      manifest->write();
    }
    repo->commit();
    return a;
  }

  // Uses a new checker each time, so the repository is what links one run to the next. The result
  // is true when nothing was wrong and also when a repair dealt with what it found; the log,
  // replaced on each run, tells the two apart.
  bool run_check(ArchiveCheckOptions o = {}) {
    ArchiveChecker c;
    bool ok = c.check(*access, o);
    log = take_log();
    return ok;
  }
  bool repair() {
    ArchiveCheckOptions o;
    o.repair = true;
    return run_check(o);
  }
  std::unique_ptr<Manifest> load_manifest() { return Manifest::load(*access, Manifest::NO_OPERATION_CHECK); }
  // The items of the archive `name` as now stored.
  std::vector<Item> items_of(const std::string& name) {
    // The archive id comes from a freshly loaded manifest, since a repair that rewrites the record
    // gives it a new id. The member manifest still serves for its object format and key, which a
    // repair leaves alone.
    auto m = load_manifest();
    ArchiveInfo info = m->archives.get(name);
    ArchiveItem rec(unpackb(m->repo_objs->parse(info.id, access->get(info.id)).second, robust_unpack_options()).as_map());
    DownloadPipeline pipe(*access, *m->repo_objs);
    auto next = pipe.unpack_many(archive_get_items(rec, *m->repo_objs, *access));
    std::vector<Item> out;
    while (auto it = next()) out.push_back(std::move(*it));
    return out;
  }
  std::string content_of(const ChunkListEntry& e) { return manifest->repo_objs->parse(e.id(), access->get(e.id())).second; }
  void remove(const std::string& id) {
    access->delete_(id);
    repo->commit();
  }
  // cdata is the stored form, not plaintext, and this helper does not compare it with the id. That
  // lets a test plant damaged bytes or bring back an object saved earlier. The commit makes the
  // change part of the repository before the next check.
  void replace(const std::string& id, const std::string& cdata) {
    access->put(id, cdata);
    repo->commit();
  }

  Key* key = nullptr;
  std::string log;
};

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

TEST_F(CheckerTest, HealthyRepositoryPassesAndIsLeftAlone) {
  // The first chunk is shared by both files, and the item d has no chunks at all. Neither may be
  // taken for a problem.
  auto c1 = put_chunk("one"), c2 = put_chunk("two");
  make_archive("a", {file_item("f1", {c1}), file_item("f2", {c1, c2}), Item{{"path", "d"}, {"mtime", 0}}});
  size_t objects = access->len();
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "Starting archive consistency check..."));
  EXPECT_TRUE(has(log, "Analyzing archive a (1/1)"));
  EXPECT_TRUE(has(log, "Archive consistency check complete, no problems found.")) << log;
  EXPECT_FALSE(has(log, "orphaned"));
  EXPECT_EQ(access->len(), objects);
  // A repairing check of a healthy repository keeps every object and item.
  EXPECT_TRUE(repair());
  EXPECT_EQ(access->len(), objects);
  EXPECT_EQ(items_of("a").size(), 3u);
}

TEST_F(CheckerTest, MissingFileChunkIsReplacedByZerosAndHealedWhenItReappears) {
  // The lengths matter: 11, 7 and 7 bytes. The second chunk covers bytes 11 to 18 of f, with 18
  // exclusive. The second and third need replacements of equal length, thus equal plaintext and
  // one shared id.
  auto c1 = put_chunk("first chunk"), c2 = put_chunk("second!"), c3 = put_chunk("sameln7");
  make_archive("a", {file_item("f", {c1, c2}), file_item("g", {c3})});
  // Saved before the removal, so that the very same object can return later under its old id.
  std::string c2_object = access->get(c2.id());
  remove(std::string(c2.id()));
  remove(std::string(c3.id()));

  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "a: f: New missing file chunk detected (Byte 11-18, Chunk " + bin_to_hex(c2.id()) +
                           "). Replacing with all-zero chunk."))
      << log;
  EXPECT_TRUE(has(log, "problems found."));

  EXPECT_TRUE(repair());
  auto items = items_of("a");
  ASSERT_EQ(items.size(), 2u);
  const Item& f = items[0];
  // The original list moves to chunks_healthy while chunks points at the replacement. It is the
  // record of which chunk is missing, and without it the later healing would have nothing to
  // compare with.
  ASSERT_TRUE(f.has_chunks_healthy());
  EXPECT_EQ(f.chunks_healthy(), (ChunkList{c1, c2}));
  ASSERT_EQ(f.chunks().size(), 2u);
  EXPECT_EQ(f.chunks()[0], c1);
  EXPECT_EQ(f.chunks()[1].size(), 7u);
  EXPECT_EQ(content_of(f.chunks()[1]), std::string(7, '\0'));
  // Two missing chunks of one size share one replacement object.
  EXPECT_EQ(items[1].chunks()[0].id(), f.chunks()[1].id());
  std::string zero_id(f.chunks()[1].id());

  // Still missing: the replacement is kept, nothing to report as a problem.
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "a: f: Previously missing file chunk is still missing (Byte 11-18")) << log;

  // The chunk comes back: the next repair puts the healthy list back in place.
  replace(std::string(c2.id()), c2_object);
  // The chunk of g is still gone, so this repair heals f alone, and g keeps both its replacement
  // and its healthy list.
  EXPECT_TRUE(repair());
  EXPECT_TRUE(has(log, "a: f: Healed previously missing file chunk! (Byte 11-18, Chunk " + bin_to_hex(c2.id()) +
                           ")."))
      << log;
  EXPECT_TRUE(has(log, "a: f: Completely healed previously damaged file!"));
  items = items_of("a");
  EXPECT_EQ(items[0].chunks(), (ChunkList{c1, c2}));
  EXPECT_FALSE(items[0].has_chunks_healthy());
  EXPECT_TRUE(items[1].has_chunks_healthy());
  // g still uses the replacement, so it stays.
  EXPECT_NO_THROW(access->get(zero_id));
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "no problems found."));
}

TEST_F(CheckerTest, LostReplacementChunkIsGeneratedAgain) {
  auto c1 = put_chunk("abc");
  make_archive("a", {file_item("f", {c1})});
  remove(std::string(c1.id()));
  EXPECT_TRUE(repair());
  std::string zero_id(items_of("a")[0].chunks()[0].id());
  // Now both the original chunk and its replacement are gone. The zeros can be made again without
  // the original, because the chunk list still gives the length of 3 bytes.
  remove(zero_id);
  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "a: f: Missing all-zero replacement chunk detected (Byte 0-3, Chunk " + bin_to_hex(zero_id) +
                           "). Generating new replacement chunk."))
      << log;
  EXPECT_TRUE(repair());
  EXPECT_EQ(content_of(items_of("a")[0].chunks()[0]), std::string(3, '\0'));
  EXPECT_TRUE(run_check());
}

TEST_F(CheckerTest, DamagedArchiveRecordDropsTheArchiveAndItsOrphans) {
  auto shared = put_chunk("shared"), own = put_chunk("own data of b");
  auto a = make_archive("a", {file_item("f", {shared})});
  auto b = make_archive("b", {file_item("g", {shared, own})});
  std::string cdata = access->get(b.id);
  // Changes one byte near the end of the stored record, which leaves it present but unreadable.
  // Nothing then leads to the item stream of b, so its piece and its own chunk become orphans.
  cdata[cdata.size() - 3] ^= 0x55;
  replace(b.id, cdata);

  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "Archive metadata block " + bin_to_hex(b.id) + " is corrupted: ")) << log;
  EXPECT_TRUE(has(log, "orphaned objects found!"));
  EXPECT_TRUE(repair());
  auto m = load_manifest();
  EXPECT_FALSE(m->archives.contains("b"));
  ASSERT_TRUE(m->archives.contains("a"));
  EXPECT_EQ(items_of("a")[0].chunks(), (ChunkList{shared}));
  EXPECT_THROW(access->get(own.id()), Repository::ObjectNotFound);
  EXPECT_THROW(access->get(b.pieces[0]), Repository::ObjectNotFound);
  // Archive a still refers to this chunk, so dropping b must not take it along.
  EXPECT_NO_THROW(access->get(shared.id()));
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "no problems found.")) << log;
}

TEST_F(CheckerTest, LostManifestIsRebuiltKeepingDuplicateNames) {
  auto c1 = put_chunk("x1"), c2 = put_chunk("x2");
  make_archive("a", {file_item("first", {c1})}, 1, true, "2024-01-01T00:00:00.000000+00:00");
  // A second record of the same name that the manifest does not list.
  make_archive("a", {file_item("second", {c2})}, 1, false, "2024-02-01T00:00:00.000000+00:00");
  // A real archive that already has the name a.1, the one the rebuild gives to the duplicate of a.
  // All three have to survive this clash.
  make_archive("a.1", {Item{{"path", "third"}, {"mtime", 0}}}, 1, true, "2024-03-01T00:00:00.000000+00:00");
  remove(MANIFEST_ID());

  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "Repository manifest not found!"));
  EXPECT_TRUE(has(log, "Rebuilding missing manifest, this might take some time..."));
  EXPECT_TRUE(has(log, "Duplicate archive name a, storing as a.1"));
  EXPECT_TRUE(has(log, "Manifest rebuild complete."));
  EXPECT_THROW(load_manifest(), NoManifestError);  // nothing is written without repair

  EXPECT_TRUE(repair());
  auto m = load_manifest();
  EXPECT_EQ(m->archives.size(), 3u);
  std::set<std::string> paths;
  // Gathers paths over all names, because the test does not fix which record ends up under which
  // name; it is enough that no content is lost.
  for (const auto& name : m->archives.names())
    for (const auto& it : items_of(name)) paths.insert(it.path());
  EXPECT_EQ(paths, (std::set<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "no problems found.")) << log;
}

TEST_F(CheckerTest, CorruptedManifestIsRebuilt) {
  auto c1 = put_chunk("x1");
  make_archive("a", {file_item("f", {c1})});
  // Keeps the first 40 bytes of the stored form, so the object exists but cannot be read. This
  // takes the corrupted branch, where removing it would take the missing one.
  replace(MANIFEST_ID(), access->get(MANIFEST_ID()).substr(0, 40));
  EXPECT_TRUE(repair());
  EXPECT_TRUE(has(log, "Repository manifest is corrupted: ")) << log;
  EXPECT_EQ(items_of("a").size(), 1u);
  EXPECT_TRUE(run_check());
}

TEST_F(CheckerTest, OrphansAreReportedAndDeletedOnlyWhenAllArchivesAreChecked) {
  auto c1 = put_chunk("used");
  make_archive("a", {file_item("f", {c1})});
  make_archive("b", {file_item("f", {c1})});
  auto orphan = put_chunk("nobody uses me");
  repo->commit();

  ArchiveCheckOptions first;
  // With one of two archives examined, an object that looks unused might belong to the other. The
  // repair therefore has to leave the orphan in place.
  first.first = 1;
  first.repair = true;
  first.sort_by = "ts";
  EXPECT_TRUE(run_check(first));
  EXPECT_TRUE(has(log, "Orphaned objects check skipped (needs all archives checked)."));
  EXPECT_FALSE(has(log, "Analyzing archive b"));
  EXPECT_NO_THROW(access->get(orphan.id()));

  first.repair = false;
  // Asks for more archives than exist. The run still passes with the orphan present, so setting a
  // limit skips the orphan check even when the limit happens to cover both archives.
  first.first = 3;
  EXPECT_TRUE(run_check(first));
  EXPECT_TRUE(has(log, "--first 3 archives: only found 2 archives")) << log;
  ArchiveCheckOptions last;
  last.last = 1;
  // Both archives carry the same default time, so the name breaks the tie and makes b the last
  // one.
  last.sort_by = "timestamp,name";
  EXPECT_TRUE(run_check(last));
  EXPECT_TRUE(has(log, "Analyzing archive b (1/1)")) << log;
  EXPECT_FALSE(has(log, "Analyzing archive a"));
  ArchiveCheckOptions nomatch;
  nomatch.match = "zzz";
  EXPECT_TRUE(run_check(nomatch));
  EXPECT_TRUE(has(log, "--match-archives zzz does not match any archives"));

  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "1 orphaned objects found!"));
  EXPECT_TRUE(has(log, "chunk " + bin_to_hex(orphan.id()) + " is orphaned."));
  EXPECT_TRUE(repair());
  // The text stops before the second number, which this test leaves open.
  EXPECT_TRUE(has(log, "Deleting 1 orphaned and "));
  EXPECT_THROW(access->get(orphan.id()), Repository::ObjectNotFound);
  EXPECT_NO_THROW(access->get(c1.id()));
  EXPECT_TRUE(run_check());
}

// Items f0..f(n-1), each with its own chunk.
class StreamDamageTest : public CheckerTest {
 protected:
  // Item i uses chunk[i], as long as the list was empty at the start. Calls append to the member,
  // so a test that calls this more than once has to clear it in between.
  std::vector<Item> numbered(size_t n) {
    std::vector<Item> items;
    for (size_t i = 0; i < n; ++i) {
      chunk.push_back(put_chunk("content " + std::to_string(i)));
      items.push_back(file_item("dir/some/longer/path/f" + std::to_string(i), {chunk.back()}));
    }
    repo->commit();
    return items;
  }
  std::vector<ChunkListEntry> chunk;
};

TEST_F(StreamDamageTest, MissingOrCorruptStreamPieceResyncsAtTheNextPiece) {
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt piece" : "missing piece");
    auto items = numbered(50);
    std::string name = corrupt ? "c" : "m";
    auto a = make_archive(name, items, 5);
    ASSERT_EQ(a.pieces.size(), 5u);
    if (corrupt) {
      std::string cdata = access->get(a.pieces[1]);
      // Flips one bit in the middle of the stored piece, so the piece is found but fails to read.
      cdata[cdata.size() / 2] ^= 0x01;
      replace(a.pieces[1], cdata);
    } else {
      remove(a.pieces[1]);
    }
    ArchiveCheckOptions o;
    // Limits the check to this round's archive, which keeps the one from the previous round out of
    // the result.
    o.match = name;
    EXPECT_FALSE(run_check(o));
    // The tag names the piece by its position, six digits counted from 0, and its id. Position 1
    // is the piece damaged above.
    std::string tag = " [chunk: 000001_" + bin_to_hex(a.pieces[1]) + "]";
    if (!corrupt)
      EXPECT_TRUE(has(log, "item metadata chunk missing" + tag)) << log;
    else
      EXPECT_TRUE(has(log, tag)) << log;
    o.repair = true;
    EXPECT_TRUE(run_check(o));
    auto got = items_of(name);
    // Items wholly inside piece 0 survive, those of piece 1 are lost, and reading resumes with
    // the first item that begins in piece 2.
    std::set<std::string> paths;
    for (const auto& it : got) paths.insert(it.path());
    EXPECT_TRUE(paths.count("dir/some/longer/path/f0"));
    // Fifty items of nearly equal size over five pieces make about ten per piece. Piece 1 thus
    // holds roughly f10 to f19, and f15 is well inside it, while f25 and later lie clear of the
    // damage. The items at the piece borders are left unasserted.
    EXPECT_FALSE(paths.count("dir/some/longer/path/f15"));
    for (size_t i = 25; i < 50; ++i) EXPECT_TRUE(paths.count("dir/some/longer/path/f" + std::to_string(i))) << i;
    EXPECT_LT(got.size(), 50u);
    chunk.clear();
  }
}

// A lost item_ptrs chunk does not end the check: the other pointer chunks are still read,
// every chunk reached stays, and the archive is reported and rewritten from what was found.
TEST_F(StreamDamageTest, MissingItemPointerChunkIsAMissingRunNotAnAbort) {
  auto items = numbered(90);
  // Shares its chunk with f0 of the damaged archive and shows, by being analyzed, that the check
  // goes on past the lost pointer chunk.
  auto other = make_archive("other", {file_item("x", {chunk[0]})});
  auto a = make_archive("a", items, 9);
  ASSERT_EQ(a.ptrs.size(), 3u);
  remove(a.ptrs[1]);

  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "a: Archive items metadata pointer chunk " + bin_to_hex(a.ptrs[1]) + " is missing!")) << log;
  EXPECT_TRUE(has(log, "Analyzing archive other"));
  EXPECT_TRUE(has(log, "problems found."));

  EXPECT_TRUE(repair());
  auto got = items_of("a");
  std::set<std::string> paths;
  for (const auto& it : got) paths.insert(it.path());
  EXPECT_TRUE(paths.count("dir/some/longer/path/f0"));
  // With about ten items in each of nine pieces, f45 sits in the fifth, which the middle pointer
  // chunk listed. f0 and f89 are in the first and last pieces, behind the pointer chunks that
  // remain.
  EXPECT_FALSE(paths.count("dir/some/longer/path/f45"));
  EXPECT_TRUE(paths.count("dir/some/longer/path/f89"));
  // Everything the recovered items use is still stored.
  for (const auto& it : got)
    for (const auto& c : it.chunks()) EXPECT_NO_THROW(access->get(c.id())) << it.path();
  // The pieces behind the surviving pointer chunks were reached, and are kept or rewritten.
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "no problems found.")) << log;
  EXPECT_EQ(items_of("other").size(), 1u);
}

// Archives the engine saved pass unchanged: a repairing check rewrites them to the same bytes.
TEST_F(CheckerTest, EngineArchivesPassAndRepairKeepsThemByteForByte) {
  {
    Cache::Options co;
    co.path = base + "/cache";
    LocalCache cache(*manifest, co);
    for (std::string name : {"one", "two"}) {
      ArchiveOptions ao;
      ao.create = true;
      Archive a(*manifest, name, &cache, ao);
      for (int i = 0; i < 3000; ++i) {
        Item it{{"path", "data/" + name + "/file" + std::to_string(i)}, {"mtime", int64_t{i} * 1000}, {"mode", 0100600}};
        // The 3000 files have just 700 different contents: file 700 repeats file 0. The same texts
        // recur in both archives, so chunks are shared widely, and the check must accept that
        // without reporting orphans or losses.
        std::string data = "contents " + std::to_string(i % 700);
        it.set_chunks({cache.add_chunk(key->id_hash(data), StableDict(), data, a.stats)});
        it.set_size(static_cast<int64_t>(data.size()));
        a.add_item(it);
      }
      a.save();
    }
    cache.close();
  }
  auto before = load_manifest();
  size_t objects = access->len();
  EXPECT_TRUE(run_check());
  EXPECT_TRUE(has(log, "no problems found.")) << log;
  EXPECT_TRUE(repair());
  // A rewrite that differed in even one byte would store new objects and delete the old ones, so
  // the absence of this message is part of the proof.
  EXPECT_FALSE(has(log, "Deleting ")) << log;
  EXPECT_EQ(access->len(), objects);
  auto after = load_manifest();
  // The id is a hash of the packed record, so an equal id means that the repair produced the same
  // record, including the same pointer ids.
  for (std::string name : {"one", "two"}) EXPECT_EQ(after->archives.get(name).id, before->archives.get(name).id);
  EXPECT_EQ(items_of("two").size(), 3000u);
}

// Reads through the store, with the first read of chosen ids altered (a flaky disk or bus).
class FlakyReads : public RepositoryInterface {
 public:
  // Keeps a reference and does not own the store, which must outlive this object.
  explicit FlakyReads(LocalRepositoryAccess& r) : r_(r) {}
  std::string repository_id() const override { return r_.repository_id(); }
  std::string location_text() const override { return r_.location_text(); }
  std::string key_filename() const override { return r_.key_filename(); }
  std::string load_key() override { return r_.load_key(); }
  void save_key(std::string_view k) override { r_.save_key(k); }
  std::string get(std::string_view id, bool read_data = true) override {
    std::string d = r_.get(id, read_data);
    // erase() both tests and uses up the entry: it returns 1 on the first read of a chosen id and
    // 0 afterwards. The first read thus comes back with its last byte altered, and the second is
    // intact. Nothing stored changes.
    if (flaky.erase(std::string(id))) d.back() ^= 0x01;
    return d;
  }
  void put(std::string_view id, std::string_view data, bool wait = true) override { r_.put(id, data, wait); }
  void delete_(std::string_view id, bool wait = true) override { r_.delete_(id, wait); }
  size_t len() override { return r_.len(); }
  std::vector<std::string> list(std::optional<size_t> limit, std::optional<std::string> marker) override {
    return r_.list(limit, marker);
  }
  void commit(bool compact, double threshold) override { r_.commit(compact, threshold); }
  void rollback() override { r_.rollback(); }
  std::set<std::string> flaky;

 private:
  LocalRepositoryAccess& r_;
};

TEST_F(CheckerTest, ObjectThatFailsOnlyOnceIsReportedAndKept) {
  auto c1 = put_chunk("fine after all");
  make_archive("a", {file_item("f", {c1})});
  FlakyReads flaky(*access);
  flaky.flaky.insert(std::string(c1.id()));
  ArchiveCheckOptions o;
  o.verify_data = true;
  o.repair = true;
  // Calls the checker directly, because the fixture's run_check() would read through the plain
  // access and bypass the altered reads.
  ArchiveChecker c;
  EXPECT_TRUE(c.check(flaky, o));
  log = take_log();
  EXPECT_TRUE(has(log, "chunk " + bin_to_hex(c1.id()) + ", integrity error: ")) << log;
  // A defect has to show again on a second read before the repair deletes the object. Here the
  // second read succeeds, so the chunk stays and the file keeps its original list.
  EXPECT_TRUE(has(log, "chunk " + bin_to_hex(c1.id()) + " not deleted, did not consistently fail."));
  EXPECT_EQ(items_of("a")[0].chunks(), (ChunkList{c1}));
  EXPECT_EQ(content_of(c1), "fine after all");
}

TEST_F(CheckerTest, KeyIsFoundPastDamagedAndForeignObjects) {
  remove(MANIFEST_ID());
  // Objects first in index order that name no key or are too short for an envelope.
  std::string id(32, '\x01');
  access->put(id, std::string("\x01\x00\xff", 3) + "junk");
  id[0] = 2;
  access->put(id, "\x05");
  // Writes back the manifest removed above, now that the junk is stored. The check then finds a
  // readable manifest, and the two junk objects are all it has to report.
  manifest->write();
  make_archive("a", {file_item("f", {put_chunk("x")})});
  EXPECT_FALSE(run_check());  // the two junk objects are orphans
  EXPECT_TRUE(has(log, "2 orphaned objects found!")) << log;
  EXPECT_TRUE(repair());
  EXPECT_TRUE(run_check());
}

TEST_F(CheckerTest, InvalidItemMapsAndGarbageAreReportedAndDropped) {
  auto c1 = put_chunk("c1");
  // Packs a bare map without building an Item, so that keys can be left out, added or given a
  // value of the wrong type.
  auto pack_map = [](Value::Map m) { return packb(Value(std::move(m))); };
  // Places each kind of bad entry between two good items. The maps and the integer decode properly
  // and are refused for what they are. The 0xc1 bytes stop the decoder itself, so good2 is reached
  // only through a resync.
  std::string stream = file_item("good1", {c1}).pack() +
                       pack_map({{Value("path"), Value("nomtime")}}) +
                       pack_map({{Value("path"), Value("bogus")}, {Value("mtime"), Value(1)}, {Value("zzz"), Value(1)}}) +
                       packb(Value(5)) +
                       pack_map({{Value("path"), Value(7)}, {Value("mtime"), Value(1)}}) +  // path not text
                       std::string("\xc1\xc1\x81\xa4pa", 7) + file_item("good2", {c1}).pack();
  make_archive_from("a", stream);
  EXPECT_FALSE(run_check());
  for (const char* m : {"(missing required keys: mtime)", "(invalid keys: zzz)", "(not a dictionary)",
                        "Unpacker crashed while unpacking item metadata, trying to resync..."})
    EXPECT_TRUE(has(log, std::string(m))) << m << "\n" << log;
  EXPECT_TRUE(has(log, "Did not get expected metadata dict when unpacking item metadata ("));
  EXPECT_TRUE(repair());
  std::vector<std::string> paths;
  for (const auto& it : items_of("a")) paths.push_back(it.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"good1", "good2"}));
  EXPECT_TRUE(run_check());
}

TEST_F(CheckerTest, VerifyDataFindsAlteredObjectsAndDeletesThemOnRepair) {
  auto c1 = put_chunk("precious"), c2 = put_chunk("ok");
  make_archive("a", {file_item("f", {c1, c2})});
  std::string cdata = access->get(c1.id());
  // Alters the last stored byte. The object is still listed, so a plain check for missing chunks
  // would not notice; verify_data has to read it.
  cdata[cdata.size() - 1] ^= 0x20;
  replace(std::string(c1.id()), cdata);

  ArchiveCheckOptions o;
  o.verify_data = true;
  EXPECT_FALSE(run_check(o));
  EXPECT_TRUE(has(log, "Starting cryptographic data integrity verification..."));
  EXPECT_TRUE(has(log, "chunk " + bin_to_hex(c1.id()) + ", integrity error: ")) << log;
  EXPECT_TRUE(has(log, "Found defect chunks. With --repair, they would get deleted"));
  // The count covers every object in the repository, manifest and metadata included, and not just
  // file content. The run without repair has left the number unchanged.
  EXPECT_TRUE(has(log, "verified " + std::to_string(access->len()) + " chunks with 1 integrity errors."));
  o.repair = true;
  EXPECT_TRUE(run_check(o));
  EXPECT_TRUE(has(log, "chunk " + bin_to_hex(c1.id()) + " deleted."));
  // Shows the order of the two stages: verification deletes the bad object first, so the archive
  // check that follows finds it missing and replaces all 8 bytes of "precious" with zeros.
  EXPECT_TRUE(has(log, "a: f: New missing file chunk detected (Byte 0-8"));
  auto f = items_of("a")[0];
  EXPECT_EQ(content_of(f.chunks()[0]), std::string(8, '\0'));
  EXPECT_EQ(f.chunks()[1], c2);
}

TEST_F(CheckerTest, EmptyRepositoryAndUnknownKeyTypes) {
  remove(MANIFEST_ID());
  EXPECT_FALSE(run_check());
  EXPECT_TRUE(has(log, "Repository contains no apparent data at all, cannot continue check/repair."));
  // Objects whose envelope names no key type: identification gives up after 999.
  for (int i = 0; i < 1000; ++i) {
    std::string id(32, '\0');
    id[0] = static_cast<char>(i & 0xff);
    // Two bytes are needed to tell 1000 ids apart. For i = 999, which is 0x3e7, the id starts with
    // e7 04. One object more than the limit shows that the search stops at 999 and does not merely
    // run out.
    id[1] = static_cast<char>((i >> 8) + 1);
    access->put(id, std::string("\x01\x00\xff", 3) + "junk");
  }
  repo->commit();
  ArchiveChecker c;
  // Without a key nothing can be read, so this ends in an exception and not in a false result, and
  // the message itself is examined.
  try {
    c.check(*access);
    FAIL() << "no error";
  } catch (const IntegrityError& e) {
    EXPECT_TRUE(has(e.get_message(), "make_key: failed to create the key (tried 999 chunks)")) << e.get_message();
  }
}

TEST_F(CheckerTest, RunCheckOrdersTheChecksAndRefusesContradictions) {
  make_archive("a", {file_item("f", {put_chunk("x")})});
  int store_checks = 0;
  bool store_ok = true;
  // Stands in for the check of the store and counts its calls. It captures store_ok by reference,
  // so changing that variable later changes what the following runs see.
  auto store = [&](bool, int64_t) {
    ++store_checks;
    return store_ok;
  };
  struct Case {
    CheckRunOptions o;
    int want;
    const char* message;
  };
  CheckRunOptions repo_verify, repair_dur, dur_only, both, repo_older;
  repo_verify.repo_only = true;
  repo_verify.archives.verify_data = true;
  repair_dur.repo_only = true;
  repair_dur.archives.repair = true;
  repair_dur.max_duration = 5;
  dur_only.max_duration = 5;
  both.repo_only = both.archives_only = true;
  repo_older.repo_only = true;
  repo_older.archives.older = "1d";
  // Contradictory options give 2 before any check starts. Naming both restrictions at once
  // switches off both checks and gives 0. An age limit such as older is accepted along with
  // repo_only, unlike verify_data.
  Case cases[] = {
      {repo_verify, 2, "--repository-only contradicts --first, --last, -a / --match-archives and --verify-data"},
      {repair_dur, 2, "--repair does not allow --max-duration argument."},
      {dur_only, 2, "--repository-only is required for --max-duration support."},
      {both, 0, nullptr},
      {repo_older, 0, nullptr},
  };
  for (const auto& c : cases) {
    store_checks = 0;
    // Needs the namespace, because the fixture's own run_check() hides the free function of the
    // same name.
    EXPECT_EQ(zelk::run_check(*access, c.o, store), c.want);
    std::string l = take_log();
    if (c.message) {
      EXPECT_TRUE(has(l, c.message)) << l;
    }
    // The store check runs once if the options are accepted and ask for the repository alone, as
    // in the last case. The refused cases and the one with both flags must not call it.
    EXPECT_EQ(store_checks, c.o.repo_only && !c.o.archives_only && c.want == 0 ? 1 : 0);
    EXPECT_FALSE(has(l, "Starting archive consistency check"));
  }
  // A failed store check skips the archive check; then both run.
  store_ok = false;
  // Returns 1 when a check finds problems, as distinct from the 2 for refused options.
  EXPECT_EQ(zelk::run_check(*access, CheckRunOptions{}, store), 1);
  EXPECT_FALSE(has(take_log(), "Starting archive consistency check"));
  store_ok = true;
  EXPECT_EQ(zelk::run_check(*access, CheckRunOptions{}, store), 0);
  EXPECT_TRUE(has(take_log(), "Archive consistency check complete, no problems found."));
}

}  // namespace
}  // namespace zelk
