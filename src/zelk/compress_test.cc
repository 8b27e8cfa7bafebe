#include "zelk/compress.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zelk/checksums.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/parseformat.h"

namespace zelk {
namespace {

std::string sample(size_t n, bool compressible) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = compressible ? static_cast<char>("abcab"[i % 5] + (i / 1000) % 3) : static_cast<char>(rng());
  return s;
}

// decompress_into writes into a buffer it does not clear first: each round starts from what
// the last one left (a larger output of other bytes), as on a worker that reuses its buffers.
TEST(Compress, RoundTripEverySpecAndMode) {
  ByteBuffer reused;
  std::memset(reused.prepare(200000), 0x5a, 200000);
  const char* specs[] = {"none", "lz4", "zstd", "zstd,1", "zstd,22", "zlib", "zlib,0", "zlib,9", "lzma", "lzma,1",
                         "auto,zstd", "auto,lzma,2", "obfuscate,1,lz4", "obfuscate,6,zstd,3", "obfuscate,110,none",
                         "obfuscate,3,auto,zlib"};
  for (const char* spec : specs) {
    for (bool legacy : {false, true}) {
      for (const auto& data : {std::string(), sample(100000, true), sample(5000, false)}) {
        auto c = CompressionSpec(spec).compressor(legacy);
        CompressionMeta meta;
        std::string stored = c->compress(meta, data);
        EXPECT_EQ(meta.size, static_cast<int64_t>(data.size())) << spec;
        EXPECT_EQ(meta.csize, static_cast<int64_t>(stored.size())) << spec;
        if (legacy) {
          EXPECT_EQ(Compressor::for_legacy_data(stored)->decompress(nullptr, stored), data) << spec << " legacy";
        } else {
          auto [ctype, level] = Compressor::detect(meta.ctype, meta.clevel);
          std::string payload = stored.substr(0, static_cast<size_t>(meta.psize.value_or(meta.csize)));
          EXPECT_EQ(Compressor::create(ctype, level)->decompress(&meta, payload), data) << spec;
          Compressor::create(ctype, level)->decompress_into(meta, payload, reused);
          EXPECT_EQ(reused.view(), data) << spec;
          c->decompress_into(meta, stored, reused);  // the configured compressor (auto, obfuscate)
          EXPECT_EQ(reused.view(), data) << spec;
        }
      }
    }
  }
}

// Words drawn at random: text on which the levels differ (the repeating sample is too easy).
std::string word_text(size_t n, unsigned seed = 7) {
  static const char* const words[] = {"zelk ", "backup ", "archive ", "chunk ", "segment ", "index ", "key ", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}

// The library's own one-shot output for a plain "name,level" text, with a fresh state.
std::string library_output(const std::string& spec, const std::string& data) {
  const size_t comma = spec.find(',');
  const std::string name = spec.substr(0, comma);
  const int level = comma == std::string::npos ? -1 : std::stoi(spec.substr(comma + 1));
  std::string out;
  if (name == "lz4") {
    out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    int n = LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
  } else if (name == "zstd") {
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
  } else if (name == "zlib") {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    out.resize(n);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK)
      throw std::runtime_error("zlib");
    out.resize(n);
  } else if (name == "lzma") {
    out.resize(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32, nullptr,
                                reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
      throw std::runtime_error("lzma");
    out.resize(pos);
  } else {
    throw std::runtime_error("no library call for " + spec);
  }
  return out;
}

// One sequence of chunks on a thread, as a worker meets them: sizes on both sides of the kept
// buffer, levels whose state differs in size (zstd contexts from 1 to 35 MB, lzma levels of
// other dictionaries) and a damaged chunk between good ones. Each result must be the library's
// own one-shot output, and each decoder must read it back after whatever it decoded before.
void compress_sequence_like_the_library(int rotate) {
  struct Case {
    const char* spec;
    size_t size;
    bool text;
  };
  static const Case cases[] = {
      {"zstd,3", 1000, true},     {"lz4", 300000, false},    {"zstd,19", 300000, true},  {"lzma,6", 20000, true},
      {"zstd,3", 262144, false},  {"lzma,9", 20000, true},   {"zlib,6", 20000, true},    {"lz4", 5000, true},
      {"lzma,0", 300000, false},  {"zstd,22", 1100000, true}, {"zlib,1", 300000, true},  {"lzma,9", 300000, true},
      {"zstd,1", 70000, false},   {"zlib,9", 5000, false},   {"zstd,3", 0, true},        {"lzma,6", 0, true},
      {"lz4", 262144, true},      {"zlib,6", 0, true},       {"lzma,2", 70000, true},    {"zstd,3", 1000, true}};
  constexpr size_t n = std::size(cases);
  for (size_t k = 0; k < n; ++k) {
    const Case& c = cases[(k + static_cast<size_t>(rotate)) % n];
    const std::string data = c.text ? word_text(c.size) : sample(c.size, false);
    const auto compressor = CompressionSpec(c.spec).compressor();
    CompressionMeta meta;
    const std::string got = compressor->compress(meta, data);
    EXPECT_EQ(got, library_output(c.spec, data)) << c.spec << " " << c.size;
    if (!got.empty()) {
      CompressionMeta copy = meta;  // a decoder that stops half way must not spoil the next one
      EXPECT_THROW(compressor->decompress(&copy, got.substr(0, got.size() / 2)), DecompressionError)
          << c.spec << " " << c.size;
    }
    EXPECT_EQ(compressor->decompress(&meta, got), data) << c.spec << " " << c.size;
  }
}

TEST(Compress, KeptStateGivesTheLibrariesOwnOutput) { compress_sequence_like_the_library(0); }

// State is per thread: workers compressing and decompressing side by side, each from another
// point of the sequence, still get the library's output (run under the thread sanitizer too).
TEST(Compress, KeptStateOnParallelWorkers) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) workers.emplace_back([t] { compress_sequence_like_the_library(5 * t + 1); });
  for (auto& w : workers) w.join();
}

// Stored bytes are pinned: a change of library use, of kept state or of buffers must leave
// every compressor's output as it is. Digest: XXH64 of the output, hexadecimal.
TEST(Compress, KnownAnswers) {
  const std::string text = word_text(60000, 11), big = word_text(1500000, 11), noise = sample(20000, false);
  enum Input { kText, kBig, kNoise };
  struct Case {
    const char* spec;
    Input input;
    size_t size;
    const char* digest;
  };
  const Case cases[] = {
      {"none", kText, 60000, "b4bb5682f4bc1043"},
      {"lz4", kText, 25002, "74ffe9b3365e4fd4"},
      {"zstd,1", kText, 10614, "59e2c1c9f7eb3f51"},
      {"zstd,2", kText, 11000, "ca68c80abc34fda1"},
      {"zstd,3", kText, 9610, "c637894f8f710f69"},
      {"zstd,4", kText, 9610, "230c4df653950160"},
      {"zstd,5", kText, 9325, "bb9f2468c89bb1d0"},
      {"zstd,6", kText, 9034, "35ed3745c1162bad"},
      {"zstd,7", kText, 8969, "319af5091c9ab573"},
      {"zstd,8", kText, 8421, "3368b17594dc5fa2"},
      {"zstd,9", kText, 8015, "0307086d0693cdb6"},
      {"zstd,10", kText, 7712, "a348adc7586b2f2c"},
      {"zstd,11", kText, 7084, "c8b578078c70642c"},
      {"zstd,12", kText, 7084, "c8b578078c70642c"},
      {"zstd,13", kText, 8551, "0700458e7349ceb9"},
      {"zstd,14", kText, 6817, "879cf35a35773a13"},
      {"zstd,15", kText, 6703, "699b8d0ca506e451"},
      {"zstd,16", kText, 6678, "2ee27bd4ca6285c1"},
      {"zstd,17", kText, 6678, "2ee27bd4ca6285c1"},
      {"zstd,18", kText, 6678, "2ee27bd4ca6285c1"},
      {"zstd,19", kText, 6547, "6ddceda78cf41620"},
      {"zstd,20", kText, 6547, "6ddceda78cf41620"},
      {"zstd,21", kText, 6547, "6ddceda78cf41620"},
      {"zstd,22", kText, 6547, "6ddceda78cf41620"},
      {"zlib,0", kText, 60011, "f1d2f7f70a3a8857"},
      {"zlib,1", kText, 10873, "b0010366201ee513"},
      {"zlib,2", kText, 9958, "cee9b1812c771c01"},
      {"zlib,3", kText, 8773, "207b5a436df9de61"},
      {"zlib,4", kText, 8650, "53393b85ef2493fe"},
      {"zlib,5", kText, 8048, "0f01dfd196f56d52"},
      {"zlib,6", kText, 7378, "dafef1cefd22172f"},
      {"zlib,7", kText, 7166, "251816dd4eea25fd"},
      {"zlib,8", kText, 6977, "458d783b9f6659cc"},
      {"zlib,9", kText, 6977, "1c32fdae129c864f"},
      {"lzma,0", kText, 10144, "f755827fc1e0582a"},
      {"lzma,1", kText, 9500, "a3828e8c9215b174"},
      {"lzma,2", kText, 8528, "e0c8215b31b24ccb"},
      {"lzma,3", kText, 8068, "a3a6a5871bc3a3fc"},
      {"lzma,4", kText, 7552, "9f6e2cfeba6d05c9"},
      {"lzma,5", kText, 6852, "bb3e5b1f6a14fe3a"},
      {"lzma,6", kText, 6648, "0807f32928f0208b"},
      {"lzma,7", kText, 6648, "0b6e027df22a10d6"},
      {"lzma,8", kText, 6648, "d250331ff2fd87f7"},
      {"lzma,9", kText, 6648, "025b42e4830448ab"},
      {"none", kNoise, 20000, "ce577e22ba867d0c"},
      {"lz4", kNoise, 20080, "5ca5c80278ecf834"},
      {"zstd,3", kNoise, 20010, "15602f245af18c67"},
      {"zstd,19", kNoise, 20010, "15602f245af18c67"},
      {"zlib,6", kNoise, 20016, "5492a3fc22eb8aa4"},
      {"lzma,0", kNoise, 20060, "90e293f65afc059e"},
      {"lzma,6", kNoise, 20060, "3763cf884212ea14"},
      {"lzma,9", kNoise, 20060, "a7685c60a68f98c6"},
      {"lz4", kBig, 568854, "af2932b3a1c4a6c4"},
      {"zstd,3", kBig, 237243, "91fd8c9b494d7670"},
      {"zstd,19", kBig, 142850, "a3cff3126de2b95e"},
      {"zstd,22", kBig, 142850, "a3cff3126de2b95e"},
      {"zlib,6", kBig, 179535, "e313b17ab4343737"},
      {"lzma,6", kBig, 141596, "9636e3c186762f92"},
      {"lzma,9", kBig, 141596, "4b7f23a043a08c07"},
  };
  for (const Case& c : cases) {
    CompressionMeta meta;
    const std::string& in = c.input == kText ? text : c.input == kBig ? big : noise;
    const std::string out = CompressionSpec(c.spec).compressor()->compress(meta, in);
    EXPECT_EQ(out.size(), c.size) << c.spec << " input " << c.input;
    EXPECT_EQ(bin_to_hex(xxh64(out)), c.digest) << c.spec << " input " << c.input;
  }
}

TEST(Compress, MetadataAndAuto) {
  CompressionMeta m;
  auto z = CompressionSpec("zstd,10").compressor();
  z->compress(m, sample(1000, true));
  EXPECT_EQ(m.ctype, Compressor::ID_ZSTD);
  EXPECT_EQ(m.clevel, 10);
  EXPECT_FALSE(m.psize);
  auto a = CompressionSpec("auto,zlib,7").compressor();
  CompressionMeta m2;
  a->compress(m2, sample(10000, false));
  EXPECT_EQ(m2.ctype, Compressor::ID_NONE);  // random data is stored as it is
  CompressionMeta m3;
  a->compress(m3, sample(10000, true));
  EXPECT_EQ(m3.ctype, Compressor::ID_ZLIB);
  EXPECT_EQ(m3.clevel, 7);
  EXPECT_EQ(a->decide(sample(10000, true)).name(), "zlib");
  EXPECT_EQ(LZ4_COMPRESSOR().name(), "lz4");
  EXPECT_EQ(LZ4_COMPRESSOR().level(), Compressor::NO_LEVEL);
}

TEST(Compress, ObfuscationPadding) {
  auto o = CompressionSpec("obfuscate,114,lz4").compressor();
  CompressionMeta m;
  std::string data = sample(1000, true);
  std::string stored = o->compress(m, data);
  ASSERT_TRUE(m.psize && m.olevel);
  EXPECT_EQ(*m.olevel, 114);
  EXPECT_LE(*m.psize, m.csize);
  EXPECT_LE(m.csize - *m.psize, 1 << 14);
  EXPECT_EQ(m.ctype, Compressor::ID_LZ4);
  EXPECT_EQ(compression_report_name(m.ctype, m.clevel, m.olevel), "obfuscate,114,lz4");
  EXPECT_EQ(compression_report_name(Compressor::ID_ZSTD, 10, std::nullopt), "zstd,10");
  // Padding never pushes an object past the size limit.
  ObfuscateSize big(6, Compressor::create(Compressor::ID_NONE, 255));
  EXPECT_LT(big.padding_length(8 << 20) + (8 << 20), 20971479u);
}

