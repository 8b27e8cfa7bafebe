/*
 * Checks the index classes against simple models, pins their file layouts byte by byte, and feeds
 * damaged files and streams to the readers. Keys come from H, which gives near-identical keys, or
 * R, which gives random ones from a fixed seed, so failures repeat. Reader tests run the same
 * bytes through a source that tells its size and one that hides it, because the reader takes
 * different paths for them. The CacheSynchronizer tests build a MessagePack stream together with
 * the counts it should give, then compare the index after feeding it in various pieces. Each test
 * builds its own indexes, so none depends on another's order.
 */
#include "zelk/hashindex.h"
#include "zelk/helpers/msgpack_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <msgpack.hpp>
#include <random>

namespace zelk {
namespace {

std::string H(uint64_t n, size_t len = 32) {
  // Distinct keys that share long prefixes, to stress probing.
  std::string k(len, '\0');
  // Writes n big-endian into the last 8 bytes, so len must be at least 8. H(1) is 31 zero bytes
  // followed by 01.
  for (size_t i = 0; i < 8; ++i) k[len - 1 - i] = static_cast<char>(n >> (8 * i));
  return k;
}
// Advances g, so the keys a test gets depend on the order of its calls.
std::string R(std::mt19937_64& g, size_t len = 32) {
  std::string k(len, '\0');
  for (auto& c : k) c = static_cast<char>(g());
  return k;
}
std::string unhex(std::string_view h) {
  std::string s;
  // Takes two hex digits per byte and ignores an odd last digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return s;
}

// A source that hides its size, so the reader takes its streaming path.
class Unsized : public IndexSource {
 public:
  explicit Unsized(std::string_view d) : m_(d) {}
  // The cap forces short reads. 7777 is a multiple of neither 40 nor 48, the record sizes used
  // here, so reads end in the middle of records.
  size_t read(char* b, size_t n) override { return m_.read(b, std::min<size_t>(n, 7777)); }

