#include "zelk/compress.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "zelk/helpers/errors.h"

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

// The buffers and zstd contexts kept per thread must not change what is stored: each result
// is the library's own one-shot output, whatever was compressed before it on the thread
// (sizes on both sides of the kept buffer, a level whose context is too large to keep).
TEST(Compress, KeptBuffersAndContextsGiveTheLibrariesOwnOutput) {
  // Words drawn at random: text on which the levels differ (the repeating sample is too easy).
  auto text = [](size_t n) {
    static const char* const words[] = {"zelk ", "backup ", "archive ", "chunk ", "segment ", "index ", "key ", "\n"};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    s.resize(n);
    return s;
  };
  struct Case {
    const char* spec;
    int level;  // zstd's; 0: lz4
    size_t size;
    bool text;
  };
  const Case cases[] = {{"zstd,3", 3, 1000, true},     {"lz4", 0, 300000, false},  {"zstd,19", 19, 300000, true},
                        {"zstd,3", 3, 262144, false},  {"lz4", 0, 5000, true},     {"zstd,22", 22, 1100000, true},
                        {"zstd,1", 1, 70000, false},   {"zstd,3", 3, 0, true},     {"lz4", 0, 262144, true},
                        {"zstd,3", 3, 1000, true}};
  for (const Case& c : cases) {
    const std::string data = c.text ? text(c.size) : sample(c.size, false);
    CompressionMeta meta;
    const std::string got = CompressionSpec(c.spec).compressor()->compress(meta, data);
    std::string want;
    if (c.level) {
      want.resize(ZSTD_compressBound(data.size()));
      size_t n = ZSTD_compress(want.data(), want.size(), data.data(), data.size(), c.level);
      ASSERT_FALSE(ZSTD_isError(n));
      want.resize(n);
    } else {
      want.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
      int n = LZ4_compress_default(data.data(), want.data(), static_cast<int>(data.size()),
                                   static_cast<int>(want.size()));
      want.resize(static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want) << c.spec << " " << c.size;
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
