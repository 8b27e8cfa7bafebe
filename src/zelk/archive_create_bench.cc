// Create speed: a whole backup (processors, chunk cache, archive, local repository in /dev/shm)
// of a tree of large files, half random and half text, with lz4 and repokey-aes-ocb, against
// the bare work on the same bytes in memory (chunking, id hash, lz4, encryption); also the raw
// sequential write speed of the disk holding the build directory, and peak RSS.
// ZELK_BENCH_BYTES sets the data size (default 1 GiB), e.g. ZELK_BENCH_BYTES=64M for a quick run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelk/archive.h"
#include "zelk/helpers/sysinfo.h"
#include "zelk/helpers/workers.h"
#include "zelk/archive_processors.h"
#include "zelk/cache.h"
#include "zelk/compress.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/key.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
constexpr int64_t MiB = 1 << 20;
constexpr int64_t FILE_SIZE = 64 * MiB;

int64_t total_bytes() {
  const char* v = ::getenv("ZELK_BENCH_BYTES");
  if (!v || !*v) return 1024 * MiB;
  char* end = nullptr;
  double n = std::strtod(v, &end);
  std::string unit = end ? end : "";
  if (unit == "K" || unit == "k") n *= 1024;
  if (unit == "M" || unit == "m") n *= MiB;
  if (unit == "G" || unit == "g") n *= 1024.0 * MiB;
  return std::max<int64_t>(int64_t(n), 2 * MiB);
}

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Incompressible bytes, or English-like text whose words are drawn at random (compresses
// about 2:1 with lz4, never deduplicates between files).
std::string generate(size_t n, uint64_t seed, bool text) {
  static const char* words[] = {"the ",    "backup ",  "of ",      "a ",        "file ",    "system ",
                                "is ",     "only ",    "as ",      "good ",     "restore ", "test, ",
                                "chunk ",  "index ",   "archive. ", "repository ", "key\n", "and ",
                                "data ",   "compressed ", "encrypted ", "deduplicated ", "snapshot ", "every "};
  std::string s;
  s.resize(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  if (!text) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v = next();
      std::memcpy(s.data() + i, &v, 8);
    }
    for (; i < n; ++i) s[i] = char(next());
    return s;
  }
  size_t i = 0;
  while (i < n) {
    const char* w = words[next() % (sizeof words / sizeof *words)];
    for (; *w && i < n; ++w) s[i++] = *w;
  }
  return s;
}

// The shared fixture: the generated tree and a fresh environment, made once per process.
struct BenchEnv {
  std::string base, tree;
  std::vector<std::string> files;
  int64_t bytes = 0;

