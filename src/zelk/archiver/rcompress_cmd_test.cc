// The pure parts of rcompress: the display of compression keys, the wanted key of each kind
// of installed compressor, the batch size and the report when nothing was processed.
#include "zelk/archiver/rcompress_cmd.h"

#include <gtest/gtest.h>

#include "zelk/compress.h"

namespace zelk {
namespace {

// Level 255 and olevel -1 both mean that a part is left out: {ID_LZ4, 255, -1} gives "lz4", while
// {ID_NONE, 255, 3} keeps the prefix and drops only the level. Type 200 stands for one without a
// known name, so its number is printed.
TEST(RCompressKeys, FormatCompressionSpec) {
  struct Case {
    int ctype, clevel, olevel;
    const char* text;
  };
  const Case cases[] = {
      {Compressor::ID_ZSTD, 3, -1, "zstd,3"},
      {Compressor::ID_LZ4, 255, -1, "lz4"},
      {Compressor::ID_NONE, 255, 3, "obfuscate,3,none"},
      {Compressor::ID_ZLIB, 6, 110, "obfuscate,110,zlib,6"},
      {200, 1, -1, "200,1"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_compression_spec(c.ctype, c.clevel, c.olevel), c.text);
}

TEST(RCompressKeys, WantedKeyOfEachCompressor) {
  struct Case {
    const char* spec;
    CompressionKey key;
  };
  const Case cases[] = {
      {"lz4", {Compressor::ID_LZ4, 255, -1}},
      {"zstd,3", {Compressor::ID_ZSTD, 3, -1}},
      {"auto,zstd,10", {Compressor::ID_ZSTD, 10, -1}},
      {"obfuscate,3,zlib,6", {Compressor::ID_ZLIB, 6, 3}},
      // Resolved through "auto" inside the obfuscation wrapper.
      {"obfuscate,2,auto,lzma,4", {Compressor::ID_LZMA, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The CompressionSpec temporary lives until the end of the full expression, so the
    // dereferenced compressor is still valid while its key is computed.
    EXPECT_EQ(wanted_compression_key(*CompressionSpec(c.spec).compressor()), c.key);
  }
}

TEST(RCompressKeys, BatchSizeStaysBetween100And1000) {
  // 0 // 1000 is 0 and is raised to 100; 250000 // 1000 is 250 and passes unchanged; 5000000 //
  // 1000 is 5000 and is cut to 1000.
  EXPECT_EQ(rcompress_batch_size(0), 100u);
  EXPECT_EQ(rcompress_batch_size(250000), 250u);
  EXPECT_EQ(rcompress_batch_size(5000000), 1000u);
}

TEST(RCompressReport, NothingProcessedStillPrintsTheWholeReport) {
  RCompressStats found, processed;
  found.counts[{Compressor::ID_LZ4, 255, -1}] = 2;
  found.checked_count = 2;
  EXPECT_EQ(rcompress_report(found, processed, 0),
            "\nRecompression stats:\n"
            "Size: previously 0 -> now 0 bytes.\n"
            "Change: 0 bytes == n/a\n"
            "Found chunks stats (before processing):\n"
            "lz4: 2\n"
            "Total: 2\n"
            "Candidates for recompression: 0\n"
            "Processed chunks stats (after processing):\n"
            "Recompressed and rewritten: 0\n"
            "Kept as is: 0\n"
            "Total: 0\n");
  // With a nonzero old size the ratio can be computed: 100 - 300 is -200 bytes, and 100 / 300 is
  // 33.33%. With the old size 0 above, the report has to print "n/a" instead.
  processed.old_size = 300;
  processed.new_size = 100;
  EXPECT_NE(rcompress_report(found, processed, 0).find("\nChange: -200 bytes == 33.33%\n"), std::string::npos);
}

}  // namespace
}  // namespace zelk