 private:
  MemorySource m_;
};

struct TempDir {
  std::filesystem::path p;
  TempDir() {
    char t[] = "/tmp/zelk-hashindex-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    p = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(p); }
};

TEST(HashIndex, ModelCheckAgainstMapWithDeletesKeepsOrder) {
  // Random sets, overwrites and deletes against std::map, many growths and
  // compactions; iteration order must stay the insertion order of survivors.
  std::mt19937_64 g(7);
  ChunkIndex ix;
  std::map<std::string, ChunkIndexEntry> model;
  std::vector<std::string> order;
  for (int i = 0; i < 60000; ++i) {
    uint64_t n = g() % 20000;
    // Odd n gives a small key, even n one spread over 8 bytes. The multiplier is odd, so different
    // n stay different, and an even n gives an even product that never equals an odd key.
    std::string k = (n & 1) ? H(n) : H(n * 0x9E3779B97F4A7C15ull);
    if (g() % 3 == 0) {
      bool had = model.erase(k) > 0;
      EXPECT_EQ(ix.discard(k), had);
      if (had) order.erase(std::find(order.begin(), order.end(), k));
    } else {
      // The size is the step number, so a stale value left by an overwrite would show up in the
      // comparison.
      ChunkIndexEntry e{static_cast<uint32_t>(g() % 1000), static_cast<uint32_t>(i)};
      // An overwrite keeps the key's place, while a key deleted and set again goes to the end. The
      // test must come before model[k] creates the key.
      if (!model.count(k)) order.push_back(k);
      model[k] = e;
      ix.set(k, e);
    }
  }
  ASSERT_EQ(ix.size(), model.size());
  for (auto& [k, e] : model) ASSERT_EQ(ix.at(k), e);
  auto items = ix.items();
  ASSERT_EQ(items.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(items[i].first, order[i]);
  // 999999 is odd and above 19999, so the loop cannot have produced this key.
  EXPECT_FALSE(ix.contains(H(999999)));
  EXPECT_THROW(ix.at(H(999999)), KeyError);
  EXPECT_THROW(ix.erase(H(999999)), KeyError);
  EXPECT_EQ(ix.get(H(999999), ChunkIndexEntry{1, 2}), (ChunkIndexEntry{1, 2}));
  {
    // The batched form answers like the single one, present and absent keys mixed.
    std::vector<std::string> ask;
    for (uint64_t n = 0; n < 20000; ++n) ask.push_back((n & 1) ? H(n) : H(n * 0x9E3779B97F4A7C15ull));
    std::vector<std::string_view> views(ask.begin(), ask.end());
    std::vector<std::optional<ChunkIndexEntry>> got(views.size());
    ix.get_many(views.data(), views.size(), got.data());
    for (size_t i = 0; i < ask.size(); ++i) {
      auto m = model.find(ask[i]);
      ASSERT_EQ(got[i], m == model.end() ? std::nullopt : std::optional<ChunkIndexEntry>(m->second)) << i;
    }
    ChunkIndex empty;
    // got still holds the earlier answers, so the call has to write an empty result for each key,
    // even with nothing stored.
    empty.get_many(views.data(), 3, got.data());
    EXPECT_FALSE(got[0] || got[1] || got[2]);
  }
  auto k0 = order[0];
  EXPECT_EQ(ix.pop(k0), model[k0]);
  EXPECT_FALSE(ix.contains(k0));
  EXPECT_EQ(ix.pop(k0, ChunkIndexEntry{3, 4}), (ChunkIndexEntry{3, 4}));
  // A key of the wrong length is a caller's error and is told apart from a missing key.
  EXPECT_THROW(ix.at("short"), InternalError);
  ix.clear();
  EXPECT_EQ(ix.size(), 0u);
  EXPECT_FALSE(ix.contains(k0));
}

TEST(HashIndex, ChurnOnASmallTableKeepsEveryEntryFindable) {
  // A few live entries with constant turnover: the slot table stays tiny (probes
  // wrap around its end) while record positions run far beyond its size before
  // deleted records are reclaimed.
  NSIndex ix;
  std::vector<std::string> live;
  for (uint64_t n = 0; n < 20000; ++n) {
    ix.set(H(n), NSIndexEntry{static_cast<uint32_t>(n), 1, 2});
    live.push_back(H(n));
    // The tenth key pushes out the oldest, so nine stay live after each step.
    if (live.size() > 9) {
      ix.erase(live.front());
      live.erase(live.begin());
    }
    // Segments equal the insert number. After insert 20 the live keys are 12 to 20, so i = 0
    // expects 20 - 8 = 12.
    for (size_t i = 0; i < live.size(); ++i)
      ASSERT_EQ(ix.at(live[i]).segment, n - (live.size() - 1 - i)) << "after insert " << n;
    // A lookup of an absent key must also end, however many deleted records have built up.
    ASSERT_FALSE(ix.contains(H(n + 1)));
  }
  auto items = ix.items();
  ASSERT_EQ(items.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(items[i].first, live[i]);
}

TEST(HashIndex, NSIndexFlagsAndFilteredIteration) {
  NSIndex ix;
  for (uint32_t i = 0; i < 10; ++i) ix.set(H(i), {i, i * 10, i * 100});
  EXPECT_EQ(ix.flags(H(3)), 0u);  // new entries carry no flags
  // The second argument is the mask and the third the new bits; the call returns the flags after
  // the change.
  EXPECT_EQ(ix.flags(H(3), 0x3, 0x1), 0x1u);
  EXPECT_EQ(ix.flags(H(5), 0xF0, 0xFF), 0xF0u);  // only masked bits change
  EXPECT_EQ(ix.flags(H(5)), 0xF0u);
  ix.set(H(5), {50, 1, 2});  // reassignment keeps flags
  EXPECT_EQ(ix.flags(H(5)), 0xF0u);
  EXPECT_THROW(ix.flags(H(77)), KeyError);

  // Collects the segments of the entries whose flags under mask equal value, starting after marker
  // if one is given.
  auto collect = [&](std::optional<std::string_view> marker, uint32_t mask, uint32_t value) {
    std::vector<uint32_t> segs;
    auto c = ix.iteritems(marker, mask, value);
    while (auto kv = c.next()) segs.push_back(kv->second.segment);
    return segs;
  };
  EXPECT_EQ(collect(std::nullopt, 0, 0).size(), 10u);
  EXPECT_EQ(collect(std::nullopt, 0x1, 0x1), (std::vector<uint32_t>{3}));
  // Key 5 carries 0xF0, which leaves bit 0 clear, so only key 3 drops out.
  EXPECT_EQ(collect(std::nullopt, 0x1, 0x0).size(), 9u);
  std::string m = H(7);
  // Iteration resumes behind the marker and does not repeat it, so 7 is not in the result.
  EXPECT_EQ(collect(std::string_view(m), 0, 0), (std::vector<uint32_t>{8, 9}));
  std::string absent = H(1000);
  EXPECT_THROW(ix.iteritems(std::string_view(absent)), KeyError);
  auto [seg, off, size] = ix.at(H(2));  // fields by position
  EXPECT_EQ(seg + off + size, 2u + 20u + 200u);
  // A 32-byte header, ten records of 32 key bytes, 12 value bytes and 4 flag bytes, and an 8-byte
  // digest.
  EXPECT_EQ(ix.size_written(), 32u + 10u * 48u + 8u);
}

TEST(HashIndex, ChunkIndexCountingMergeAndStats) {
  const uint32_t MAX = ChunkIndex::MAX_VALUE;
  ChunkIndex a(2.5);
  a.add(H(1), 1, 100);
  a.add(H(1), 2, 999);  // an existing entry keeps its size
  EXPECT_EQ(a.at(H(1)), (ChunkIndexEntry{3, 100}));
  EXPECT_EQ(a.incref(H(1)), (std::pair<uint32_t, uint32_t>{4, 100}));
  EXPECT_EQ(a.decref(H(1)), (std::pair<uint32_t, uint32_t>{3, 100}));
  a.set(H(2), {1, 10});
  EXPECT_EQ(a.decref(H(2)).first, 0u);
  EXPECT_TRUE(a.contains(H(2)));  // stays until the caller deletes it
  EXPECT_THROW(a.incref(H(9)), KeyError);
  a.set(H(3), {MAX, 0});
  // A count at MAX is pinned: neither incref nor decref moves it.
  EXPECT_EQ(a.incref(H(3)).first, MAX);
  EXPECT_EQ(a.decref(H(3)).first, MAX);
  a.add(H(4), MAX - 1, 5);
  // MAX - 1 + 10 would pass the limit, so the count stops at MAX.
  a.add(H(4), 10, 5);
  EXPECT_EQ(a.at(H(4)).refcount, MAX);  // saturates
  EXPECT_THROW(a.set(H(5), {MAX + 1, 0}), InternalError);

  ChunkIndex b;
  b.set(H(1), {2, 100});
  b.set(H(6), {1, 60});
  // Counts of shared keys are added, 3 + 2 = 5 for H(1), and keys missing from a are taken over
  // with their size.
  a.merge(b);
  EXPECT_EQ(a.at(H(1)).refcount, 5u);
  EXPECT_EQ(a.at(H(6)), (ChunkIndexEntry{1, 60}));

  ChunkIndex s;
  s.set(H(1), {3, 100});
  s.set(H(2), {1, 20});
  s.set(H(3), {MAX, 0});
  auto sum = s.summarize();
  // Each size is weighted by its count: 3 * 100 + 1 * 20 + MAX * 0 = 320. The unique size counts
  // each chunk once.
  EXPECT_EQ(sum.size, 3u * 100 + 20 + uint64_t{0});
  EXPECT_EQ(sum.unique_size, 120u);
  EXPECT_EQ(sum.unique_chunks, 3u);
  EXPECT_EQ(sum.chunks, uint64_t{4} + MAX);
  ChunkIndex master;
  master.set(H(1), {3, 100});  // only referenced from s: unique
  master.set(H(2), {2, 20});   // shared
  master.set(H(3), {MAX, 0});
  // A chunk is unique when both indexes hold the same count. H(1) with 3 and 3 and H(3) with MAX
  // and MAX qualify, H(2) with 1 and 2 does not; H(3) adds no size.
  auto st = s.stats_against(master);
  EXPECT_EQ(st.unique_chunks, 2u);
  EXPECT_EQ(st.unique_size, 100u);
  // Every key of s must exist in master; a missing one is an error and not a count of zero.
  master.erase(H(2));
  EXPECT_THROW(s.stats_against(master), KeyError);
}

TEST(HashIndex, FileLayoutKnownAnswers) {
  NSIndex ns;
  ns.set(std::string(32, '\x01'), {1, 2, 3});
  ns.set(std::string(32, '\x02'), {0x01020304, 5, 6});
  ns.flags(std::string(32, '\x02'), 0xFFFFFFFF, 0x80000001);
  StringSink out;
  ns.write(out);
  // Header: 8 magic bytes, kind, key size, value size 16 (three 4-byte fields and the flags), a
  // flags byte, 4 zero bytes, then the record and live counts. Numbers are little-endian, so
  // 0x01020304 is stored as 04 03 02 01.
  std::string expect = std::string("ZELKHIX2") + '\x01' + '\x20' + '\x10' + '\x00' + std::string(4, '\0') +
                       unhex("0200000000000000") + unhex("0200000000000000") + std::string(32, '\x01') +
                       unhex("01000000" "02000000" "03000000" "00000000") + std::string(32, '\x02') +
                       unhex("04030201" "05000000" "06000000" "01000080");
  // The trailer is XXH64 (seed 0) of everything before it, big-endian.
  ASSERT_EQ(out.data.size(), expect.size() + 8);
  EXPECT_EQ(out.data.substr(0, expect.size()), expect);
  // The literal pins the digest itself; the comparison below, computed with the library, pins its
  // byte order.
  EXPECT_EQ(hashindex_detail::key_hex(out.data.substr(expect.size())), "99ea9bc23bfeb364");
  uint64_t h = XXH64(expect.data(), expect.size(), 0);
  std::string be;
  for (int i = 7; i >= 0; --i) be.push_back(static_cast<char>(h >> (8 * i)));
  EXPECT_EQ(out.data.substr(expect.size()), be);

  NSIndex1 legacy;
  legacy.set(std::string(32, '\x03'), {7, 8});
  StringSink o1;
  legacy.write(o1);
  // The older layout has a 4-byte count, 8-byte values and no digest: comparing the whole output
  // shows that nothing follows the entries.
  EXPECT_EQ(o1.data, std::string("ZELKHIX1") + unhex("01000000" "2008" "0000") + std::string(32, '\x03') +
                         unhex("07000000" "08000000"));

  ChunkIndex ci;
  ci.set(std::string(32, '\x04'), {9, 10});
  StringSink oc;
  ci.write(oc);
  // Only the 32-byte header is compared. It differs from the NSIndex one in its kind byte and in
  // the value size 8, as these entries have no flags.
  EXPECT_EQ(oc.data.substr(0, 32), std::string("ZELKHIX2") + '\x02' + '\x20' + '\x08' + '\x00' +
                                       std::string(4, '\0') + unhex("0100000000000000") +
                                       unhex("0100000000000000"));
}

TEST(HashIndex, RoundTripsThroughFilesAndVariants) {
  TempDir td;
  std::mt19937_64 g(1);
  NSIndex ns;
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 5000; ++i) {
    keys.push_back(R(g));
    ns.set(keys.back(), {i, i + 1, i + 2});
    ns.flags(keys.back(), 0xFFFFFFFF, i);
  }
  // Deletes 1667 of the 5000 entries, so the reader has to cope with records that are no longer
  // live.
  for (size_t i = 0; i < keys.size(); i += 3) ns.erase(keys[i]);  // leaves deleted records
  std::string p2 = (td.p / "index.2").string();
  ns.write(p2);
  EXPECT_EQ(std::filesystem::file_size(p2), ns.size_written());
  EXPECT_EQ(hashindex_variant(p2), 2);
  NSIndex back = NSIndex::read(p2);
  auto a = ns.items(), b = back.items();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], b[i]);
    // Flags are not part of what items() returns, so they need their own comparison.
    ASSERT_EQ(back.flags(a[i].first), ns.flags(a[i].first));
  }

