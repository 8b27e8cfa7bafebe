// Item metadata stream throughput: packing and cutting 100k file items into stored pieces,
// and reading them back item by item (in-memory repository, key mode none).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "zelk/archive.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/logger.h"

namespace {

using namespace zelk;

// Also the number the read benchmark expects back, so changing it changes both the data set and
// the check.
constexpr uint32_t kItems = 100000;

// Keeps stored objects in a map. The get method uses at(), so reading an id that was never put
// throws std::out_of_range instead of returning empty data.
struct BenchRepo : RepositoryInterface {
  std::map<std::string, std::string> objects;
  std::string repository_id() const override { return std::string(32, 'r'); }
  std::string location_text() const override { return "/bench"; }
  std::string key_filename() const override { return "bench"; }
  std::string load_key() override { return {}; }
  void save_key(std::string_view) override {}
  std::string get(std::string_view id, bool) override { return objects.at(std::string(id)); }
  // An id put again replaces the old entry, so repeated write() calls, which hash the same pieces
  // to the same ids, do not make the map grow.
  void put(std::string_view id, std::string_view data, bool) override { objects[std::string(id)] = data; }
  void delete_(std::string_view id, bool) override { objects.erase(std::string(id)); }
  size_t len() override { return objects.size(); }
  std::vector<std::string> list(std::optional<size_t>, std::optional<std::string>) override { return {}; }
  void commit(bool, double) override {}
  void rollback() override {}
};

struct Setup {
  BenchRepo repo;
  std::unique_ptr<Key> key;
  std::unique_ptr<RepoObj> ro;
  std::vector<Item> items;
  Setup() {
    LoggingOptions o;
    o.level = "warning";
    setup_logging(o);
    KeyCreateArgs a;
    a.encryption = "none";
    key = key_creator(&repo, a, nullptr);
    ro = std::make_unique<RepoObj>(key.get());
    for (uint32_t i = 0; i < kItems; ++i) {
      Item it;
      it.set_path("home/user/project/src/dir" + std::to_string(i % 500) + "/file" + std::to_string(i) + ".c");
      it.set_mode(0100644);
      it.set_uid(1000);
      it.set_gid(1000);
      it.set_user("user");
      it.set_group("user");
      it.set_mtime(int64_t(1700000000) * 1000000000 + i);
      it.set_atime(int64_t(1700000000) * 1000000000 + i);
      it.set_ctime(int64_t(1700000000) * 1000000000 + i);
      // The low byte fills the id and the next byte goes to position 1: item 258 (0x0102) gets
      // byte 1 in position 1 and byte 2 elsewhere. Ids repeat after 65536 items, which does no
      // harm because the file chunks are not fetched here.
      std::string id(32, char(i));
      id[1] = char(i >> 8);
      it.set_chunks({ChunkListEntry(id, 4000 + i % 100)});
      it.set_size(4000 + i % 100);
      items.push_back(std::move(it));
    }
  }
  std::vector<std::string> write() {
    ChunkBuffer buf(*key, items_chunker_params(), [this](std::string_view piece) {
      std::string id = ro->id_hash(piece);
      repo.put(id, ro->format(id, StableDict(), piece), true);
      return id;
    });
    for (const Item& it : items) buf.add(it);
    // A forced flush stores the last piece too. Without it the tail of the stream would be missing
    // and the reader's count would fall short.
    buf.flush(true);
    return buf.chunks;
  }
};

// Built on the first call, ahead of the timed loops, and then shared by both benchmarks.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_WriteItemStream(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.write());
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_WriteItemStream)->Unit(benchmark::kMillisecond);

void BM_ReadItemStream(benchmark::State& state) {
  Setup& s = setup();
  // Written once before the timed loop, so the loop measures reading alone.
  std::vector<std::string> ids = s.write();
  DownloadPipeline p(s.repo, *s.ro);
  for (auto _ : state) {
    auto next = p.unpack_many(ids);
    // The cursor is lazy: nothing is decoded unless it is drained, and the count proves that the
    // whole stream came back.
    size_t n = 0;
    while (auto it = next()) ++n;
    if (n != kItems) state.SkipWithError("item count differs");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_ReadItemStream)->Unit(benchmark::kMillisecond);

}  // namespace
