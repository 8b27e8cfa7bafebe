// Throughput of the chunkers over an in-memory stream: buzhash with the default
// parameters and the fixed chunker with 1 MiB blocks.
#include <benchmark/benchmark.h>

#include <cstring>

#include "zelk/chunker.h"

namespace {

const std::string& input() {
  static const std::string data = [] {
    std::string d(256 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < d.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(d.data() + i, &x, 8);
    }
    return d;
  }();
  return data;
}

void run(benchmark::State& state, const zelk::ChunkerParams& params) {
  const std::string& data = input();
  auto chunker = zelk::get_chunker(params, 0, false);
  size_t pieces = 0;
  for (auto _ : state) {
    auto cur = chunker.chunkify(zelk::memory_reader(data));
    while (auto c = cur.next()) {
      benchmark::DoNotOptimize(c->data.data());
      ++pieces;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["pieces"] = benchmark::Counter(static_cast<double>(pieces) / state.iterations());
}

void BM_Buzhash_Default(benchmark::State& state) { run(state, zelk::default_chunker_params()); }
void BM_Fixed_1MiB(benchmark::State& state) { run(state, zelk::ChunkerParams("fixed,1048576")); }

BENCHMARK(BM_Buzhash_Default)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Fixed_1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace


