// Files cache of 1 million files of one chunk each: load and save time, bytes per file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zelk/files_cache.h"
#include "zelk/logger.h"

namespace {

constexpr int kFiles = 1000000;

// Bytes 0 to 7 hold the spread value and 8 to 15 the plain index, so keys of one tag are distinct.
// The last 16 bytes keep the tag, so a path key and the chunk id for the same index differ.
std::string key(uint64_t i, char tag) {
  std::string s(32, tag);
  // Spread like real hashes: the table hashes the first 8 bytes.
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) s[b] = char(x >> (8 * b));
  for (int b = 0; b < 8; ++b) s[8 + b] = char(i >> (8 * b));
  return s;
}

struct Setup {
  std::string dir, path, idata;
  Setup() {
    zelk::LoggingOptions o;
    o.level = "warning";
    zelk::setup_logging(o);
    char tmpl[] = "/tmp/zelk-fcbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/files";
    zelk::FilesCache fc("cis");
    for (int i = 0; i < kFiles; ++i)
      fc.put(key(uint64_t(i), 'p'), zelk::FileCacheEntry{0, uint64_t(1000000 + i), uint64_t(4096 + i),
                                                          1700000000000000000 + int64_t(i) * 1000, {key(i, 'c')}});
    idata = fc.save(path, 20);
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

// Built on the first call, before that benchmark's timed loop, then shared; the directory is
// removed at program exit.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_FilesCacheLoad(benchmark::State& state) {
  auto& s = setup();
  size_t bytes = 0, n = 0;
  for (auto _ : state) {
    zelk::FilesCache fc("cis");
    fc.load(s.path, s.idata);
    // Read inside the loop because the cache dies with each pass, and its destruction is timed
    // too.
    bytes = fc.memory_bytes();
    n = fc.size();
  }
  state.counters["files"] = double(n);
  state.counters["bytes_per_file"] = double(bytes) / double(n);
}
BENCHMARK(BM_FilesCacheLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilesCacheSave(benchmark::State& state) {
  auto& s = setup();
  zelk::FilesCache fc("cis");
  fc.load(s.path, s.idata);
  // The load above is outside the timing. Saving under another name leaves the file that belongs
  // to the stored integrity data untouched.
  for (auto _ : state) fc.save(s.dir + "/files.out", 20);
  state.counters["files"] = double(fc.size());
}
BENCHMARK(BM_FilesCacheSave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