  static BenchEnv& get() {
    static BenchEnv env;
    return env;
  }
  BenchEnv() {
    LoggingOptions lo;
    lo.level = "warning";
    setup_logging(lo);
    char tmpl[] = "/dev/shm/zelk-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    base = tmpl;
    tree = base + "/tree";
    fs::create_directories(tree);
    ::setenv("ZELK_BASE_DIR", base.c_str(), 1);
    ::setenv("ZELK_TESTONLY_WEAKEN_KDF", "1", 1);
    ::setenv("ZELK_PASSPHRASE", "bench", 1);
    ::setenv("ZELK_NEW_PASSPHRASE", "bench", 1);
    int64_t want = total_bytes();
    for (int i = 0; bytes < want; ++i) {
      int64_t size = std::min(FILE_SIZE, want - bytes);
      std::string name = tree + "/" + (i % 2 ? "text" : "random") + std::to_string(i);
      std::string data = generate(size_t(size), uint64_t(i) + 1, i % 2 == 1);
      int fd = os::open_or_throw(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      os::write_all(fd, data);
      os::close_or_throw(fd);
      files.push_back(name);
      bytes += size;
    }
  }
  ~BenchEnv() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// A new repository with a repokey-aes-ocb key and lz4 for stored data.
struct BenchRepo {
  explicit BenchRepo(const std::string& path) {
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    repo = std::make_unique<Repository>(path, o);
    repo->enter();
    access = std::make_unique<LocalRepositoryAccess>(*repo);
    KeyCreateArgs a;
    a.encryption = "repokey-aes-ocb";
    std::shared_ptr<Key> key = key_creator(access.get(), a, nullptr);
    manifest = std::make_unique<Manifest>(key, access.get());
    manifest->repo_objs->compressor = std::shared_ptr<const Compressor>(CompressionSpec("lz4").compressor());
    manifest->write();
    repo->commit();
  }
  ~BenchRepo() {
    manifest.reset();
    access.reset();
    if (repo) repo->exit();
  }
  std::unique_ptr<Repository> repo;
  std::unique_ptr<LocalRepositoryAccess> access;
  std::unique_ptr<Manifest> manifest;
};

// dd-like: 1 MiB blocks of random bytes to a new file in the build directory, then fsync.
void BM_DiskSequentialWrite(benchmark::State& state) {
  int64_t bytes = total_bytes();
  std::string dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  std::string path = dir + "/zelk-bench-disk-write.tmp";
  std::string block = generate(size_t(MiB), 99, false);
  for (auto _ : state) {
    double t0 = now();
    int fd = os::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t done = 0; done < bytes; done += MiB) os::write_all(fd, block);
    os::fsync_or_throw(fd);
    os::close_or_throw(fd);
    state.SetIterationTime(now() - t0);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(bytes * int64_t(state.iterations()));
  state.counters["MB_per_s"] = benchmark::Counter(double(bytes) * double(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskSequentialWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double cpu_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall and CPU seconds of one side of the comparison.
struct Spent {
  double wall = 0, cpu = 0;
  template <class F>
  void time(F&& f) {
    double w = now(), c = cpu_now();
    f();
    wall += now() - w;
    cpu += cpu_now() - c;
  }
};

// The whole create path (processors, cache, archive save, repository commit) against the bare
// work on the same bytes in memory (chunking, id hash, lz4, encryption, nothing stored). The two
// alternate file by file, so that the load of a shared machine weighs on both alike; the ratio
// is given by wall time and by CPU time (which includes the kernel's copying for the create side).
// One create as the command makes it (processors with the small-file queue, chunk cache,
// archive) into a fresh repository and cache; torn down, files and all, at the end.
struct CreateSession {
  CreateSession(BenchEnv& env, int run, unsigned workers)
      : repo_path(env.base + "/repo" + std::to_string(run)), cache_path(env.base + "/cache" + std::to_string(run)) {
    r = std::make_unique<BenchRepo>(repo_path);
    Cache::Options co;
    co.path = cache_path;
    cache = std::make_unique<LocalCache>(*r->manifest, co);
    ArchiveOptions ao;
    ao.create = true;
    archive = std::make_unique<Archive>(*r->manifest, "bench", cache.get(), ao);
    AddItemFn add = [a = archive.get()](Item& i, bool sp, Statistics* st) { a->add_item(i, sp, st); };
    RepositoryInterface& repository = *r->access;
    chunks = std::make_unique<ChunksProcessor>(*r->manifest->key, *cache, add,
                                               [a = archive.get()] { a->prepare_checkpoint(); },
                                               [a = archive.get()] { a->write_checkpoint(); },
                                               ChunksProcessorOptions{.poll_replies = [&repository] {
                                                                        repository.async_response(false);
                                                                      },
                                                                      .workers = workers,
                                                                      .repo_objs = r->manifest->repo_objs.get()});
    procs = std::make_unique<FilesystemObjectProcessors>(collector, *cache, *r->manifest->key, add,
                                                         FilesystemObjectProcessors::bind(*chunks),
                                                         default_chunker_params(),
                                                         FilesystemObjectProcessorsOptions{.spread = chunks.get()});
    dfd = os::open_or_throw(env.tree, O_RDONLY | O_DIRECTORY);
  }
  void process_dir() {
    struct ::stat st;
    ::fstat(dfd, &st);
    procs->process_dir_with_fd(".", dfd, st);
  }
  void process_file(const std::string& name) {
    struct ::stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    procs->process_file(name, dfd, name, st);
  }
  // As create ends: the queue stored, the archive saved, the cache closed.
  void finish() {
    chunks->drain();
    archive->save();
    procs.reset();
    chunks.reset();
    archive.reset();
    cache->close();
  }
  ~CreateSession() {
    ::close(dfd);
    procs.reset();
    chunks.reset();
    archive.reset();
    cache.reset();
    r.reset();
    std::error_code ec;
    fs::remove_all(repo_path, ec);
    fs::remove_all(cache_path, ec);
  }
  std::string repo_path, cache_path;
  std::unique_ptr<BenchRepo> r;
  std::unique_ptr<LocalCache> cache;
  std::unique_ptr<Archive> archive;
  MetadataCollector collector;
  std::unique_ptr<ChunksProcessor> chunks;
  std::unique_ptr<FilesystemObjectProcessors> procs;
  int dfd = -1;
};

void BM_CreateVersusMemory(benchmark::State& state) {
  tune_allocator();  // as the program does at start
  tune_allocator_for("create");
  BenchEnv& env = BenchEnv::get();
  const unsigned workers = worker_threads();  // as create: ZELK_WORKERS or the CPUs we may use
  Spent create, memory, chunking, finish, first;
  size_t stored = 0;
  int run = 0;
  for (auto _ : state) {
    BenchRepo mem(env.base + "/repo-mem" + std::to_string(run));
    Key& mkey = *mem.manifest->key;
    RepoObj& mobjs = *mem.manifest->repo_objs;
    Chunker mchunker = get_chunker(default_chunker_params(), mkey.chunk_seed, false);
    {
      CreateSession cs(env, run, workers);
      create.time([&] { cs.process_dir(); });
      for (const auto& f : env.files) {
        double before = create.wall;
        create.time([&] { cs.process_file(fs::path(f).filename().string()); });
        if (f == env.files.front()) first.wall += create.wall - before;
        std::string data = os::read_file(f);
        memory.time([&] {
          ChunkCursor cursor = mchunker.chunkify(memory_reader(data));
          while (auto c = cursor.next()) stored += mobjs.format(mkey.id_hash(c->data), StableDict(), c->data).size();
        });
        chunking.time([&] {
          ChunkCursor cursor = mchunker.chunkify(memory_reader(data));
          while (auto c = cursor.next()) benchmark::DoNotOptimize(c->data.data());
        });
      }
      double before = create.wall;
      create.time([&] { cs.finish(); });
      finish.wall += create.wall - before;
    }
    ++run;
  }
  benchmark::DoNotOptimize(stored);
  double n = double(state.iterations()), mb = double(env.bytes) / 1e6 * n;
  state.SetBytesProcessed(env.bytes * int64_t(state.iterations()));
  state.counters["create_MB_per_s"] = mb / create.wall;
  state.counters["memory_MB_per_s"] = mb / memory.wall;
  state.counters["ratio_wall_pct"] = 100.0 * memory.wall / create.wall;
  state.counters["create_cpu_MB_per_s"] = mb / create.cpu;
  state.counters["memory_cpu_MB_per_s"] = mb / memory.cpu;
  state.counters["ratio_cpu_pct"] = 100.0 * memory.cpu / create.cpu;
  // With W workers the walk still chunks alone, and the rest (id hash, lz4, encryption) is
  // shared: the best a create can do is min(chunker alone, W x the rest of the serial work).
  const double chunk_s = chunking.wall, rest_s = std::max(memory.wall - chunking.wall, 1e-9);
  const double bound = std::min(mb / chunk_s, double(workers) * mb / rest_s);
  state.counters["workers"] = double(workers);
  state.counters["chunker_MB_per_s"] = mb / chunk_s;
  state.counters["bound_MB_per_s"] = bound;
  state.counters["ratio_bound_pct"] = 100.0 * (mb / create.wall) / bound;
  // Seconds of the save (repository and cache commit) and of the first file, which carries
  // the warm-up of the store and the cache.
  state.counters["save_close_s"] = finish.wall / n;
  state.counters["first_file_s"] = first.wall / n;
  state.counters["stored_ratio"] = double(stored) / (double(env.bytes) * n);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CreateVersusMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The create path on one large file (the tree's files joined into one), the whole of it as the
// command runs it, against the chunker alone and the serial composition on the same bytes in
// memory, each timed right before and right after the create (the mean of the two, so that a
// change of the machine's load weighs on both sides alike).
void BM_CreateOneLargeFile(benchmark::State& state) {
  tune_allocator();
  tune_allocator_for("create");
  BenchEnv& env = BenchEnv::get();
  const unsigned workers = worker_threads();
  const std::string name = "one-large-file";
  const std::string path = env.tree + "/" + name;
  std::string data;
  for (const auto& f : env.files) data += os::read_file(f);
  {
    int fd = os::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    os::write_all(fd, data);
    os::close_or_throw(fd);
  }
  BenchRepo mem(env.base + "/repo-mem-one");
  Key& mkey = *mem.manifest->key;
  RepoObj& mobjs = *mem.manifest->repo_objs;
  Chunker mchunker = get_chunker(default_chunker_params(), mkey.chunk_seed, false);
  Spent create, chunking, memory;
  int run = 100;
  auto chunk_alone = [&] {
    chunking.time([&] {
      ChunkCursor cursor = mchunker.chunkify(memory_reader(data));
      while (auto c = cursor.next()) benchmark::DoNotOptimize(c->data.data());
    });
  };
  auto composition = [&] {
    memory.time([&] {
      ChunkCursor cursor = mchunker.chunkify(memory_reader(data));
      while (auto c = cursor.next()) benchmark::DoNotOptimize(mobjs.format(mkey.id_hash(c->data), StableDict(), c->data));
    });
  };
  for (auto _ : state) {
    chunk_alone();
    composition();
    // The joined bytes are let go while the command's path runs, and read back after it:
    // held (a whole GiB), they made the create's writes to /dev/shm half as fast on a virtual
    // machine, which the command itself never meets.
    std::string().swap(data);
    {
      CreateSession cs(env, run++, workers);
      create.time([&] {
        cs.process_file(name);
        cs.finish();
      });
    }
    data = os::read_file(path);
    chunk_alone();
    composition();
  }
  ::unlink(path.c_str());
  const double n = double(state.iterations()), mb = double(data.size()) / 1e6 * n;
  const double chunk_s = chunking.wall / 2, memory_s = memory.wall / 2;
  const double rest_s = std::max(memory_s - chunk_s, 1e-9);
  const double bound = std::min(mb / chunk_s, double(workers) * mb / rest_s);
  state.SetBytesProcessed(int64_t(data.size()) * int64_t(state.iterations()));
  state.counters["workers"] = double(workers);
  state.counters["create_MB_per_s"] = mb / create.wall;
  state.counters["chunker_MB_per_s"] = mb / chunk_s;
  state.counters["memory_MB_per_s"] = mb / memory_s;
  state.counters["bound_MB_per_s"] = bound;
  // One worker: against the serial composition; more: against min(chunker, W x the rest).
  state.counters["ratio_wall_pct"] = 100.0 * memory_s / create.wall;
  state.counters["ratio_bound_pct"] = 100.0 * (mb / create.wall) / bound;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CreateOneLargeFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk
