// Packing and unpacking of typical file items, as every backup does per file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "zelk/helpers/msgpack_codec.h"
#include "zelk/item.h"

using namespace zelk;

namespace {

// Builds the item that both benchmarks pack. Each chunk gets an id of 32 equal bytes and a size of
// 2 MiB (1 << 21); get_size(true) then stores their sum, so 16 chunks give a stored size of
// 33554432.
Item typical_item(int nchunks) {
  Item it;
  it.set_path("home/user/projects/zelk/src/zelk/helpers/some_longer_file_name.cc");
  it.set_mode(S_IFREG | 0644);
  it.set_uid(1000);
  it.set_gid(1000);
  it.set_user("user");
  it.set_group("user");
  it.set_mtime(1700000000123456789);
  it.set_atime(1700000000123456789);
  it.set_ctime(1700000000123456789);
  ChunkList c;
  for (int i = 0; i < nchunks; ++i) c.emplace_back(std::string(32, static_cast<char>(i)), 1 << 21);
  it.set_chunks(std::move(c));
  it.get_size(true);
  return it;
}

void BM_ItemPack(benchmark::State& state) {
  Item it = typical_item(static_cast<int>(state.range(0)));
  Packer p;
  std::string buf;
  for (auto _ : state) {
    // pack_into appends to its buffer, so without this clear each iteration would add another copy
    // of the item.
    buf.clear();
    it.pack_into(p, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemPack)->Arg(1)->Arg(16);

void BM_ItemStreamUnpack(benchmark::State& state) {
  std::string stream;
  Packer p;
  Item it = typical_item(static_cast<int>(state.range(0)));
  for (int i = 0; i < 1000; ++i) it.pack_into(p, stream);
  for (auto _ : state) {
    Unpacker u;
    u.feed(stream);
    MsgObject o;
    size_t n = 0;
    while (u.next_object(o)) n += Item::from_object(o).has_path();
    benchmark::DoNotOptimize(n);
  }
  // One iteration decodes the 1000 items packed before the loop, so the count is scaled to keep
  // the reported rate per item.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ItemStreamUnpack)->Arg(1)->Arg(16);

}  // namespace
