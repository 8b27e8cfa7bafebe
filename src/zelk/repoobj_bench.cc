// Object codec cost against the raw library calls it is built from (2 MiB chunks).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "zelk/logger.h"
#include "zelk/repoobj.h"

namespace {

// A fixed seed makes the input the same in each run. Of every 64 bytes, 40 repeat a seven-letter
// pattern and 24 are random, so the compressor finds matches but cannot shrink the data to
// nothing.
std::string chunk() {
  std::mt19937 rng(1);
  std::string s(2 << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 64 < 40 ? 'a' + (i % 7) : rng());
  return s;
}

// Measures the whole of format: compression, packing the metadata and making two envelopes. Key
// set-up stays outside the timed loop.
void BM_RepoObjFormat_LZ4_OCB(benchmark::State& st) {
  zelk::setup_logging(zelk::LoggingOptions{});
  zelk::Key key(zelk::AESOCBRepoKey, nullptr);
  key.init_from_random_data();
  key.init_ciphers();
  zelk::RepoObj ro(&key);
  std::string data = chunk(), id(32, 'i');
  for (auto _ : st) benchmark::DoNotOptimize(ro.format(id, zelk::StableDict(), data));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

void BM_Raw_LZ4_then_OCB(benchmark::State& st) {
  std::string data = chunk(), key(32, 'k');
  unsigned char nonce[12] = {0};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Cipher and key are set once. Inside the loop only the nonce is set again, which restarts the
  // cipher without repeating the key schedule.
  EVP_EncryptInit_ex(c, EVP_aes_256_ocb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce);
  std::string comp(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  std::string out(comp.size() + 64, '\0');
  for (auto _ : st) {
    int n = LZ4_compress_default(data.data(), comp.data(), static_cast<int>(data.size()), static_cast<int>(comp.size()));
    int len = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(comp.data()), n);
    // Update left the number of bytes written in len, so the final block goes right behind them.
    // The authentication tag is not fetched, so its retrieval is not part of the measured cost.
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

// The ciphers are not initialised, because only id_hash is called on this key.
void BM_IdHash_HMAC(benchmark::State& st) {
  zelk::Key key(zelk::AESOCBRepoKey, nullptr);
  key.init_from_random_data();
  std::string data = chunk();
  for (auto _ : st) benchmark::DoNotOptimize(key.id_hash(data));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

// The same SHA-256 HMAC over the same data with a 32-byte key, called directly. The difference to
// BM_IdHash_HMAC is the cost of the Key layer.
void BM_Raw_HMAC(benchmark::State& st) {
  std::string data = chunk(), k(32, 'k');
  unsigned char out[32];
  unsigned int len = 32;
  for (auto _ : st) {
    HMAC(EVP_sha256(), k.data(), 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

void BM_IdHash_BLAKE2b(benchmark::State& st) {
  zelk::Key key(zelk::Blake2AESOCBRepoKey, nullptr);
  key.init_from_random_data();
  std::string data = chunk();
  for (auto _ : st) benchmark::DoNotOptimize(key.id_hash(data));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_RepoObjFormat_LZ4_OCB);
BENCHMARK(BM_Raw_LZ4_then_OCB);
BENCHMARK(BM_IdHash_HMAC);
BENCHMARK(BM_Raw_HMAC);
BENCHMARK(BM_IdHash_BLAKE2b);
