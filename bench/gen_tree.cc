// Benchmark corpus shaped like a real system tree (a shared-data or library directory):
// many small files with heavy-tailed sizes (median a few KiB, a few files of 10-100 MiB),
// nested directories of uneven fan-out, some duplicate files, text and binary content.
// Deterministic for a given seed.
// Usage: gen_tree DIR SIZE_MB FILES [SEED]   (DIR must not exist yet)
// Prints "<files> <bytes> <dirs> <duplicates>".
#include "gen_common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace gen;

// Binary like executables and images with headers: random runs, zero runs and repeated
// tables, so it compresses somewhat (about 1.5-2x with lz4).
void fill_binary(Rng& rng, std::string& out, uint64_t n) {
  out.clear();
  out.reserve(n + 4096);
  std::string run;
  while (out.size() < n) {
    uint64_t len = 64 + rng.below(4096);
    switch (rng.below(4)) {
      case 0: out.append(len, '\0'); break;
      case 1: {
        uint64_t period = 4 + rng.below(60);
        fill_random(rng, run, period);
        for (uint64_t i = 0; i < len; ++i) out += run[i % period];
        break;
      }
      default: fill_random(rng, run, len); out += run; break;
    }
  }
  out.resize(n);
}

// Prose and source-like text from a fixed vocabulary: compresses well, but no two files
// share long runs, so deduplication does not hide the compressor's work.
struct TextMaker {
  std::vector<std::string> words;
  explicit TextMaker(Rng& rng) {
    for (int w = 0; w < 600; ++w) {
      std::string word;
      size_t len = 2 + rng.below(9);
      for (size_t c = 0; c < len; ++c) word += static_cast<char>('a' + rng.below(26));
      words.push_back(word);
    }
    for (const char* w : {"{", "}", "(", ");", "=", "if", "return", "int", "const", "#include", "<p>", "</p>"})
      words.push_back(w);
  }
  void fill(Rng& rng, std::string& out, uint64_t n) const {
    out.clear();
    out.reserve(n + 16);
    int col = 0;
    while (out.size() < n) {
      uint64_t r = rng.below(words.size());
      out += words[r * rng.below(words.size()) / words.size()];  // skewed, as in real text
      if (++col == 10 + static_cast<int>(r % 5)) {
        out += '\n';
        col = 0;
      } else {
        out += ' ';
      }
    }
    out.resize(n);
  }
};

