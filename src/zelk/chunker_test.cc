#include "zelk/chunker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

// Deterministic pseudo-random bytes (xorshift64*), the same on every platform.
std::string random_bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    out[i] = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

ChunkerParams buz(int min, int max, int mask, int window) {
  return ChunkerParams("buzhash," + std::to_string(min) + "," + std::to_string(max) + "," +
                       std::to_string(mask) + "," + std::to_string(window));
}

std::vector<Chunk> all(ChunkCursor cur) {
  std::vector<Chunk> out;
  while (auto c = cur.next()) out.push_back(std::move(*c));
  return out;
}

std::vector<int64_t> ends(const std::vector<Chunk>& pieces) {
  std::vector<int64_t> out;
  int64_t pos = 0;
  for (const auto& c : pieces) out.push_back(pos += c.meta.size);
  return out;
}

std::string joined(const std::vector<Chunk>& pieces) {
  std::string out;
  for (const auto& c : pieces) out += c.meta.allocation == CH_DATA ? c.data : std::string(c.meta.size, '\0');
  return out;
}

// A stream that hands out reads of pseudo-random sizes between 1 and `most` bytes.
ReadFn jittery_reader(const std::string& data, size_t most, uint64_t seed) {
  auto pos = std::make_shared<size_t>(0);
  auto rng = std::make_shared<uint64_t>(seed | 1);
  return [&data, most, pos, rng](char* buf, size_t n) -> size_t {
    *rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
    size_t want = std::min(n, 1 + static_cast<size_t>((*rng >> 33) % most));
    size_t take = std::min(want, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

class TempDir {
 public:
  TempDir() {
    auto tmpl = (std::filesystem::temp_directory_path() / "zelk-chunker-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(Chunker, BuzhashTableAndHashKnownAnswers) {
  // The table derivation and the hash are a stored-format contract (deduplication).
  auto t0 = buzhash_table(0);
  auto t1 = buzhash_table(-1);
  EXPECT_NE(t0, t1);
  std::vector<uint32_t> head0(t0.begin(), t0.begin() + 4), head1(t1.begin(), t1.begin() + 4);
  EXPECT_EQ(head0, (std::vector<uint32_t>{4177861865u, 3104401039u, 3291075814u, 2562415189u}));
  EXPECT_EQ(head1, (std::vector<uint32_t>{3401758070u, 2530692235u, 2036202720u, 417760820u}));
  EXPECT_EQ(buzhash("abcdefghijklmnopqrstuvwxyz", 0), 443017673u);
  EXPECT_EQ(buzhash("abcdefghijklmnopqrstuvwxyz", 1), 452043724u);
  // rotl(T[b], n-1-j) summed by XOR.
  auto rotl = [](uint32_t v, unsigned r) { r &= 31; return r ? (v << r) | (v >> (32 - r)) : v; };
  EXPECT_EQ(buzhash("ab", 7), rotl(buzhash_table(7)['a'], 1) ^ buzhash_table(7)['b']);
}

TEST(Chunker, BuzhashCutPointsKnownAnswers) {
  const std::string data = random_bytes(3 << 20, 42);
  struct Case {
    int32_t seed;
    ChunkerParams params;
    std::vector<int64_t> expected;
  } cases[] = {
      {0, buz(10, 16, 12, 4095), {7113, 8279, 9438, 10558, 18734, 19918, 22778, 24808, 32733, 36065, 41096, 58198}},
      {123456789, buz(10, 16, 12, 4095), {5142, 7797, 9482, 16808, 22869, 32536, 34890, 37138, 45182, 48221, 58434, 63651}},
      {0, buz(12, 18, 14, 63), {44153, 55240, 66640, 72862, 102612, 123366, 143616, 163567, 196891, 233298, 251009, 267702}},
      {-5, buz(12, 18, 14, 63), {11547, 35545, 41764, 48553, 93711, 110010, 117732, 150269, 163156, 184108, 209601, 259459}},
  };
  for (const auto& c : cases) {
    auto pieces = all(get_chunker(c.params, c.seed).chunkify(memory_reader(data)));
    auto e = ends(pieces);
    std::vector<int64_t> first(e.begin(), e.begin() + std::min<size_t>(e.size(), 12));
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(joined(pieces), data);
  }
}

// The cut rule computed straight from its definition, for a small window.
std::vector<int64_t> reference_cuts(const std::string& d, int32_t seed, int min_exp, int max_exp, int bits,
                                    size_t w) {
  std::vector<int64_t> out;
  size_t s = 0, min = size_t{1} << min_exp, max = size_t{1} << max_exp;
  uint32_t mask = (uint32_t{1} << bits) - 1;
  while (s < d.size()) {
    size_t cut = std::min(s + max, d.size());
    for (size_t p = s + min; p <= std::min(s + max, d.size()); ++p) {
      size_t from = p > w ? p - w : 0;
      if ((buzhash(std::string_view(d).substr(from, p - from), seed) & mask) == 0) {
        cut = p;
        break;
      }
    }
    out.push_back(static_cast<int64_t>(cut));
    s = cut;
  }
  return out;
}

TEST(Chunker, BuzhashMatchesTheRuleAsDefined) {
  const std::string data = random_bytes(60000, 11);
  // Windows below, at and above the minimum size.
  for (size_t w : {7, 31, 64, 100}) {
    auto got = ends(all(get_chunker(buz(6, 12, 9, static_cast<int>(w)), 77).chunkify(jittery_reader(data, 5000, w))));
    EXPECT_EQ(got, reference_cuts(data, 77, 6, 12, 9, w)) << w;
  }
}

TEST(Chunker, BuzhashBoundsAndSeed) {
  const std::string data = random_bytes(5 << 20, 7);
  for (auto p : {buz(10, 14, 12, 4095), buz(6, 8, 7, 4095), buz(12, 12, 12, 48), buz(13, 18, 18, 31)}) {
    auto pieces = all(get_chunker(p, 99).chunkify(memory_reader(data)));
    ASSERT_FALSE(pieces.empty());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].meta.allocation, CH_DATA);
      EXPECT_LE(pieces[i].meta.size, int64_t{1} << p.max_exp);
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i].meta.size, int64_t{1} << p.min_exp);
      }
    }
    EXPECT_EQ(joined(pieces), data);
  }
  // A constant input has a constant hash once a whole window is in: the pieces that
  // start past the first window are all the minimum or all the maximum.
  std::string zeros(1 << 20, '\0');
  auto zp = all(get_chunker(buz(10, 14, 12, 4095), 0).chunkify(memory_reader(zeros)));
  std::set<int64_t> sizes;
  int64_t at = 0;
  for (size_t i = 0; i + 1 < zp.size(); at += zp[i++].meta.size)
    if (at >= 4095) sizes.insert(zp[i].meta.size);
  EXPECT_EQ(sizes.size(), 1u);
  // Another seed gives other cut points.
  auto a = ends(all(get_chunker(buz(10, 16, 12, 4095), 1).chunkify(memory_reader(data))));
  auto b = ends(all(get_chunker(buz(10, 16, 12, 4095), 2).chunkify(memory_reader(data))));
  EXPECT_NE(a, b);
  // Empty input: no pieces; short input: one short piece.
  EXPECT_TRUE(all(get_chunker(buz(10, 16, 12, 4095), 0).chunkify(memory_reader(""))).empty());
  auto one = all(get_chunker(buz(10, 16, 12, 4095), 0).chunkify(memory_reader("abc")));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].data, "abc");
}

TEST(Chunker, SameCutsWhateverTheReadSizesAndAfterAnInsertion) {
  const std::string data = random_bytes(2 << 20, 3);
  for (auto p : {buz(10, 16, 12, 4095), buz(8, 12, 10, 4095), ChunkerParams("fixed,1000,77")}) {
    auto ch = get_chunker(p, 5);
    auto ref = ends(all(ch.chunkify(memory_reader(data))));
    for (size_t most : {1, 7, 4096, 100000})
      EXPECT_EQ(ends(all(ch.chunkify(jittery_reader(data, most, most)))), ref) << most;
  }
  // Content-defined: a byte inserted early moves only the cuts close to it.
  auto ch = get_chunker(buz(10, 16, 12, 4095), 5);
  auto ref = ends(all(ch.chunkify(memory_reader(data))));
  std::string edited = data.substr(0, 1000) + "X" + data.substr(1000);
  auto moved = ends(all(ch.chunkify(memory_reader(edited))));
  std::set<int64_t> later;
  for (auto e : moved) later.insert(e - 1);
  size_t common = 0;
  for (auto e : ref) common += later.count(e);
  EXPECT_GT(common, ref.size() - 3);
}

// Cursors reuse their thread's buffers: nothing of an earlier input may show through,
// whether cursors run one after another, side by side, or end on another thread.
TEST(Chunker, ReusedBuffersHoldNothingOfEarlierInputs) {
  const std::string big = random_bytes(3 << 20, 11), small = random_bytes(5000, 12);
  for (auto p : {buz(10, 16, 12, 4095), ChunkerParams("fixed,4096")}) {
    auto ch = get_chunker(p, 5);
    auto ref = ends(all(ch.chunkify(memory_reader(small))));
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(joined(all(ch.chunkify(memory_reader(big)))), big);
      auto pieces = all(ch.chunkify(memory_reader(small)));
      EXPECT_EQ(joined(pieces), small);
      EXPECT_EQ(ends(pieces), ref);
    }
    // Two at once: the second cannot have the first's buffer.
    auto a = ch.chunkify(memory_reader(big));
    auto b = ch.chunkify(memory_reader(small));
    EXPECT_EQ(joined(all(std::move(b))), small);
    EXPECT_EQ(joined(all(std::move(a))), big);
    // Made here, drained and dropped on another thread, then a fresh one here.
    auto c = ch.chunkify(memory_reader(big));
    std::string got;
    std::thread([&] { got = joined(all(std::move(c))); }).join();
    EXPECT_EQ(got, big);
    EXPECT_EQ(joined(all(ch.chunkify(memory_reader(small)))), small);
  }
}

