// Benchmark corpus generator for bench/backup_speed: writes a deterministic tree of
// large files (half incompressible, half word-like text) and many small files.
// Usage: gen_corpus DIR SIZE_MB [SEED]   (DIR must not exist yet)
#include "gen_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace gen;

// Text from a fixed vocabulary in random order: compresses well, but no two
// files share long runs, so deduplication does not hide the compressor's work.
struct TextMaker {
  std::vector<std::string> words;
  explicit TextMaker(Rng& rng) {
    for (int w = 0; w < 400; ++w) {
      std::string word;
      size_t len = 2 + rng.below(9);
      for (size_t c = 0; c < len; ++c) word += static_cast<char>('a' + rng.below(26));
      words.push_back(word);
    }
  }
  void fill(Rng& rng, std::string& out, uint64_t n) const {
    out.clear();
    out.reserve(n + 16);
    int col = 0;
    while (out.size() < n) {
      // Skewed towards the first words, as in real prose; this gives lz4 matches.
      uint64_t r = rng.below(words.size());
      const std::string& w = words[r * rng.below(words.size()) / words.size()];
      out += w;
      if (++col == 12) {
        out += '\n';
        col = 0;
      } else {
        out += ' ';
      }
    }
    out.resize(n);
  }
};

// Sizes of large files (1..32 MiB) that add up to exactly `budget` bytes.
std::vector<uint64_t> large_sizes(Rng& rng, uint64_t budget) {
  std::vector<uint64_t> sizes;
  while (budget > 0) {
    uint64_t s = kMiB + rng.below(31 * kMiB);
    if (budget < s + kMiB) s = budget;  // never leave a tail below 1 MiB
    sizes.push_back(s);
    budget -= s;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: gen_corpus DIR SIZE_MB [SEED]\n");
    return 2;
  }
  const std::string root = argv[1];
  const uint64_t size_mb = std::strtoull(argv[2], nullptr, 10);
  const uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (size_mb < 4) {
    std::fprintf(stderr, "gen_corpus: SIZE_MB must be at least 4\n");
    return 2;
  }
  Rng rng(seed);
  TextMaker text(rng);
  const uint64_t total = size_mb * kMiB;

  // 20000 small files per GiB (0..8 KiB, mean about 4 KiB), at least 10.
  const uint64_t n_small = std::max<uint64_t>(10, 20000 * size_mb / 1024);
  std::vector<uint64_t> small(n_small);
  uint64_t small_total = 0;
  for (auto& s : small) {
    s = rng.below(8193);
    small_total += s;
  }
  const uint64_t large_total = total > small_total ? total - small_total : 0;
  const uint64_t random_total = large_total / 2;

  make_dir(root);
  make_dir(root + "/random");
  make_dir(root + "/text");
  make_dir(root + "/small");
  std::string buf;
  uint64_t files = 0;
  auto emit_large = [&](const std::string& dir, uint64_t budget, bool random) {
    int i = 0;
    for (uint64_t s : large_sizes(rng, budget)) {
      if (random) fill_random(rng, buf, s);
      else text.fill(rng, buf, s);
      char name[32];
      std::snprintf(name, sizeof name, "/f%04d.%s", i++, random ? "bin" : "txt");
      write_file(dir + name, buf);
      ++files;
    }
  };
  emit_large(root + "/random", random_total, true);
  emit_large(root + "/text", large_total - random_total, false);

  for (uint64_t i = 0; i < n_small; ++i) {
    char dir[64], name[64];
    std::snprintf(dir, sizeof dir, "%s/small/d%03llu", root.c_str(), static_cast<unsigned long long>(i / 200));
    if (i % 200 == 0) make_dir(dir);
    std::snprintf(name, sizeof name, "/s%05llu", static_cast<unsigned long long>(i));
    if (i % 2) fill_random(rng, buf, small[i]);
    else text.fill(rng, buf, small[i]);
    write_file(std::string(dir) + name, buf);
    ++files;
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(large_total + small_total));
  return 0;
}
