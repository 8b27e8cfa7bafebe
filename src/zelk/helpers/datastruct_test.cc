/*
 * Exercises the buffer, the piecewise queue, the LRU cache and the two stream readers through
 * their public calls. Each test runs one object through a sequence in which later expectations
 * depend on the state left by earlier calls, so the order of the lines matters. Callbacks record
 * allocations, disposed values and delivered pieces, which makes side effects checkable as well as
 * results.
 */
#include "zelk/helpers/datastruct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "zelk/helpers/lrucache.h"
#include "zelk/helpers/stream_readers.h"

namespace zelk {
namespace {

TEST(Buffer, GrowsOnlyAndHonoursLimit) {
  // Counts allocator calls, to tell a kept buffer from a replaced one of equal size.
  int allocs = 0;
  Buffer b([&](size_t n) { ++allocs; return std::string(n, 'x'); }, 100, 1000);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b.get(50).size(), 100u);  // smaller without init: kept
  EXPECT_EQ(allocs, 1);
  // With `init` the buffer is replaced even though 100 bytes would do, so it shrinks to exactly
  // 50.
  EXPECT_EQ(b.get(50, true).size(), 50u);
  EXPECT_EQ(b.get(500).size(), 500u);
  try {
    // One byte above the limit; a request for exactly 1000 would pass.
    b.resize(1001);
    FAIL();
  } catch (const MemoryLimitExceeded& e) {
    EXPECT_EQ(e.get_message(), "Requested buffer size 1001 is above the limit of 1000.");
    EXPECT_EQ(e.qualname(), "Buffer.MemoryLimitExceeded");
  }
  EXPECT_EQ(b.size(), 500u);  // failure keeps the current buffer
  // Handlers of either kind take it.
  EXPECT_THROW(b.get(5000), Error);
  EXPECT_THROW(b.get(5000), OSError);
  EXPECT_THROW(Buffer(nullptr, 2000, 1000), MemoryLimitExceeded);
  Buffer unlimited;
  EXPECT_EQ(unlimited.size(), 4096u);
}

TEST(EfficientCollectionQueue, PiecesPopsAndUnderflow) {
  EfficientCollectionQueue q(100);
  EXPECT_FALSE(q);
  EXPECT_EQ(q.peek_front(), "");
  std::string data;
  for (int i = 0; i < 250; ++i) data.push_back(static_cast<char>('a' + i % 26));
  q.push_back(data);
  EXPECT_EQ(q.size(), 250u);
  EXPECT_EQ(q.pieces(), 3u);
  EXPECT_EQ(q.peek_front(), data.substr(0, 100));
  // Uses up the first piece of 100 and half of the second, leaving pieces of 50 and 50.
  q.pop_front(150);
  EXPECT_EQ(q.size(), 100u);
  EXPECT_EQ(q.peek_front(), data.substr(150, 50));  // half a piece in front
  try {
    q.pop_front(101);
    FAIL();
  } catch (const SizeUnderflow& e) {
    EXPECT_EQ(e.get_message(), "Could not pop_front first 101 elements, collection only has 100 elements..");
  }
  EXPECT_EQ(q.size(), 100u);
  EXPECT_EQ(q.peek_front(), data.substr(150, 50));
  q.push_back("XY");  // appends to the last piece, which has room
  EXPECT_EQ(q.pieces(), 2u);
  q.pop_front(102);
  EXPECT_FALSE(q);
  EXPECT_EQ(q.pieces(), 0u);
}

TEST(LRUCache, EvictionDisposeAndOrder) {
  std::vector<int> disposed;
  LRUCache<std::string, int> c(2, [&](int& v) { disposed.push_back(v); });
  c.set("a", 1);
  c.set("b", 2);
  EXPECT_EQ(c.at("a"), 1);  // a is now the most recent
  c.set("c", 3);            // evicts b
  EXPECT_EQ(disposed, (std::vector<int>{2}));
  EXPECT_FALSE(c.contains("b"));
  EXPECT_TRUE(c.contains("a"));
  // Setting a present key is refused, and the failed call does not make it more recent: "a" is
  // still evicted before "c" below.
  EXPECT_THROW(c.set("a", 9), InternalError);
  EXPECT_THROW(c.at("b"), std::out_of_range);
  EXPECT_EQ(c.get("b", -1), -1);
  c.upd("a", 10);  // no dispose, no recency change
  EXPECT_EQ(disposed.size(), 1u);
  auto items = c.items();
  ASSERT_EQ(items.size(), 2u);
  // Items come least recent first: "a" was last read before "c" was set, and neither `contains`
  // nor `upd` has moved it since.
  EXPECT_EQ(items[0].first, "a");
  EXPECT_EQ(*items[0].second, 10);
  c.set("d", 4);  // a is now the least recent: c was set after it was read
  EXPECT_EQ(disposed, (std::vector<int>{2, 10}));
  c.erase("c");
  EXPECT_EQ(disposed, (std::vector<int>{2, 10, 3}));
  EXPECT_THROW(c.erase("c"), std::out_of_range);
  // Only "d" is left by now, so clearing disposes of just the value 4.
  c.clear();
  EXPECT_EQ(disposed, (std::vector<int>{2, 10, 3, 4}));
  c.set("e", 5);
  c.set("f", 6);  // after clear, room for capacity entries without disposing
  EXPECT_EQ(disposed.size(), 4u);
  EXPECT_EQ(c.size(), 2u);
}

TEST(ChunkIteratorFileWrapper, ReadsAcrossChunks) {
  std::vector<std::string> chunks{"abc", "", "defg", "h"};
  size_t next = 0;
  std::vector<std::string> seen;
  ChunkIteratorFileWrapper f(
      [&]() -> std::optional<std::string> {
        if (next == chunks.size()) return std::nullopt;
        return chunks[next++];
      },
      [&](std::string_view p) { seen.emplace_back(p); });
  EXPECT_EQ(f.read(0), "");
  EXPECT_EQ(next, 0u);  // nothing consumed
  EXPECT_EQ(f.read(2), "ab");
  // Takes "c" from the first chunk, passes over the empty one and takes "def" from the third,
  // leaving "g" for the next read.
  EXPECT_EQ(f.read(4), "cdef");
  EXPECT_EQ(f.read(10), "gh");
  EXPECT_EQ(f.read(10), "");
  // The callback gets each part taken from a chunk, not each read's result, and nothing for the
  // empty chunk.
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "c", "def", "g", "h"}));
}

