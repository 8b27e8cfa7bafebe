// Throughput of the chunkers over an in-memory stream: buzhash with the default
// parameters and the fixed chunker with 1 MiB blocks, over 256 MiB (more than any cache) and
// over a 10 MB random buffer as `zelk benchmark cpu` cuts (its figures compare with these).
#include <benchmark/benchmark.h>

#include "zelk/archiver/benchmark_cmd.h"
#include "zelk/chunker.h"
#include "zelk/crypto/low_level.h"

namespace {

const bool steady_allocator = (zelk::keep_freed_memory_for_benchmarks(), true);

const std::string& input() {
  static const std::string data = zelk::cpu_benchmark_data(256 << 20);
  return data;
}

const std::string& cpu_command_input() {
  static const std::string data = zelk::low_level::random_bytes(10000000);
  return data;
}

void run(benchmark::State& state, const zelk::ChunkerParams& params, const std::string& data = input()) {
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

void BM_Buzhash_Default_10MB(benchmark::State& state) {
  run(state, zelk::default_chunker_params(), cpu_command_input());
}
void BM_Fixed_1MiB_10MB(benchmark::State& state) { run(state, zelk::ChunkerParams("fixed,1048576"), cpu_command_input()); }

BENCHMARK(BM_Buzhash_Default)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Fixed_1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Buzhash_Default_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed_1MiB_10MB)->Unit(benchmark::kMillisecond);

}  // namespace