// Views of the read blocks: the same pieces as copies, also where a piece spans blocks,
// from a stream and from a descriptor (read ahead on a thread of the cursor's); a view
// keeps its bytes when the cursor is gone and later cursors reuse the blocks.
TEST(Chunker, ViewsGiveTheBytesOfCopies) {
  const std::string data = random_bytes((13 << 20) + 777, 21);
  TempDir dir;
  const std::string path = dir.path + "/big";
  {
    std::ofstream(path, std::ios::binary) << data;
  }
  for (auto p : {buz(19, 23, 21, 4095), buz(10, 16, 12, 4095), buz(6, 23, 22, 4095)}) {
    auto ch = get_chunker(p, 8);
    auto copies = all(ch.chunkify(memory_reader(data)));
    auto views = all(ch.chunkify(memory_reader(data), -1, true));
    int fd = os::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    auto from_fd = all(ch.chunkify(nullptr, fd, true));
    // Dropped part-way: the read under way ends before the cursor goes (the descriptor is ours).
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    {
      auto cur = ch.chunkify(nullptr, fd, true);
      ASSERT_TRUE(cur.next().has_value());
    }
    ::close(fd);
    size_t spanning = 0;
    for (auto* pieces : {&views, &from_fd}) {
      EXPECT_EQ(ends(*pieces), ends(copies));
      for (const Chunk& c : *pieces) {
        EXPECT_TRUE(c.data.empty());
        spanning += c.views.size() > 1;
      }
    }
    EXPECT_GT(spanning, 0u);
    // Other cursors take the blocks that nothing views any more; these stay as they were.
    EXPECT_EQ(joined(all(ch.chunkify(memory_reader(random_bytes(9 << 20, 22))))).size(), size_t(9 << 20));
    std::string back;
    for (auto* pieces : {&views, &from_fd}) {
      back.clear();
      for (Chunk& c : *pieces) {
        if (c.views.size() == 1) EXPECT_EQ(c.bytes().size(), size_t(c.meta.size));
        else EXPECT_THROW(c.bytes(), InternalError);
        c.join();
        back += c.bytes();
      }
      EXPECT_EQ(back, data);
    }
  }
}

// A regular file read ahead finds its cut candidates on the reading threads: the pieces must
// be those of the same bytes chunked in memory, whatever the number of threads, the window
// (one too large to be mapped included), candidates dense, everywhere or nowhere, a size
// at or just past a block boundary, and a descriptor that does not start at offset 0.
TEST(Chunker, ReadAheadFindsTheSameCutsAsTheSerialScan) {
  const char* saved = std::getenv("ZELK_WORKERS");
  const std::string keep = saved ? saved : "";
  TempDir dir;
  const size_t block = size_t{4} << 20;
  struct Case {
    ChunkerParams params;
    std::string data;
    off_t skip;  // bytes before the stream on the descriptor
  };
  std::string text;
  while (text.size() < (9 << 20)) text += "every piece of the file, cut where its content says. ";
  const std::vector<Case> cases = {
      {buz(19, 23, 21, 4095), random_bytes(3 * block + 12345, 31), 0},
      {buz(10, 16, 12, 4095), random_bytes(2 * block, 32), 0},
      {buz(12, 18, 14, 31), random_bytes(2 * block + 1, 33), 0},
      {buz(6, 14, 6, 64), random_bytes(block + 200000, 34), 0},  // a candidate every 64 bytes
      {buz(19, 23, 21, (1 << 20) + 1), random_bytes(3 * block, 36), 0},  // rolled on the walk's thread
      {buz(10, 22, 12, 4095), std::string(3 * block + 5, '\0'), 0},  // constant: all or nothing
      {buz(16, 20, 18, 4095), text, 0},
      {buz(16, 20, 17, 4095), random_bytes(3 * block + 999, 37), 777777},
  };
  for (const char* workers : {"2", "4", "8"}) {
    ::setenv("ZELK_WORKERS", workers, 1);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string path = dir.path + "/f" + std::to_string(i);
      {
        std::ofstream out(path, std::ios::binary);
        out << std::string(static_cast<size_t>(c.skip), 'x') << c.data;
      }
      auto ch = get_chunker(c.params, 8);
      const auto want = ends(all(ch.chunkify(memory_reader(c.data))));
      int fd = os::open(path, O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, c.skip, SEEK_SET), c.skip);
      auto got = all(ch.chunkify(nullptr, fd, true));
      ::close(fd);
      EXPECT_EQ(ends(got), want) << "case " << i << " with " << workers << " workers";
      std::string back;
      for (Chunk& piece : got) back += piece.take_string();
      EXPECT_TRUE(back == c.data) << "case " << i << " with " << workers << " workers";
    }
  }
  if (saved) ::setenv("ZELK_WORKERS", keep.c_str(), 1);
  else ::unsetenv("ZELK_WORKERS");
}

TEST(Chunker, FixedWithHeader) {
  std::string data = random_bytes(10000, 1);
  auto pieces = all(get_chunker(ChunkerParams("fixed,4096,100")).chunkify(memory_reader(data)));
  EXPECT_EQ(ends(pieces), (std::vector<int64_t>{100, 4196, 8292, 10000}));
  EXPECT_EQ(joined(pieces), data);
  // Large blocks are read straight into the piece; the result is the same.
  std::string big = random_bytes(5 << 20, 2);
  auto bp = all(get_chunker(ChunkerParams("fixed,2097152")).chunkify(jittery_reader(big, 300000, 1)));
  EXPECT_EQ(ends(bp), (std::vector<int64_t>{2097152, 4194304, 5 << 20}));
  EXPECT_EQ(joined(bp), big);
  // Without sparse, zeros are plain data.
  auto zp = all(get_chunker(ChunkerParams("fixed,4096")).chunkify(memory_reader(std::string(8192, '\0'))));
  ASSERT_EQ(zp.size(), 2u);
  EXPECT_EQ(zp[0].meta.allocation, CH_DATA);
}

TEST(Chunker, SparseFileHolesAndAllocatedZeros) {
  TempDir dir;
  std::string path = dir.path + "/sparse";
  int fd = os::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const int64_t B = 1 << 20;
  // [0,1M) data, [1M,2M) allocated zeros, [2M,5M) hole, [5M,5M+100) data, then a hole to 8M.
  std::string d1 = random_bytes(B, 9);
  ASSERT_EQ(os::pwrite(fd, d1.data(), B, 0), B);
  std::string z(B, '\0');
  ASSERT_EQ(os::pwrite(fd, z.data(), B, B), B);
  ASSERT_EQ(os::pwrite(fd, "tail-data", 9, 5 * B), 9);
  ASSERT_EQ(os::ftruncate(fd, 8 * B + 123), 0);
  ASSERT_EQ(os::fsync(fd), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  auto pieces = all(get_chunker(ChunkerParams("fixed,1048576"), 0, true).chunkify(nullptr, fd));
  std::vector<int> kinds;
  for (const auto& c : pieces) kinds.push_back(c.meta.allocation);
  // A file system without hole support shows the holes as allocated zeros.
  off_t probe = ::lseek(fd, 2 * B, SEEK_DATA);
  bool holes = probe == 5 * B;
  int H = holes ? CH_HOLE : CH_ALLOC;
  EXPECT_EQ(kinds, (std::vector<int>{CH_DATA, CH_ALLOC, H, H, H, CH_DATA, H, H, H}));
  EXPECT_EQ(ends(pieces).back(), 8 * B + 123);
  EXPECT_EQ(pieces[0].data, d1);
  EXPECT_EQ(pieces[5].data.substr(0, 9), "tail-data");
  EXPECT_EQ(pieces[8].meta.size, 123);

  // Small blocks through the read-ahead buffer, starting at an offset: same bytes.
  ASSERT_EQ(::lseek(fd, 4096, SEEK_SET), 4096);
  auto small = all(get_chunker(ChunkerParams("fixed,65536,4096"), 0, true).chunkify(nullptr, fd));
  std::string expect(8 * B + 123, '\0');
  expect.replace(0, B, d1);
  expect.replace(5 * B, 9, "tail-data");
  EXPECT_EQ(joined(small), expect.substr(4096));
  EXPECT_EQ(small[0].meta.size, 4096);

  // Without sparse every piece is read data.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  for (const auto& c : all(get_chunker(ChunkerParams("fixed,1048576"), 0, false).chunkify(nullptr, fd)))
    EXPECT_EQ(c.meta.allocation, CH_DATA);
  // A stream cannot tell holes, but zeros still show as allocated zeros.
  auto sp = all(get_chunker(ChunkerParams("fixed,4096"), 0, true).chunkify(memory_reader(std::string(4096, '\0'))));
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].meta.allocation, CH_ALLOC);
  EXPECT_TRUE(sp[0].data.empty());
  ::close(fd);
}

TEST(Chunker, FailChunkerFollowsItsMap) {
  std::string data = random_bytes(1000, 4);
  auto ch = get_chunker(ChunkerParams("fail,100,RzH"));
  auto pieces = all(ch.chunkify(memory_reader(data)));
  ASSERT_EQ(pieces.size(), 10u);
  EXPECT_EQ(pieces[0].data, data.substr(0, 100));
  EXPECT_EQ(pieces[1].meta, (ChunkMeta{CH_ALLOC, 100}));
  EXPECT_EQ(pieces[2].meta, (ChunkMeta{CH_HOLE, 100}));
  EXPECT_EQ(pieces[3].data, data.substr(300, 100));  // past the map: data

  auto cur = get_chunker(ChunkerParams("fail,100,RRE")).chunkify(memory_reader(data));
  EXPECT_TRUE(cur.next());
  EXPECT_TRUE(cur.next());
  try {
    cur.next();
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EIO);
  }
  EXPECT_THROW(cur.next(), InternalError);  // a failed cursor is spent
  EXPECT_THROW(get_chunker(ChunkerParams("fail,100,RX")), ValueError);
  EXPECT_THROW(get_chunker(ChunkerParams("fail,0,R")), ValueError);
}