TEST(IterSeparated, RecordsAndStraddlingSeparators) {
  auto split = [](std::string input, std::string sep, size_t piece) {
    size_t off = 0;
    auto r = iter_separated(
        [&](char* b, size_t n) {
          // Hands out at most `piece` bytes per read, so a small `piece` cuts separators in two.
          // At the end of the input it returns 0.
          size_t k = std::min({n, piece, input.size() - off});
          std::memcpy(b, input.data() + off, k);
          off += k;
          return k;
        },
        sep);
    std::vector<std::string> out;
    while (auto rec = r.next()) out.push_back(*rec);
    return out;
  };
  using V = std::vector<std::string>;
  // An empty separator splits at newlines. A separator at the very end closes the last record
  // without adding an empty one, while two in a row yield an empty record between them.
  EXPECT_EQ(split("a\n\nb", "", 4096), (V{"a", "", "b"}));
  EXPECT_EQ(split("a\n", "", 4096), (V{"a"}));
  EXPECT_EQ(split("", "", 4096), V{});
  // The explicit length is needed because a plain literal would end at its first NUL.
  EXPECT_EQ(split(std::string("x\0y\0", 4), std::string(1, '\0'), 4096), (V{"x", "y"}));
  // A multi-byte separator found across reads of every size.
  for (size_t piece = 1; piece < 8; ++piece)
    EXPECT_EQ(split("one<SEP>two<SEP><SEP> three ", "<SEP>", piece), (V{"one", "two", "", " three "})) << piece;
  // Each record is longer than one read of 4096 bytes, so it has to be gathered over several.
  std::string big(10000, 'z');
  EXPECT_EQ(split(big + "\n" + big, "", 4096), (V{big, big}));
}

}  // namespace
}  // namespace zelk