  NSIndex1 l;
  for (uint32_t i = 0; i < 100; ++i) l.set(keys[i], {i, i});
  std::string p1 = (td.p / "index.1").string();
  l.write(p1);
  EXPECT_EQ(hashindex_variant(p1), 1);
  EXPECT_EQ(NSIndex1::read(p1).items(), l.items());
  EXPECT_THROW(NSIndex::read(p1), HashIndexFormatError);

  std::string junk = (td.p / "junk").string();
  // Five bytes are fewer than the 8-byte magic, so the variant check must handle a file that ends
  // early.
  FILE* f = fopen(junk.c_str(), "w");
  fputs("hello", f);
  fclose(f);
  EXPECT_THROW(hashindex_variant(junk), HashIndexFormatError);
  // A file that cannot be opened is a system error, not a format error.
  EXPECT_THROW(hashindex_variant((td.p / "missing").string()), OSError);

  FuseVersionsIndex fv;
  // This index uses 16-byte keys and a 16-byte hash in its value, so other widths than 32 are
  // covered.
  fv.set(std::string(16, 'k'), {3, std::string(16, 'h')});
  StringSink fo;
  fv.write(fo);
  MemorySource fs(fo.data);
  EXPECT_EQ(FuseVersionsIndex::read(fs).at(std::string(16, 'k')), (FuseVersionsEntry{3, std::string(16, 'h')}));
}

TEST(HashIndex, CompactShrinksWrittenFormAndNeedsPermission) {
  ChunkIndex ci;
  for (uint32_t i = 0; i < 100; ++i) ci.set(H(i), {1, i});
  for (uint32_t i = 0; i < 10; ++i) ci.erase(H(i));
  uint64_t before = ci.written_size();
  // Each of the ten deleted records takes 32 key bytes and 8 value bytes, so 400 bytes go. A
  // second call finds nothing left to remove.
  EXPECT_EQ(ci.compact(), 10u * 40u);
  EXPECT_EQ(ci.written_size(), before - 400);
  EXPECT_EQ(ci.compact(), 0u);
  StringSink out;
  ci.write(out);
  MemorySource s1(out.data);
  // A compacted file is refused unless the caller passes true as the second argument.
  EXPECT_THROW(ChunkIndex::read(s1), HashIndexFormatError);
  // A new source is needed, as the refused read may have consumed part of the first one.
  MemorySource s2(out.data);
  ChunkIndex back = ChunkIndex::read(s2, true);
  EXPECT_EQ(back.items(), ci.items());
}

TEST(HashIndex, MalformedFilesAreFormatErrors) {
  ChunkIndex ci;
  for (uint32_t i = 0; i < 50; ++i) ci.set(H(i), {1, i});
  StringSink out;
  ci.write(out);
  // 32 header bytes, 50 records of 40 bytes and an 8-byte digest: 2040 bytes. The offsets in the
  // cases below rely on this layout.
  const std::string good = out.data;
  // Overwrites bytes in place, so the length stays the same and only the content is wrong.
  auto patched = [&](size_t off, std::string bytes) {
    std::string s = good;
    s.replace(off, bytes.size(), bytes);
    return s;
  };
  auto with_count = [&](uint64_t nrec, uint64_t nlive) {
    std::string s = good;
    // Stores both counts little-endian at offsets 16 and 24, where the header keeps records and
    // live entries.
    for (int i = 0; i < 8; ++i) s[16 + i] = static_cast<char>(nrec >> (8 * i)), s[24 + i] = static_cast<char>(nlive >> (8 * i));
    return s;
  };
  ChunkIndex dup;
  dup.set(H(1), {1, 1});
  dup.set(H(2), {1, 1});
  StringSink dout;
  dup.write(dout);
  std::string dupfile = dout.data;
  // The second record starts at 32 + 40, so its key becomes a copy of the first.
  dupfile.replace(32 + 40, 32, H(1));
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"magic only", good.substr(0, 8)},
      {"wrong magic", patched(0, "ZELKHIX9")},
      {"short header", good.substr(0, 20)},
      {"wrong kind", patched(8, "\x01")},
      {"wrong value size", patched(10, "\x09")},
      {"unknown flags", patched(11, "\x02")},
      {"truncated entries", good.substr(0, good.size() - 50)},
      {"missing digest", good.substr(0, good.size() - 8)},
      {"trailing byte", good + "x"},
      {"impossible count", with_count(uint64_t{1} << 40, 1)},
      {"live above records", with_count(50, 51)},
      {"count too small", with_count(49, 49)},
      {"count too large", with_count(51, 51)},
      {"flipped entry bit", patched(40, "\x7f")},
      {"flipped digest", patched(good.size() - 1, std::string(1, static_cast<char>(good.back() ^ 1)))},
      {"duplicate key", dupfile},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource sized(c.data);
    // Each case must fail on both sources. With a hidden size, a count such as 2^40 cannot be
    // checked against the length beforehand.
    EXPECT_THROW(ChunkIndex::read(sized), HashIndexFormatError);
    Unsized unsized(c.data);
    EXPECT_THROW(ChunkIndex::read(unsized), HashIndexFormatError);
  }
  // Shows that the failures above come from the damage and not from the hidden size.
  Unsized ok(good);
  EXPECT_EQ(ChunkIndex::read(ok).size(), 50u);
}