TEST(Chunker, ReadErrorsThroughTheFaultSeam) {
  TempDir dir;
  std::string path = dir.path + "/file";
  std::string data = random_bytes(3 << 20, 5);
  {
    int fd = os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    os::write_all(fd, data);
    os::close(fd);
  }
  // With views the blocks are read ahead on other threads; the failure comes where the
  // bytes are, all the same.
  for (auto [p, views] : {std::pair{buz(10, 16, 12, 4095), false}, {ChunkerParams("fixed,4096"), false},
                          {buz(10, 16, 12, 4095), true}}) {
    SCOPED_TRACE(views);
    auto plan = std::make_shared<os::FaultPlan>();
    plan->fail_from_offset(os::Op::Read, "/file", EIO, 2 << 20);
    os::ScopedFaultPlan scope(plan);
    int fd = os::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    auto ch = get_chunker(p, 0);
    auto cur = ch.chunkify(nullptr, fd, views);
    int64_t got = 0;
    try {
      while (auto c = cur.next()) got += c->meta.size;
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), EIO);
      EXPECT_EQ(e.get_message(), "[Errno 5] Input/output error: <FD " + std::to_string(fd) + ">");
    }
    EXPECT_LE(got, 2 << 20);
    EXPECT_GT(ch.chunking_time(), 0.0);
    os::close(fd);
  }
}

