// Native checksums: CRC-32 (zlib's ISO-HDLC CRC) and XXH64 with seed 0, one-shot
// and streaming. XXH64 digests are always the canonical big-endian 8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

// CRC-32 of `data` continuing from `start` (0 for a fresh CRC).
uint32_t crc32(std::string_view data, uint32_t start = 0);

// The 8-byte big-endian XXH64 digest (seed 0) of `data`.
std::string xxh64(std::string_view data);

// Lowercase hexadecimal form of arbitrary bytes.
std::string hexlify(std::string_view data);

// Streaming XXH64 (seed 0). digest() may be taken at any point and repeatedly;
// later updates continue the same stream.
class StreamingXXH64 {
 public:
  explicit StreamingXXH64(uint64_t seed = 0);
  ~StreamingXXH64();
  StreamingXXH64(const StreamingXXH64&) = delete;
  StreamingXXH64& operator=(const StreamingXXH64&) = delete;

  void update(std::string_view data);
  std::string digest() const;     // 8 bytes, big-endian
  std::string hexdigest() const;  // 16 lowercase hexadecimal digits

 private:
  void* state_;
};

}  // namespace zelk
