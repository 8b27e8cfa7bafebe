// Store throughput and latency: 1 GiB of 1 MiB puts plus commit against a plain
// sequential write of the same bytes with the same sync policy; opening a repository
// of 1 million objects (index load); get of a random object; compaction of segments
// of which half the objects were deleted.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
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

void store_gib(Repository& r, std::string& data) {
  for (int i = 0; i < kObjects; ++i) {
    std::memcpy(data.data(), &i, sizeof i);
    r.put(object_id(static_cast<uint64_t>(i)), data);
  }
  r.commit();
}

// The same bytes in files of the segment size limit, each written through SyncFile
// and closed (fdatasync, page-cache drop, directory sync), as the store's segments are.
void plain_gib(const std::string& dir, std::string& data) {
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
}

void BM_StorePut1GiBAndCommit(benchmark::State& state) {
  setup_once();
  std::string data = random_bytes(kObj, 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_dir();
    auto r = make_repo(dir + "/repo", true);
    state.ResumeTiming();
    store_gib(*r, data);
    state.PauseTiming();
    r->exit();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjects * static_cast<int64_t>(kObj));
}
BENCHMARK(BM_StorePut1GiBAndCommit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainSequentialWrite1GiB(benchmark::State& state) {
  setup_once();
  std::string data = random_bytes(kObj, 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_dir();
    state.ResumeTiming();
    plain_gib(dir, data);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjects * static_cast<int64_t>(kObj));
}
BENCHMARK(BM_PlainSequentialWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Both writes in each iteration, alternating which goes first, so that a busy machine
// affects them alike; "store_vs_plain" is the store's throughput over the plain write's.
void BM_StoreVsPlainRatio(benchmark::State& state) {
  setup_once();
  std::string data = random_bytes(kObj, 1);
  double store_s = 0, plain_s = 0;
  int round = 0;
  for (auto _ : state) {
    std::string dir = bench_dir();
    auto r = make_repo(dir + "/repo", true);
    fs::create_directory(dir + "/plain");
    auto timed = [](auto&& f) {
      auto t0 = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (round++ % 2 == 0) {
      store_s += timed([&] { store_gib(*r, data); });
      plain_s += timed([&] { plain_gib(dir + "/plain", data); });
    } else {
      plain_s += timed([&] { plain_gib(dir + "/plain", data); });
      store_s += timed([&] { store_gib(*r, data); });
    }
    r->exit();
    fs::remove_all(dir);
  }
  state.counters["store_vs_plain"] = plain_s / store_s;
  state.counters["store_MiB_s"] = static_cast<double>(state.iterations()) * kObjects / store_s;
  state.counters["plain_MiB_s"] = static_cast<double>(state.iterations()) * kObjects / plain_s;
}
BENCHMARK(BM_StoreVsPlainRatio)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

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

// 256 MiB in 1 MiB objects over 64 MiB segments; every other object is deleted and the
// commit compacts: each segment is read once and its live half copied. "compact_MiB_s"
// counts the bytes read from the compacted segments; "copy_vs_plain" compares the
// copying with a plain write of the copied bytes (same sync policy), measured in the
// same iteration.
void BM_CompactHalfDeleted(benchmark::State& state) {
  setup_once();
  constexpr int kCompactObjects = 256;
  std::string data = random_bytes(kObj, 3);
  double compact_s = 0, plain_s = 0;
  uint64_t freed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = bench_dir();
    {
      auto r = make_repo(dir + "/repo", true);
      ConfigFile cfg = r->config();
      for (auto& [name, sec] : cfg)
        for (auto& kv : sec)
          if (kv.first == "max_segment_size") kv.second = std::to_string(64 << 20);
      r->save_config(dir + "/repo", cfg);
      r->exit();
    }
    auto r = make_repo(dir + "/repo", false);
    for (int i = 0; i < kCompactObjects; ++i) {
      std::memcpy(data.data(), &i, sizeof i);
      r->put(object_id(static_cast<uint64_t>(i)), data);
    }
    r->commit();
    for (int i = 0; i < kCompactObjects; i += 2) r->delete_(object_id(static_cast<uint64_t>(i)));
    int64_t use_before = 0, use_after = 0;
    for (auto& [k, v] : r->info())
      if (k.as_str() == "storage_quota_use") use_before = v.as_int();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    r->commit(true, 0.1);
    compact_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    for (auto& [k, v] : r->info())
      if (k.as_str() == "storage_quota_use") use_after = v.as_int();
    freed += static_cast<uint64_t>(use_before - use_after);
    r->exit();
    fs::create_directory(dir + "/plain");
    auto t1 = std::chrono::steady_clock::now();
    {
      platform::SyncFile f(dir + "/plain/copy", std::nullopt, true);
      for (int i = 1; i < kCompactObjects; i += 2) f.write(data);
      f.close();
    }
    plain_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  double iters = static_cast<double>(state.iterations());
  state.counters["compact_MiB_s"] = iters * kCompactObjects / compact_s;
  state.counters["copy_vs_plain"] = plain_s / compact_s;
  state.counters["freed_MiB"] = static_cast<double>(freed) / iters / (1 << 20);
}
BENCHMARK(BM_CompactHalfDeleted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zelk
