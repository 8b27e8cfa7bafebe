// Throughput of the CPU-bound primitives over a 10 MB random buffer, measured the way
// `zelk benchmark cpu` measures them: checksums, keyed hashes, the four cipher suites and the
// compressors at a few levels. Compare its figures with that command's.
#include <benchmark/benchmark.h>

#include <xxhash.h>

#include "zelk/archiver/benchmark_cmd.h"
#include "zelk/checksums.h"
#include "zelk/compress.h"
#include "zelk/crypto/low_level.h"

namespace {

using namespace zelk;

// The allocator settings of `zelk benchmark cpu`, so that both measure the operations alone.
const bool steady_allocator = (keep_freed_memory_for_benchmarks(), true);

// Filled on the first call and then shared, so the benchmarks work on the same 10,000,000 bytes
// within a run.
const std::string& buffer() {
  static const std::string b = low_level::random_bytes(10000000);
  return b;
}
const std::string& key32() {
  static const std::string k = low_level::random_bytes(32);
  return k;
}

// Call it after the timing loop, when the iteration count is final: 50 iterations count as
// 500,000,000 bytes.
void bytes(benchmark::State& st) { st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buffer().size())); }

void BM_Xxh64(benchmark::State& st) {
  // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
  for (auto _ : st) benchmark::DoNotOptimize(XXH64(buffer().data(), buffer().size(), 0));
  bytes(st);
}
void BM_Crc32(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(crc32(buffer()));
  bytes(st);
}
void BM_HmacSha256(benchmark::State& st) {
  // The key does not change, so after the first iteration hmac_sha256 reuses its cached context
  // and the figure is almost pure hashing.
  for (auto _ : st) benchmark::DoNotOptimize(low_level::hmac_sha256(key32(), buffer()));
  bytes(st);
}
void BM_Blake2b256(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(low_level::blake2b_256(key32(), buffer()));
  bytes(st);
}
void BM_AesCtrHmac(benchmark::State& st) {
  for (auto _ : st) {
    // Built inside the loop, so each iteration includes the key setup and starts at IV 0. The
    // header "X" must match header_len 1; with aad_offset 1 it stays outside the MAC.
    low_level::AES256_CTR_HMAC_SHA256 c(key32(), key32(), 0, 1, 1);
    benchmark::DoNotOptimize(c.encrypt(buffer(), "X"));
  }
  bytes(st);
}
void BM_AesCtrBlake2b(benchmark::State& st) {
  // Four copies make a 128-byte MAC key, which is one full BLAKE2b block. Joined outside the loop
  // to keep it out of the timing.
  const std::string k128 = key32() + key32() + key32() + key32();
  for (auto _ : st) {
    low_level::AES256_CTR_BLAKE2b c(k128, key32(), 0, 1, 1);
    benchmark::DoNotOptimize(c.encrypt(buffer(), "X"));
  }
  bytes(st);
}
void BM_AesOcb(benchmark::State& st) {
  for (auto _ : st) {
    // The constructor keys an encrypting and a decrypting context, so the setup of both is timed
    // although only one is used.
    low_level::AES256_OCB c(key32(), 0, 1, 1);
    benchmark::DoNotOptimize(c.encrypt(buffer(), "X"));
  }
  bytes(st);
}
void BM_Chacha20Poly1305(benchmark::State& st) {
  for (auto _ : st) {
    low_level::CHACHA20_POLY1305 c(key32(), 0, 1, 1);
    benchmark::DoNotOptimize(c.encrypt(buffer(), "X"));
  }
  bytes(st);
}
void BM_Compress(benchmark::State& st, const char* spec) {
  // The compressor is created once, outside the timing, and reused; only the metadata object is
  // new for each iteration.
  auto comp = CompressionSpec(spec).compressor();
  for (auto _ : st) {
    CompressionMeta meta;
    benchmark::DoNotOptimize(comp->compress(meta, buffer()));
  }
  bytes(st);
}

BENCHMARK(BM_Xxh64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HmacSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake2b256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCtrHmac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCtrBlake2b)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesOcb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chacha20Poly1305)->Unit(benchmark::kMillisecond);
// The second argument becomes part of the benchmark's name, and the string after it is passed to
// BM_Compress as spec.
BENCHMARK_CAPTURE(BM_Compress, lz4, "lz4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compress, zstd_3, "zstd,3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compress, zlib_6, "zlib,6")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compress, lzma_0, "lzma,0")->Unit(benchmark::kMillisecond);

}  // namespace
