// The floor of transfer's per-chunk work: every stored object of a source repository decrypted
// with its key (not decompressed) and encrypted again with a destination key, in memory.
// bench/transfer_speed sets ZELK_BENCH_TRANSFER_SRC and ZELK_BENCH_TRANSFER_DST (two related
// local repositories; ZELK_PASSPHRASE opens both) and compares transfer's throughput with this.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelk/constants.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repoobj.h"
#include "zelk/repository.h"
#include "zelk/repository_interface.h"

namespace {

struct Opened {
  std::unique_ptr<zelk::Repository> repo;
  std::unique_ptr<zelk::LocalRepositoryAccess> access;
  std::unique_ptr<zelk::Manifest> manifest;
  explicit Opened(const std::string& path) {
    zelk::Repository::Options o;
    o.exclusive = true;
    repo = std::make_unique<zelk::Repository>(path, o);
    repo->enter();
    access = std::make_unique<zelk::LocalRepositoryAccess>(*repo);
    manifest = zelk::Manifest::load(*access, zelk::Manifest::NO_OPERATION_CHECK);
  }
  ~Opened() {
    manifest.reset();
    access.reset();
    repo->exit();
  }
};

void BM_DecryptEncryptStoredObjects(benchmark::State& st) {
  const char* src_path = std::getenv("ZELK_BENCH_TRANSFER_SRC");
  const char* dst_path = std::getenv("ZELK_BENCH_TRANSFER_DST");
  if (!src_path || !dst_path) {
    st.SkipWithError("set ZELK_BENCH_TRANSFER_SRC and ZELK_BENCH_TRANSFER_DST (see bench/transfer_speed)");
    return;
  }
  zelk::setup_logging(zelk::LoggingOptions{});
  Opened src(src_path), dst(dst_path);
  std::vector<std::pair<std::string, std::string>> objects;  // id, stored bytes
  int64_t bytes = 0;
  for (const std::string& id : src.access->list()) {
    if (id == zelk::MANIFEST_ID()) continue;
    objects.emplace_back(id, src.access->get(id));
    bytes += static_cast<int64_t>(objects.back().second.size());
  }
  for (auto _ : st) {
    for (const auto& [id, cdata] : objects) {
      auto [meta, data] = src.manifest->repo_objs->parse(id, cdata, false);
      const int64_t size = meta.at(zelk::Value("size")).as_int();
      const int ctype = static_cast<int>(meta.at(zelk::Value("ctype")).as_int());
      const int clevel = static_cast<int>(meta.at(zelk::Value("clevel")).as_int());
      benchmark::DoNotOptimize(dst.manifest->repo_objs->format(id, meta, data, false, size, ctype, clevel));
    }
  }
  st.SetBytesProcessed(st.iterations() * bytes);
  st.counters["objects"] = static_cast<double>(objects.size());
}
BENCHMARK(BM_DecryptEncryptStoredObjects)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