// Files of several hundred thousand entries: the reader hashes and places them in
// several rounds, and the slot table is large enough to be sorted in two levels.
template <class Ix, class F>
Ix many_random_keys(uint64_t seed, std::vector<std::string>& keys, F entry) {
  std::mt19937_64 g(seed);
  Ix ix;
  for (uint32_t i = 0; i < 600000; ++i) {
    // keys[i] ends up as the key of record i in the file, as long as nothing is erased. Tests use
    // this to find a record by number.
    keys.push_back(R(g));
    ix.set(keys.back(), entry(i));
  }
  return ix;
}
// Runs f on a sized and on an unsized source of data.
template <class F>
void with_both_sources(const std::string& data, F f) {
  // Each run of f gets a fresh source, since reading consumes it. The casts give f the same base
  // type both times.
  MemorySource sized(data);
  f(static_cast<IndexSource&>(sized));
  Unsized unsized(data);
  f(static_cast<IndexSource&>(unsized));
}

TEST(HashIndex, LargeFilesReadBackInOrderWithEveryKeyFindable) {
  std::vector<std::string> keys;
  NSIndex ns = many_random_keys<NSIndex>(11, keys, [](uint32_t i) { return NSIndexEntry{i, i + 1, i + 2}; });
  // Deletes every tenth key, 60000 in all, which is why the lookups below expect i % 10 != 0.
  for (size_t i = 0; i < keys.size(); i += 10) ns.erase(keys[i]);  // deleted records in the file
  StringSink out;
  ns.write(out);
  with_both_sources(out.data, [&](IndexSource& src) {
    NSIndex back = NSIndex::read(src);
    ASSERT_EQ(back.items(), ns.items());
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(back.contains(keys[i]), i % 10 != 0) << i;
    EXPECT_FALSE(back.contains(H(1)));
  });
}