const char* const kTextExt[] = {".txt", ".html", ".c", ".h", ".py", ".xml", ".desktop", ".conf", ".md", ""};
const char* const kBinExt[] = {".so", ".png", ".mo", ".bin", ".gz", ".ttf", ".svgz", ".cache"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: gen_tree DIR SIZE_MB FILES [SEED]\n");
    return 2;
  }
  const std::string root = argv[1];
  const uint64_t size_mb = std::strtoull(argv[2], nullptr, 10);
  const uint64_t n_files = std::strtoull(argv[3], nullptr, 10);
  const uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
  if (size_mb < 16 || n_files < 100) {
    std::fprintf(stderr, "gen_tree: SIZE_MB must be at least 16 and FILES at least 100\n");
    return 2;
  }
  Rng rng(seed * kGolden);
  TextMaker text(rng);
  const uint64_t total = size_mb * kMiB;

  // Directories: each new one hangs below a random earlier one (a random recursive tree:
  // wide near the top, chains of up to 12 levels), about one per 15 files.
  const uint64_t n_dirs = std::max<uint64_t>(8, n_files / 15);
  std::vector<std::string> dirs{root};
  std::vector<int> depth{0};
  make_dir(root);
  for (uint64_t d = 1; d < n_dirs; ++d) {
    uint64_t parent = rng.below(d);
    while (depth[parent] >= 12) parent = rng.below(parent);
    char name[48];
    std::snprintf(name, sizeof name, "/%s%llu", d % 3 ? "dir" : "pkg-", static_cast<unsigned long long>(d));
    dirs.push_back(dirs[parent] + name);
    depth.push_back(depth[parent] + 1);
    make_dir(dirs.back());
  }

  // Sizes: log-normal (median 3 KiB, heavy right tail, capped at 8 MiB) for all but a few
  // big files, which then take the rest of the budget in pieces of 10 to 100 MiB.
  const uint64_t n_big_max = std::max<uint64_t>(1, size_mb / 128);
  std::vector<uint64_t> sizes(n_files - n_big_max);
  uint64_t small_total = 0;
  for (auto& s : sizes) {
    double v = 3.0 * kKiB * std::exp(1.7 * rng.normal());
    s = static_cast<uint64_t>(std::min(v, 8.0 * kMiB));
    small_total += s;
  }
  if (small_total > total * 3 / 4) {  // keep room for the big files
    double f = static_cast<double>(total * 3 / 4) / static_cast<double>(small_total);
    small_total = 0;
    for (auto& s : sizes) small_total += (s = static_cast<uint64_t>(s * f));
  }
  uint64_t big_budget = total - small_total;
  for (uint64_t i = 0; i < n_big_max && big_budget > 0; ++i) {
    uint64_t left = n_big_max - i;
    uint64_t s = i + 1 == n_big_max ? big_budget : std::min(big_budget, 10 * kMiB + rng.below(91 * kMiB));
    if (left > 1 && big_budget - s < 10 * kMiB * (left - 1)) s = big_budget / left;
    sizes.push_back(s);
    big_budget -= s;
  }
  // Spread the big files through the list rather than at its end.
  for (uint64_t i = sizes.size() - 1; i > 0; --i) std::swap(sizes[i], sizes[rng.below(i + 1)]);

  std::string buf;
  std::vector<std::pair<std::string, uint64_t>> earlier;  // (path, size) of some files written
  uint64_t files = 0, bytes = 0, dups = 0;
  for (uint64_t i = 0; i < sizes.size(); ++i) {
    // Files cluster: most go into a few busy directories, many into quiet ones.
    uint64_t d = static_cast<uint64_t>(std::pow(rng.unit(), 1.6) * static_cast<double>(dirs.size()));
    d = std::min<uint64_t>(d, dirs.size() - 1);
    char name[64];
    uint64_t kind = rng.below(100);
    bool dup = kind < 6 && !earlier.empty() && sizes[i] < 32 * kMiB;
    std::string content_from;
    if (dup) {
      // A copy of an earlier file (licences, icons in several sizes, vendored headers).
      auto& e = earlier[rng.below(earlier.size())];
      content_from = e.first;
      FILE* f = std::fopen(e.first.c_str(), "rb");
      if (!f) die("open " + e.first);
      buf.resize(e.second);
      if (e.second && std::fread(buf.data(), 1, e.second, f) != e.second) die("read " + e.first);
      std::fclose(f);
      std::string base = e.first.substr(e.first.rfind('/') + 1);
      size_t dot = base.find('.');
      std::snprintf(name, sizeof name, "/copy%llu%s", static_cast<unsigned long long>(i),
                    dot == std::string::npos ? "" : base.c_str() + dot);
      ++dups;
    } else if (kind < 60) {
      text.fill(rng, buf, sizes[i]);
      std::snprintf(name, sizeof name, "/f%llu%s", static_cast<unsigned long long>(i),
                    kTextExt[rng.below(std::size(kTextExt))]);
    } else if (kind < 85) {
      fill_binary(rng, buf, sizes[i]);
      std::snprintf(name, sizeof name, "/b%llu%s", static_cast<unsigned long long>(i),
                    kBinExt[rng.below(std::size(kBinExt))]);
    } else {
      fill_random(rng, buf, sizes[i]);
      std::snprintf(name, sizeof name, "/r%llu%s", static_cast<unsigned long long>(i),
                    kBinExt[rng.below(std::size(kBinExt))]);
    }
    std::string path = dirs[d] + name;
    write_file(path, buf);
    ++files;
    bytes += buf.size();
    if (!dup && buf.size() < 4 * kMiB && rng.below(8) == 0) earlier.emplace_back(path, buf.size());
  }
  std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(dirs.size()), static_cast<unsigned long long>(dups));
  return 0;
}
