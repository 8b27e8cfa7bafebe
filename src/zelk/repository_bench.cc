// Store throughput and latency: 1 GiB of 1 MiB puts plus commit against a plain
// sequential write of the same bytes with the same sync policy; opening a repository
// of 1 million objects (index load); get of a random object.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "zelk/constants.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  static std::ostringstream sink;
  LoggingOptions o;
  o.stream = &sink;
  o.env_var.reset();
  setup_logging(o);
}

std::string bench_dir() {
  // ZELK_BENCH_DIR, else the working directory: a disk, not a memory file system.
  const char* env = std::getenv("ZELK_BENCH_DIR");
  std::string base = std::string(env && *env ? env : ".") + "/zelk-bench-XXXXXX";
  return ::mkdtemp(base.data());
}

std::string object_id(uint64_t n) {
  std::string id(32, '\x33');
  for (int i = 0; i < 8; ++i) id[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  return id;
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

std::unique_ptr<Repository> make_repo(const std::string& path, bool create) {
  Repository::Options o;
  o.create = create;
  o.exclusive = true;
  auto r = std::make_unique<Repository>(path, o);
  r->enter();
  return r;
}

constexpr size_t kObj = 1 << 20;
constexpr int kObjects = 1024;

void BM_StorePut1GiBAndCommit(benchmark::State& state) {
  setup_once();
  std::string data = random_bytes(kObj, 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_dir();
    auto r = make_repo(dir + "/repo", true);
    state.ResumeTiming();
    for (int i = 0; i < kObjects; ++i) {
      std::memcpy(data.data(), &i, sizeof i);
      r->put(object_id(static_cast<uint64_t>(i)), data);
    }
    r->commit();
    state.PauseTiming();
    r->exit();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjects * static_cast<int64_t>(kObj));
}
BENCHMARK(BM_StorePut1GiBAndCommit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes in files of the segment size limit, each written through SyncFile
// and closed (fdatasync, page-cache drop, directory sync), as the store's segments are.
void BM_PlainSequentialWrite1GiB(benchmark::State& state) {
  setup_once();
  std::string data = random_bytes(kObj, 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_dir();
    state.ResumeTiming();
    uint64_t in_file = 0;
    int n = 0;
    std::optional<platform::SyncFile> f;
    for (int i = 0; i < kObjects; ++i) {
      if (!f || in_file > static_cast<uint64_t>(DEFAULT_MAX_SEGMENT_SIZE)) {
        if (f) f->close();
        f.emplace(dir + "/" + std::to_string(n++), std::nullopt, true);
        in_file = 0;
      }
      std::memcpy(data.data(), &i, sizeof i);
      f->write(data);
      in_file += data.size();
    }
    f->close();
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjects * static_cast<int64_t>(kObj));
}
BENCHMARK(BM_PlainSequentialWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A repository with 1 million small committed objects, built once.
struct MillionRepo {
  std::string dir, path;
  MillionRepo() {
    setup_once();
    dir = bench_dir();
    path = dir + "/repo";
    auto r = make_repo(path, true);
    std::string data(std::string("\x00\x00", 2) + "0123456789abcdef");
    for (uint64_t i = 0; i < 1000000; ++i) r->put(object_id(i), data);
    r->commit();
    r->exit();
  }
  ~MillionRepo() { fs::remove_all(dir); }
};
MillionRepo& million() {
  static MillionRepo m;
  return m;
}

void BM_OpenMillionObjectRepository(benchmark::State& state) {
  auto& m = million();
  for (auto _ : state) {
    auto r = make_repo(m.path, false);
    benchmark::DoNotOptimize(r->len());  // loads and verifies the index
    r->exit();
  }
}
BENCHMARK(BM_OpenMillionObjectRepository)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_GetRandomObject(benchmark::State& state) {
  auto& m = million();
  auto plan = std::make_shared<os::FaultPlan>();
  os::ScopedFaultPlan scope(plan);  // no rules: only counts the calls
  auto r = make_repo(m.path, false);
  r->len();
  std::mt19937_64 rng(7);
  r->get(object_id(0));
  plan->log.clear();
  int64_t gets = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r->get(object_id(rng() % 1000000)));
    ++gets;
  }
  state.counters["reads_per_get"] = static_cast<double>(plan->calls(os::Op::Read)) / static_cast<double>(gets);
  state.counters["opens_per_get"] = static_cast<double>(plan->calls(os::Op::Open)) / static_cast<double>(gets);
  r->exit();
}
BENCHMARK(BM_GetRandomObject)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zelk
