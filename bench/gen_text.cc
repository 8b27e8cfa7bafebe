// Text file generator for bench/extract_pressure and bench/chunk_list_memory: one file of
// word-like text (a fixed random vocabulary in random order, lines of 60-100 characters),
// which compresses well but does not deduplicate against itself.
// Usage: gen_text FILE SIZE_MB [SEED]
#include "gen_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_text FILE SIZE_MB [SEED]\n");
    return 2;
  }
  const uint64_t total = std::strtoull(argv[2], nullptr, 10) * gen::kMiB;
  gen::Rng rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  std::vector<std::string> words;
  for (int w = 0; w < 2000; ++w) {
    std::string word;
    const size_t len = 2 + rng.below(9);
    for (size_t c = 0; c < len; ++c) word += static_cast<char>('a' + rng.below(26));
    words.push_back(word);
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) gen::die(std::string("open ") + argv[1]);
  std::string buf;
  uint64_t written = 0;
  size_t line = 0, width = 60 + rng.below(41);
  while (written < total) {
    buf.clear();
    while (buf.size() < (1u << 20)) {
      const std::string& w = words[rng.below(words.size())];
      buf += w;
      line += w.size() + 1;
      if (line >= width) {
        buf += '\n';
        line = 0;
        width = 60 + rng.below(41);
      } else {
        buf += ' ';
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - written));
    if (std::fwrite(buf.data(), 1, n, f) != n) gen::die(std::string("write ") + argv[1]);
    written += n;
  }
  if (std::fclose(f) != 0) gen::die(std::string("close ") + argv[1]);
  return 0;
}
