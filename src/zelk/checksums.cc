/*
 * Wraps zlib's CRC-32 and xxHash's XXH64 for string data. One-shot and streaming XXH64 share one
 * helper for the byte form, so equal input gives equal digests when the streaming seed is 0.
 */
#include "zelk/checksums.h"

#include <xxhash.h>
#include <zlib.h>

#include <new>

namespace zelk {

// Passing an earlier result as start continues that checksum over further data; empty data returns
// start unchanged.
uint32_t crc32(std::string_view data, uint32_t start) {
  uLong crc = start;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t n = data.size();
  // zlib takes uInt lengths; feed large inputs in pieces.
  while (n > 0) {
    uInt step = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = ::crc32(crc, p, step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(crc & 0xffffffffu);
}

// The canonical form is big-endian, so the 8 bytes are the same on every platform.
static std::string canonical(XXH64_hash_t h) {
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, h);
  return std::string(reinterpret_cast<const char*>(c.digest), sizeof c.digest);
}

std::string xxh64(std::string_view data) { return canonical(XXH64(data.data(), data.size(), 0)); }

std::string hexlify(std::string_view data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, as a negative char would index before the table. 0xAF gives "af".
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

StreamingXXH64::StreamingXXH64(uint64_t seed) {
  auto* st = XXH64_createState();
  if (!st) throw std::bad_alloc();
  XXH64_reset(st, seed);
  state_ = st;
}

StreamingXXH64::~StreamingXXH64() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }

void StreamingXXH64::update(std::string_view data) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), data.data(), data.size());
}

// Leaves the state untouched, so more data may follow.
std::string StreamingXXH64::digest() const {
  return canonical(XXH64_digest(static_cast<const XXH64_state_t*>(state_)));
}

std::string StreamingXXH64::hexdigest() const { return hexlify(digest()); }

}  // namespace zelk