// Work set for a read wait runs only when a read of a pipe would wait, on every chunker,
// never for a regular file; its failure leaves the cursor as Failed and comes back whole.
TEST(Chunker, WorkBeforeAReadWaitsForInput) {
  TempDir dir;
  const std::string path = dir.path + "/file";
  {
    std::ofstream out(path, std::ios::binary);
    out << random_bytes(100, 3);
  }
  const std::string sent = random_bytes(100, 4);
  for (const auto& params : {ChunkerParams("fixed,64"), buz(6, 8, 7, 16), ChunkerParams("fail,64,RR")}) {
    SCOPED_TRACE(params.algo);
    // The writer sent 100 bytes: the first read finds them, the next one would wait; the
    // work then ends the input, so that the read sees the end instead of waiting.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], sent.data(), sent.size()), 100);
    int runs = 0;
    std::string got;
    {
      auto cur = get_chunker(params).chunkify({}, p[0]);
      BeforeReadWait wait([&] {
        ++runs;
        ::close(p[1]);
        return false;
      });
      while (auto c = cur.next()) got += c->data;
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(BeforeReadWait::current(), nullptr);
    ::close(p[0]);

    int fd = os::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    BeforeReadWait never([] {
      ADD_FAILURE() << "a regular file never waits";
      return false;
    });
    EXPECT_EQ(joined(all(get_chunker(params).chunkify({}, fd))).size(), 100u);
    os::close(fd);
  }

  // Nothing to read yet: the work's own failure, not a read failure of the input.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto cur = get_chunker(ChunkerParams("fixed,64")).chunkify({}, p[0]);
  BeforeReadWait failing([]() -> bool { throw OSError(ENOSPC, "segment"); });
  EXPECT_THROW(cur.next(), BeforeReadWait::Failed);
  try {
    failing.rethrow();
    ADD_FAILURE() << "nothing kept";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
  }
  EXPECT_THROW(cur.next(), InternalError);  // spent
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  await_input(p[0], [] {
    ADD_FAILURE() << "there is something to read";
    return false;
  });
  ::close(p[1]);
  ::close(p[0]);

  // Work with some left runs again while the wait goes on, until it has none left.
  ASSERT_EQ(::pipe(p), 0);
  int calls = 0;
  await_input(p[0], [&] {
    if (++calls < 3) return true;
    ::close(p[1]);  // then the input ends
    return false;
  });
  EXPECT_EQ(calls, 3);
  ::close(p[0]);
}

// A stop signal that arrives while the work before a wait runs (a checkpoint, say) ends the
// wait: it is not left for after more input came, which may be never. Before, the signal
// was checked ahead of the work only, and the read then slept through it.
TEST(Chunker, SignalDuringTheWorkBeforeAWaitEndsTheWait) {
  ::alarm(60);  // a read that sleeps through the signal ends the test program instead
  for (bool cursor : {true, false}) {
    SCOPED_TRACE(cursor ? "cursor" : "await_input");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto signal_now = [] {
      flag_signal(SIGTERM);
      return false;
    };
    if (cursor) {
      auto cur = get_chunker(ChunkerParams("fixed,64")).chunkify({}, p[0]);
      BeforeReadWait wait(signal_now);
      EXPECT_THROW(cur.next(), SigTerm);
    } else {
      EXPECT_THROW(await_input(p[0], signal_now), SigTerm);
    }
    EXPECT_FALSE(signal_pending());
    ::close(p[1]);
    ::close(p[0]);
  }
  ::alarm(0);
  reset_signals_for_tests();
}

// A thread's kept read buffers have one owner at a time: a cursor that took one may end on
// another thread (whose pool then keeps it), and every thread still ends with each buffer
// freed once. Before, a pool freed every slot it had ever used at the thread's end, also one
// whose buffer was out or kept elsewhere.
TEST(Chunker, KeptReadBuffersHaveOneOwner) {
  const std::string data = random_bytes(3 << 20, 5);
  const Chunker fixed = get_chunker(ChunkerParams("fixed,4096"));
  const Chunker buzhash = get_chunker(buz(12, 16, 14, 4095));
  const std::vector<int64_t> want_fixed = ends(all(fixed.chunkify(memory_reader(data))));
  const std::vector<int64_t> want_buzhash = ends(all(buzhash.chunkify(memory_reader(data))));
  auto cut = [&](const Chunker& ch) {
    std::vector<Chunk> pieces = all(ch.chunkify(memory_reader(data)));
    EXPECT_EQ(joined(pieces), data);
    return ends(pieces);
  };
  std::optional<ChunkCursor> handed;
  std::thread maker([&] {
    EXPECT_EQ(cut(fixed), want_fixed);  // its buffer is kept here
    handed = fixed.chunkify(memory_reader(data));
    ASSERT_TRUE(handed->next());  // takes the kept buffer
    EXPECT_EQ(cut(buzhash), want_buzhash);
  });
  maker.join();  // its pool is gone while its buffer is out
  std::thread finisher([&] {
    size_t n = 1;
    while (handed->next()) ++n;
    EXPECT_EQ(n, want_fixed.size());
    handed.reset();  // the buffer goes to this thread's pool
    EXPECT_EQ(cut(fixed), want_fixed);  // and is taken from it
  });
  finisher.join();
}

TEST(Chunker, ParametersAndPieces) {
  EXPECT_THROW(get_chunker(buz(10, 16, 12, 4095), 0).chunkify(nullptr), InternalError);
  ChunkerParams bad = buz(10, 16, 12, 4095);
  bad.window_size = BUZHASH_MAX_WINDOW + 1;
  EXPECT_THROW(get_chunker(bad), ValueError);
  bad = buz(10, 16, 12, 4095);
  bad.algo = "nope";
  EXPECT_THROW(get_chunker(bad), ValueError);
  EXPECT_EQ(get_chunker(default_chunker_params()).params(), default_chunker_params());
  EXPECT_EQ(Chunk("ab").meta, (ChunkMeta{CH_DATA, 2}));
  EXPECT_EQ(Chunk("", CH_HOLE, 4096).meta.size, 4096);
  EXPECT_THROW(Chunk("ab", CH_DATA, 3), InternalError);
  EXPECT_THROW(Chunk("ab", CH_ALLOC, 2), InternalError);
  EXPECT_THROW(Chunk("", 7, 0), InternalError);
  EXPECT_EQ(ChunkMeta({CH_ALLOC, 5}).to_value(),
            Value(Value::Map{{Value("allocation"), Value(1)}, {Value("size"), Value(5)}}));
}

}  // namespace
}  // namespace zelk
