/*
 * Pins the text output of the benchmark commands: section headers, column widths, labels and units
 * of the CPU benchmark, and the result line of the crud one. Measured seconds differ from run to
 * run, so they are matched by a pattern while the text before them is compared exactly. The input
 * generator and the choice of file sets by environment variable are checked too.
 */
#include "zelk/archiver/benchmark_cmd.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "scoped_env.h"

namespace zelk {
namespace {

TEST(BenchmarkCpu, EverySectionAndLineKeepsTheLayout) {
  testing::ScopedEnv weak{{"ZELK_TESTONLY_WEAKEN_KDF", "1"}};
  std::ostringstream out;
  // The values fill the config in field order: 20000 bytes, one repetition for each of the three
  // counts, zero warm-up seconds.
  benchmark_cpu(out, CpuBenchmarkConfig{20000, 1, 1, 1, 0});
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Chunkers", {"buzhash,19,23,21,4095", "fixed,1048576"}},
      {"Non-cryptographic checksums / hashes", {"xxh64", "crc32 (zlib)"}},
      {"Cryptographic hashes / MACs", {"hmac-sha256", "blake2b-256"}},
      {"Encryption", {"aes-256-ctr-hmac-sha256", "aes-256-ctr-blake2b", "aes-256-ocb", "chacha20-poly1305"}},
      {"KDFs (slow is GOOD, use argon2!)", {"pbkdf2", "argon2"}},
      {"Compression",
       {"lz4", "zstd,1", "zstd,3", "zstd,5", "zstd,10", "zstd,16", "zstd,22", "zlib,0", "zlib,6", "zlib,9", "lzma,0",
        "lzma,6", "lzma,9"}},
      {"msgpack", {"msgpack"}},
  };
  std::istringstream in(out.str());
  std::string line;
  for (const auto& [title, labels] : expected) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.size(), 64u) << line;
    // Title, blank and signs add up to 64: "Encryption" has 10 characters, so 53 signs follow.
    EXPECT_EQ(line, title + " " + std::string(63 - title.size(), '='));
    // A label must be shorter than its column, as the padding is an unsigned difference. The
    // longest one, aes-256-ctr-hmac-sha256, has 23 characters and leaves one space of 24.
    size_t width = title == "Compression" || title == "msgpack" ? 12 : 24;
    for (const auto& label : labels) {
      ASSERT_TRUE(std::getline(in, line)) << label;
      std::string size = title.starts_with("KDF") ? "1" : title == "Compression" ? "0.1GB"
                         : title == "msgpack"      ? "100k Items"
                                                   : "1GB";
      std::string head = label + std::string(width - label.size(), ' ') + " " + size +
                         std::string(10 - size.size(), ' ') + " ";
      EXPECT_EQ(line.substr(0, head.size()), head);
      EXPECT_TRUE(std::regex_match(line.substr(head.size()), std::regex("[0-9]+\\.[0-9]{3}s"))) << line;
    }
  }
  // Nothing may follow the last section, so a new benchmark line has to be added to the table
  // above.
  EXPECT_FALSE(std::getline(in, line)) << line;
}

// Every process measures the same bytes; a size that is not a multiple of 8 ends in a
// partial word, not past the end.
TEST(BenchmarkCpu, InputIsTheSameStreamInEveryCall) {
  const std::string full = cpu_benchmark_data(64);
  EXPECT_EQ(full.size(), 64u);
  EXPECT_EQ(cpu_benchmark_data(64), full);
  // 21 bytes are two whole words and 5 bytes of the third.
  EXPECT_EQ(cpu_benchmark_data(21), full.substr(0, 21));
  EXPECT_NE(full.substr(0, 8), full.substr(8, 8));
  EXPECT_EQ(cpu_benchmark_data(0), "");
}

TEST(BenchmarkCrud, ResultLines) {
  CrudFileSet medium{"Z-MEDIUM", 1000, 1000000, false};
  // Megabytes are decimal: 1000 files of 1000000 bytes are 1000 MB, and over 2 seconds that gives
  // 500.00.
  EXPECT_EQ(crud_result_line('C', medium, 2.0), "C-Z-MEDIUM      500.00 MB/s (1000 * 1.00 MB all-zero files: 2.00s)");
  CrudFileSet test{"R-TEST", 1, 1, true};
  // One byte in half a second is 0.000002 MB/s, which rounds to 0.00.
  EXPECT_EQ(crud_result_line('D', test, 0.5), "D-R-TEST          0.00 MB/s (1 * 1 B random files: 0.50s)");
  testing::ScopedEnv quick{{"_ZELK_BENCHMARK_CRUD_TEST", "1"}};
  EXPECT_EQ(crud_file_sets().size(), 2u);
  testing::ScopedEnv full{{"_ZELK_BENCHMARK_CRUD_TEST", std::nullopt}};
  EXPECT_EQ(crud_file_sets().size(), 6u);
}

}  // namespace
}  // namespace zelk