// The ranges of settings 1-6 are percentages of the compressed size: setting s pads by
// 0.01·10^(s−1) % to 100·10^(s−1) %, so setting 1 at most doubles the data. With a compressed
// size of 10^(7−s) bytes every setting's padding lies between 100 bytes and 1 MB, and a
// thousand draws reach both the lowest and the highest tenth of those four decades.
TEST(Compress, ObfuscationRangesArePercentages) {
  for (int s = 1; s <= 6; ++s) {
    SCOPED_TRACE(s);
    ObfuscateSize o(s, Compressor::create(Compressor::ID_NONE, 255));
    const size_t len = static_cast<size_t>(std::pow(10.0, 7 - s));
    size_t lo = SIZE_MAX, hi = 0;
    for (int i = 0; i < 1000; ++i) {
      size_t pad = o.padding_length(len);
      lo = std::min(lo, pad);
      hi = std::max(hi, pad);
    }
    EXPECT_GE(lo, 99u);
    EXPECT_LT(lo, 1000u);
    EXPECT_LE(hi, 1000000u);
    EXPECT_GT(hi, 100000u);
  }
}

TEST(Compress, CorruptOrOversizedDataIsDecompressionError) {
  for (const char* spec : {"lz4", "zstd", "zlib", "lzma"}) {
    auto c = CompressionSpec(spec).compressor();
    CompressionMeta m;
    std::string data = sample(50000, true);
    std::string stored = c->compress(m, data);
    // A size in the metadata smaller than the real output must not be exceeded.
    CompressionMeta small = m;
    small.size = 100;
    CompressionMeta large = m;
    large.size = m.size + 1;
    CompressionMeta negative = m;
    negative.size = -1;
    std::string bad = stored;
    for (size_t i = 0; i < bad.size(); i += 7) bad[i] ^= 0x5a;
    const std::string half = stored.substr(0, stored.size() / 2);
    const std::pair<const CompressionMeta*, const std::string*> cases[] = {
        {&small, &stored}, {&large, &stored}, {&negative, &stored}, {&m, &bad}, {&m, &half}};
    for (const auto& [meta, in] : cases) {
      CompressionMeta copy = *meta;
      EXPECT_THROW(c->decompress(&copy, *in), DecompressionError) << spec << " size " << meta->size;
      ByteBuffer out;
      EXPECT_THROW(c->decompress_into(*meta, *in, out), DecompressionError) << spec << " size " << meta->size;
    }
  }
}

TEST(Compress, LegacyZlibAndTypeBytes) {
  auto z = get_compressor("zlib");
  std::string headerless = z->raw_compress("hello hello hello");
  EXPECT_TRUE(ZLIB_legacy::detect(headerless));
  auto [ctype, level] = Compressor::detect_legacy(headerless);
  EXPECT_EQ(ctype, Compressor::ID_ZLIB);
  (void)level;
  EXPECT_EQ(Compressor::for_legacy_data(headerless)->decompress(nullptr, headerless), "hello hello hello");
  // No type byte of ours can be mistaken for a zlib header.
  for (int id : {0, 1, 2, 3, 4, 5})
    for (int lvl = 0; lvl < 256; ++lvl) {
      std::string h{static_cast<char>(id), static_cast<char>(lvl)};
      EXPECT_FALSE(ZLIB_legacy::detect(h)) << id << "," << lvl;
    }
  EXPECT_THROW(Compressor::detect(0x77, 0), std::invalid_argument);
}

TEST(Compress, SpecGrammar) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"none", true},        {"lz4", true},       {"zstd,22", true},     {"zstd,0", false},
               {"zstd,23", false},    {"zlib,9", true},    {"zlib,10", false},    {"lzma,x", false},
               {"lz4,1", false},      {"auto", false},     {"auto,lz4", true},    {"obfuscate,7,lz4", false},
               {"obfuscate,123,lz4", true}, {"obfuscate,124,lz4", false}, {"obfuscate,1", false},
               {"bogus", false},      {"", false},         {"zstd,3,4", false}};
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(CompressionSpec{c.text}) << c.text;
    else
      EXPECT_THROW(CompressionSpec{c.text}, std::invalid_argument) << c.text;
  }
  EXPECT_EQ(CompressionSpec("zstd").level(), 3);
  EXPECT_EQ(CompressionSpec("zlib").compressor()->level(), 6);
  EXPECT_EQ(CompressionSpec("lzma").compressor()->level(), 6);
}

}  // namespace
}  // namespace zelk
