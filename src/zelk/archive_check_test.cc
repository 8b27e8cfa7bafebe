#include "zelk/archive_check.h"

#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "zelk/constants.h"
#include "zelk/helpers/msgpack.h"

namespace zelk {
namespace {

const std::vector<std::string>& allowed_keys() { return ITEM_KEYS(); }

std::vector<std::string> packed_keys(const std::vector<std::string>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(packb(Value(k)));
  return out;
}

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
  Item it{{"path", "dir/file" + std::to_string(n)}, {"mtime", int64_t{1700000000} * 1000000000 + n},
          {"mode", 0100644}, {"uid", 1000}};
  ChunkList cl;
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
  for (const auto& c : cases) EXPECT_EQ(valid_msgpacked_dict(c.data, keys), c.want) << testing::PrintToString(c.data);
  EXPECT_TRUE(valid_msgpacked_dict(std::string("\x81") + str8_path, {str8_path}));
}

// Feeds `stream` in pieces of random size the way the checker does: a decoding failure
// resyncs, and `resync_at` offsets force a resync there (a missing piece before them).
std::vector<std::string> robust_read(const std::string& stream, std::mt19937& rng,
                                     const std::vector<size_t>& resync_at = {}) {
  RobustUnpacker u(has_path, allowed_keys());
  std::vector<std::string> got;
  size_t pos = 0;
  auto drain = [&] {
    try {
      while (auto v = u.next()) got.push_back(v->kind() == Value::Kind::Map ? path_of(*v) : "<not a map>");
    } catch (const UnpackException&) {
      u.resync();
    }
  };
  while (pos < stream.size()) {
    size_t n = 1 + rng() % 700;
    for (size_t r : resync_at)
      if (r > pos && r < pos + n) n = r - pos;
    for (size_t r : resync_at)
      if (r == pos) u.resync();
    n = std::min(n, stream.size() - pos);
    try {
      u.feed(std::string_view(stream).substr(pos, n));
    } catch (const UnpackException&) {
      u.resync();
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
  u.resync();
  u.feed(garbage + b + c);
  auto v = u.next();
  ASSERT_TRUE(v);
  EXPECT_EQ(path_of(*v), "dir/file2");
  EXPECT_FALSE(u.resynchronising());
  EXPECT_EQ(path_of(*u.next()), "dir/file3");
  EXPECT_FALSE(u.next());
}

TEST(RobustUnpacker, ResyncKeepsAnItemCutByAPieceBoundary) {
  std::mt19937 rng(3);
  std::string b = packed_item(rng, 2), c = packed_item(rng, 3);
  RobustUnpacker u(has_path, allowed_keys());
  u.resync();
  u.feed("\x13\x37" + b.substr(0, 10));
  EXPECT_FALSE(u.next());
  EXPECT_TRUE(u.resynchronising());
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
  u.resync();
  u.feed(bad + b);
  EXPECT_EQ(path_of(*u.next()), "dir/file7");
  // Outside resync the decoder refuses such headers instead of waiting for them.
  RobustUnpacker v(has_path, allowed_keys());
  v.feed(std::string("\x81\xa4path\xdb\xff\xff\xff\xf0", 11));
  EXPECT_THROW(v.next(), UnpackException);
}

TEST(RobustUnpacker, ResyncBufferIsBounded) {
  UnpackOptions o = robust_unpack_options();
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
    size_t p1 = rng() % stream.size();
    size_t p2 = p1 + rng() % (stream.size() - p1);
    std::string garbage(rng() % 200, '\0');
    for (auto& c : garbage) c = static_cast<char>(rng());
    std::string damaged = stream.substr(0, p1) + garbage + stream.substr(p2);
    std::vector<std::string> want;
    for (int i = 0; i < nitems; ++i)
      if (spans[i].second <= p1 || spans[i].first >= p2) want.push_back("dir/file" + std::to_string(i));
    auto got = robust_read(damaged, rng, {p1});
    EXPECT_EQ(got, want) << "trial " << trial << " p1 " << p1 << " p2 " << p2;

    // Flipped bytes without any hint: whatever comes out, nothing crashes.
    std::string flipped = stream;
    int nflips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < nflips; ++f) flipped[rng() % flipped.size()] ^= static_cast<char>(1 + rng() % 255);
    (void)robust_read(flipped, rng, {rng() % flipped.size()});
  }
}

}  // namespace
}  // namespace zelk