TEST(HashIndex, DuplicateKeyReportedIsTheFirstRepeatInFileOrder) {
  std::vector<std::string> keys;
  ChunkIndex ci = many_random_keys<ChunkIndex>(12, keys, [](uint32_t i) { return ChunkIndexEntry{1, i}; });
  StringSink out;
  ci.write(out);
  std::string data = out.data;
  // Replaces the key of record pos and leaves its value. Records start at byte 32 and take 40
  // bytes each.
  auto put_key = [&](size_t pos, const std::string& k) { data.replace(32 + pos * 40, 32, k); };
  // Repeats placed later in the file, in other rounds and buckets, must not win.
  for (size_t i = 0; i < 5; ++i) put_key(500000 + i * 1000, keys[i * 1000 + 5]);
  put_key(400001, keys[300000]);  // the first repeat ...
  put_key(450000, keys[300000]);  // ... of a key that comes three times
  put_key(420000, keys[400001]);  // a key whose first place was overwritten is no repeat
  XXH64_canonical_t c;
  // The digest is computed again over all but the last 8 bytes and stored big-endian, so the
  // duplicates are the only thing wrong with the file.
  XXH64_canonicalFromHash(&c, XXH64(data.data(), data.size() - 8, 0));
  data.replace(data.size() - 8, 8, reinterpret_cast<const char*>(c.digest), 8);
  // The message has to name the key, which shows which repeat the reader settled on.
  const std::string want = "duplicate key " + hashindex_detail::key_hex(keys[300000]);
  with_both_sources(data, [&](IndexSource& src) {
    try {
      ChunkIndex::read(src);
      ADD_FAILURE() << "read a file with duplicate keys";
    } catch (const HashIndexFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
  });
}

// ---- CacheSynchronizer ---------------------------------------------------------

struct Stream {
  std::string data;
  std::map<std::string, std::pair<uint32_t, uint32_t>> expect;  // id -> (refs, size)
};

Stream make_stream(int nitems, uint32_t seed) {
  std::mt19937_64 g(seed);
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  Stream s;
  std::vector<std::string> pool;
  // A small pool makes ids recur, so counts above 1 are tested.
  for (int i = 0; i < 40; ++i) pool.push_back(R(g));
  for (int it = 0; it < nitems; ++it) {
    // Every fourth item has no chunk list. The map size must match the pairs packed below: four,
    // or five with chunks.
    bool has_chunks = it % 4 != 3;
    pk.pack_map(has_chunks ? 5 : 4);
    pk.pack(std::string("path"));
    // Lengths from 0 to 299 use the str forms with a 1-, 2- and 3-byte header.
    pk.pack(std::string(static_cast<size_t>(g() % 300), 'p'));  // sometimes str16
    pk.pack(std::string("xattrs"));
    pk.pack_map(1);
    pk.pack_bin(7);
    pk.pack_bin_body("user.ch", 7);
    pk.pack_array(2);  // a nested "chunks"-like shape that must not count
    pk.pack(std::string("chunks"));
    pk.pack(-5);
    pk.pack(std::string("mtime"));
    // 12 is not one of the fixed extension sizes, so this takes the form with a length byte.
    pk.pack_ext(12, -1);
    pk.pack_ext_body("abcdefghijkl", 12);
    pk.pack(std::string("size"));
    // Above 32 bits, which is allowed here: the limit applies to sizes in the chunk list only.
    pk.pack(uint64_t{1} << 40);
    if (has_chunks) {
      pk.pack(std::string("chunks"));
      // Zero is possible, so empty chunk lists occur as well.
      int n = static_cast<int>(g() % 6);
      pk.pack_array(static_cast<uint32_t>(n));
      for (int c = 0; c < n; ++c) {
        const std::string& id = pool[g() % pool.size()];
        // Mixes full 32-bit values with values below 300, so the size appears in encodings of
        // different lengths.
        uint32_t size = static_cast<uint32_t>(g() % 4 == 0 ? g() : g() % 300);
        bool legacy = g() % 5 == 0;  // three-element entries of older writers
        pk.pack_array(legacy ? 3 : 2);
        pk.pack_bin(32);
        pk.pack_bin_body(id.data(), 32);
        pk.pack(size);
        if (legacy) pk.pack(size / 2);
        auto& e = s.expect[id];
        // Repeated ids come with different sizes; the index keeps the first one, so the model does
        // too.
        if (e.first == 0) e.second = size;
        e.first += 1;
      }
    }
  }
  s.data.assign(buf.data(), buf.size());
  return s;
}

void check_index(const ChunkIndex& ix, const Stream& s) {
  // Equal sizes first: together with the lookups below this rules out extra ids. A failed ASSERT
  // leaves only this helper, not the calling test.
  ASSERT_EQ(ix.size(), s.expect.size());
  for (auto& [id, e] : s.expect) ASSERT_EQ(ix.at(id), (ChunkIndexEntry{e.first, e.second}));
}

TEST(CacheSynchronizer, CountsReferencesAcrossEverySplit) {
  Stream s = make_stream(6, 1);
  {
    ChunkIndex ix;
    CacheSynchronizer cs(ix);
    cs.feed(s.data);
    check_index(ix, s);
    EXPECT_EQ(cs.num_items(), 6u);
  }
  // Both ends are included, so an empty first and an empty second piece are tried too.
  for (size_t cut = 0; cut <= s.data.size(); ++cut) {
    ChunkIndex ix;
    CacheSynchronizer cs(ix);
    cs.feed(std::string_view(s.data).substr(0, cut));
    cs.feed(std::string_view(s.data).substr(cut));
    check_index(ix, s);
  }
  // Byte by byte, and random pieces over a larger stream.
  {
    ChunkIndex ix;
    CacheSynchronizer cs(ix);
    // Single bytes never give the fast path the 40 bytes it needs, so this runs the general path
    // alone.
    for (char c : s.data) cs.feed(std::string_view(&c, 1));
    check_index(ix, s);
  }
  Stream big = make_stream(3000, 2);
  std::mt19937_64 g(3);
  ChunkIndex ix;
  CacheSynchronizer cs(ix);
  for (size_t off = 0; off < big.data.size();) {
    // A length of 0 is possible and feeds an empty piece, which must change nothing.
    size_t n = std::min<size_t>(big.data.size() - off, g() % 200);
    cs.feed(std::string_view(big.data).substr(off, n));
    off += n;
  }
  check_index(ix, big);
}

TEST(CacheSynchronizer, RejectsMalformedStreams) {
  std::string id32 = "\xc4\x20" + std::string(32, 'i');
  // The literal is split because \xa6 followed directly by the c would be read as one longer hex
  // escape.
  const char* k = "\xa6" "chunks";
  // Strings with zero bytes need an explicit length, as in the 64-bit size case. The 2000 nested
  // lists exceed the scanner's limit of 512.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"top level not a map", "\x92\x01\x02"},
      {"invalid byte", std::string("\x81\xa1x\xc1")},
      {"chunks not a list", std::string("\x81") + k + "\x05"},
      {"entry not a list", std::string("\x81") + k + "\x91\x05"},
      {"entry too short", std::string("\x81") + k + "\x91\x91" + id32},
      {"id of wrong length", std::string("\x81") + k + "\x91\x92\xc4\x03" "abc\x01"},
      {"negative size", std::string("\x81") + k + "\x91\x92" + id32 + "\xff"},
      {"size above 32 bits", std::string("\x81") + k + "\x91\x92" + id32 + std::string("\xcf\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
      {"nesting too deep", std::string("\x81\xa1x") + std::string(2000, '\x91')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkIndex ix;
    CacheSynchronizer cs(ix);
    EXPECT_THROW(cs.feed(c.data), HashIndexFormatError);
    // 0x80 alone is a valid empty map, so only the remembered failure can make this throw.
    EXPECT_THROW(cs.feed("\x80"), HashIndexFormatError);  // stays failed
  }
  // Random garbage: an error or nothing, never a crash.
  std::mt19937_64 g(9);
  Stream s = make_stream(20, 4);
  for (int round = 0; round < 2000; ++round) {
    std::string d = s.data;
    // Changing up to three bytes of a valid stream keeps most of its structure, so the damage is
    // met deep inside items and not just at the first byte.
    for (int m = 0; m < 3; ++m) d[g() % d.size()] = static_cast<char>(g());
    ChunkIndex ix;
    CacheSynchronizer cs(ix);
    // Only format errors are caught; another exception type would escape and fail the test.
    try {
      size_t cut = g() % d.size();
      cs.feed(std::string_view(d).substr(0, cut));
      cs.feed(std::string_view(d).substr(cut));
    } catch (const HashIndexFormatError&) {
    }
  }
}

}  // namespace
}  // namespace zelk
