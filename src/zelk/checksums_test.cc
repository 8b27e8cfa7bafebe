/*
 * Checks the CRC-32 and XXH64 functions against fixed answers, and the streaming hasher against
 * the one-shot one.
 */
#include "zelk/checksums.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Checksums, Crc32KnownAnswers) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  // The length 5 keeps the zero bytes; built from the bare literal, the string would end after the
  // first byte.
  EXPECT_EQ(crc32(std::string("\x09\x00\x00\x00\x02", 5)), 0x253CF440u);
  // Continuing from a start value equals one pass over the joined data.
  EXPECT_EQ(crc32("6789", crc32("12345")), crc32("123456789"));
  EXPECT_EQ(crc32(""), 0u);
}

TEST(Checksums, Xxh64CanonicalBigEndian) {
  EXPECT_EQ(hexlify(xxh64("")), "ef46db3751d8e999");
  EXPECT_EQ(hexlify(xxh64("a")), "d24ec4f1a98c6e5b");
  EXPECT_EQ(hexlify(xxh64("abc")), "44bc2cf5ad770999");
  EXPECT_EQ(xxh64("abc").size(), 8u);
}

TEST(Checksums, StreamingDigestDoesNotEndTheStream) {
  StreamingXXH64 h;
  EXPECT_EQ(h.hexdigest(), "ef46db3751d8e999");
  h.update("a");
  EXPECT_EQ(h.digest(), xxh64("a"));
  EXPECT_EQ(h.hexdigest(), h.hexdigest());
  h.update("bc");
  EXPECT_EQ(h.hexdigest(), "44bc2cf5ad770999");
  std::string big(100000, 'x');
  StreamingXXH64 s;
  // XXH64 works in 32-byte stripes, so 33 leaves one byte buffered and the next update starts
  // inside a stripe.
  s.update(std::string_view(big).substr(0, 33));
  s.update(std::string_view(big).substr(33));
  EXPECT_EQ(s.digest(), xxh64(big));
}

}  // namespace
}  // namespace zelk
