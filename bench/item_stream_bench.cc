// Decoding of one item that spans many item-stream pieces: an unknown key holding millions of
// small integers, fed to the stream decoder that every reader of items uses (list, extract,
// diff, export-tar, recreate, transfer, mount) in pieces of 4096 bytes or in one piece. The
// time must grow with the item's size, not with its size times the number of pieces: the
// 16-million case at most 2.5 times the 8-million one. See bench/README.md.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "zelk/archive.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/item.h"

using zelk::Packer;

namespace {

// {"path": "big", "mtime": 1, "zz": [n small integers]}, packed.
std::string item_with_integers(int64_t n) {
  std::string out;
  Packer p;
  p.begin(out);
  p.map_header(3);
  p.str("path");
  p.str("big");
  p.str("mtime");
  p.integer(1);
  p.str("zz");
  p.array_header(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) p.integer(i % 100);
  return out;
}

// range(0): millions of integers; range(1): piece size in bytes (0: the whole item at once).
void BM_ItemOfManyPieces(benchmark::State& state) {
  const std::string packed = item_with_integers(state.range(0) * 1'000'000);
  const size_t piece = state.range(1) ? static_cast<size_t>(state.range(1)) : packed.size();
  for (auto _ : state) {
    zelk::ItemStreamDecoder decoder;
    std::vector<zelk::Item> items;
    for (size_t at = 0; at < packed.size(); at += piece) decoder.feed(std::string_view(packed).substr(at, piece), items);
    decoder.finish();
    if (items.size() != 1) state.SkipWithError("the item did not decode");
    benchmark::DoNotOptimize(items.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
}
BENCHMARK(BM_ItemOfManyPieces)
    ->Args({8, 4096})
    ->Args({16, 4096})
    ->Args({8, 0})
    ->Args({16, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
