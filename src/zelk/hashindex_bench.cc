// Hash index throughput at 10 million entries on one core, file read/write, and
// the cache synchroniser over a packed item stream.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <msgpack.hpp>
#include <random>
#include <vector>

#include "zelk/hashindex.h"
#include "zelk/helpers/msgpack_codec.h"

namespace zelk {
namespace {

constexpr size_t N = 10'000'000;

// Keys in one huge-page-backed block, so that picking a random key does not
// itself cost a TLB miss and the figures show the index alone.
struct Keys {
  char* p;
  std::string_view operator[](size_t i) const { return {p + i * 32, 32}; }
};
const Keys& keys() {
  static Keys k = [] {
    size_t bytes = (N * 32 + (size_t{2} << 20)) & ~((size_t{2} << 20) - 1);
    char* p = static_cast<char*>(std::aligned_alloc(size_t{2} << 20, bytes));
    madvise(p, bytes, MADV_HUGEPAGE);
    std::mt19937_64 g(42);
    for (size_t i = 0; i < N * 4; ++i) {
      uint64_t x = g();
      std::memcpy(p + i * 8, &x, 8);
    }
    return Keys{p};
  }();
  return k;
}

long rss_bytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Share of the process's anonymous memory that sits on transparent huge pages:
// random probes over a table on 4 KiB pages miss the TLB on almost every access.
double huge_page_share() {
  FILE* f = fopen("/proc/self/smaps_rollup", "r");
  if (!f) return -1;
  char line[256];
  double anon = 0, huge = 0;
  while (fgets(line, sizeof line, f)) {
    double kb;
    if (sscanf(line, "Anonymous: %lf kB", &kb) == 1) anon = kb;
    if (sscanf(line, "AnonHugePages: %lf kB", &kb) == 1) huge = kb;
  }
  fclose(f);
  return anon > 0 ? huge / anon : 0;
}

template <class Ix, class E>
void insert_all(Ix& ix, E e) {
  const auto& k = keys();
  for (size_t i = 0; i < N; ++i) ix.set(k[i], e);
}

template <class Ix>
Ix& filled() {
  static Ix ix = [] {
    Ix x;
    if constexpr (std::is_same_v<Ix, NSIndex>) insert_all(x, NSIndexEntry{1, 2, 3});
    else insert_all(x, ChunkIndexEntry{1, 2});
    return x;
  }();
  return ix;
}

template <class Ix>
void BM_Insert(benchmark::State& st) {
  keys();
  for (auto _ : st) {
    long before = rss_bytes();
    Ix ix;
    if constexpr (std::is_same_v<Ix, NSIndex>) insert_all(ix, NSIndexEntry{1, 2, 3});
    else insert_all(ix, ChunkIndexEntry{1, 2});
    st.PauseTiming();
    st.counters["bytes_per_entry"] = static_cast<double>(ix.memory_bytes()) / N;
    st.counters["rss_bytes_per_entry"] = static_cast<double>(rss_bytes() - before) / N;
    st.counters["huge_page_share"] = huge_page_share();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * N));
}

template <class Ix>
void BM_LookupHit(benchmark::State& st) {
  const Ix& ix = filled<Ix>();
  const auto& k = keys();
  // The keys to look up arrive as a stream (callers hold the id they just hashed or
  // read), so they are laid out in lookup order: what is timed is the index's own
  // memory traffic, not a random fetch of the key from the 320 MB key block.
  std::mt19937_64 g(1);
  constexpr size_t M = size_t{1} << 20;
  std::vector<char> stream(M * 32);
  for (size_t j = 0; j < M; ++j) std::memcpy(stream.data() + j * 32, k[g() % N].data(), 32);
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : st) {
    auto e = ix.get(std::string_view(stream.data() + (i++ & (M - 1)) * 32, 32));
    sum += e->size;
  }
  benchmark::DoNotOptimize(sum);
  st.counters["huge_page_share"] = huge_page_share();
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// The same hits through the batched form, for callers that hold many ids at once
// (statistics against the master index, lists of ids to fetch).
template <class Ix>
void BM_LookupHitBatch(benchmark::State& st) {
  const Ix& ix = filled<Ix>();
  const auto& k = keys();
  std::mt19937_64 g(1);
  constexpr size_t M = size_t{1} << 20, B = 64;
  std::vector<char> stream(M * 32);
  for (size_t j = 0; j < M; ++j) std::memcpy(stream.data() + j * 32, k[g() % N].data(), 32);
  std::vector<std::string_view> views;
  for (size_t j = 0; j < M; ++j) views.emplace_back(stream.data() + j * 32, 32);
  std::optional<typename std::decay_t<decltype(*ix.get(views[0]))>> out[B];
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : st) {
    ix.get_many(views.data() + (i & (M - 1)), B, out);
    i += B;
    for (const auto& e : out) sum += e->size;
  }
  benchmark::DoNotOptimize(sum);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * B));
}

// Ids the index does not hold (new data during a backup): each probe runs to the
// end of its cluster, and a false tag match costs a record fetch.
template <class Ix>
void BM_LookupMiss(benchmark::State& st) {
  const Ix& ix = filled<Ix>();
  std::mt19937_64 g(2);
  constexpr size_t M = size_t{1} << 20;
  std::vector<char> stream(M * 32);
  for (size_t j = 0; j < M * 4; ++j) {
    uint64_t x = g();
    std::memcpy(stream.data() + j * 8, &x, 8);
  }
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : st) found += ix.contains(std::string_view(stream.data() + (i++ & (M - 1)) * 32, 32));
  benchmark::DoNotOptimize(found);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

template <class Ix>
void BM_WriteFile(benchmark::State& st) {
  const Ix& ix = filled<Ix>();
  std::string path = "/tmp/zelk-bench-index-" + std::to_string(getpid());
  for (auto _ : st) ix.write(path);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * ix.written_size()));
  std::filesystem::remove(path);
}

// Peak resident memory since the last reset_peak_rss(), from /proc.
long peak_rss_bytes() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}
void reset_peak_rss() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f) {
    fputs("5", f);
    fclose(f);
  }
}

// The same file read from the disk, not the page cache: its pages are dropped
// before every read. BM_DiskRead is the reference, a plain read(2) of that file.
void drop_cached(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

template <class Ix>
void read_file(benchmark::State& st, bool cold) {
  const Ix& ix = filled<Ix>();
  std::string path = "/tmp/zelk-bench-index-" + std::to_string(getpid());
  ix.write(path);
  // One read untimed: the first use of fresh memory in a virtual machine costs
  // the host's page faults, which would land on the first timed read alone.
  benchmark::DoNotOptimize(Ix::read(path).size());
  for (auto _ : st) {
    st.PauseTiming();
    if (cold) drop_cached(path);
    long before = rss_bytes();
    reset_peak_rss();
    st.ResumeTiming();
    Ix back = Ix::read(path);
    benchmark::DoNotOptimize(back.size());
    st.PauseTiming();
    // Everything the read held at its peak (table plus any temporary memory),
    // and how much of the table sits on huge pages.
    st.counters["peak_bytes_per_entry"] = static_cast<double>(peak_rss_bytes() - before) / N;
    st.counters["huge_page_share"] = huge_page_share();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * ix.written_size()));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * N));
  std::filesystem::remove(path);
}

template <class Ix>
void BM_ReadFile(benchmark::State& st) {
  read_file<Ix>(st, false);
}
template <class Ix>
void BM_ReadFileCold(benchmark::State& st) {
  read_file<Ix>(st, true);
}

void BM_DiskRead(benchmark::State& st) {
  const ChunkIndex& ix = filled<ChunkIndex>();
  std::string path = "/tmp/zelk-bench-index-" + std::to_string(getpid());
  ix.write(path);
  std::vector<char> buf(size_t{1} << 20);
  for (auto _ : st) {
    st.PauseTiming();
    drop_cached(path);
    st.ResumeTiming();
    int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * ix.written_size()));
  std::filesystem::remove(path);
}

// Items in the shape an archive writes, ten chunk references each on average,
// ids drawn from 1 million known chunks.
void BM_CacheSync(benchmark::State& st) {
  constexpr size_t IDS = 1'000'000, ITEMS = 200'000;
  std::mt19937_64 g(5);
  std::vector<std::string> ids(IDS);
  ChunkIndex base(IDS);
  for (auto& s : ids) {
    s.resize(32);
    for (size_t i = 0; i < 32; i += 8) {
      uint64_t x = g();
      std::memcpy(s.data() + i, &x, 8);
    }
    base.set(s, {1, 1000});
  }
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  size_t refs = 0;
  for (size_t it = 0; it < ITEMS; ++it) {
    pk.pack_map(8);
    pk.pack(std::string("path"));
    pk.pack(std::string("home/user/some/directory/file-") + std::to_string(it));
    pk.pack(std::string("mode"));
    pk.pack(0100644);
    pk.pack(std::string("uid"));
    pk.pack(1000);
    pk.pack(std::string("gid"));
    pk.pack(1000);
    pk.pack(std::string("user"));
    pk.pack(std::string("user"));
    pk.pack(std::string("mtime"));
    pk.pack_ext(8, -1);
    pk.pack_ext_body("\0\0\0\0abcd", 8);
    pk.pack(std::string("size"));
    pk.pack(uint64_t{12345678});
    pk.pack(std::string("chunks"));
    uint32_t n = static_cast<uint32_t>(g() % 21);
    pk.pack_array(n);
    for (uint32_t c = 0; c < n; ++c) {
      pk.pack_array(2);
      pk.pack_bin(32);
      pk.pack_bin_body(ids[g() % IDS].data(), 32);
      pk.pack(static_cast<uint32_t>(g() % 2'000'000));
    }
    refs += n;
  }
  std::string_view data(buf.data(), buf.size());
  for (auto _ : st) {
    st.PauseTiming();
    ChunkIndex ix(IDS);
    ix.merge(base);
    st.ResumeTiming();
    CacheSynchronizer cs(ix);
    for (size_t off = 0; off < data.size(); off += 65536) cs.feed(data.substr(off, 65536));
    benchmark::DoNotOptimize(ix.size());
  }
  st.counters["chunk_refs_per_second"] =
      benchmark::Counter(static_cast<double>(refs * st.iterations()), benchmark::Counter::kIsRate);
  st.counters["items_per_second_"] =
      benchmark::Counter(static_cast<double>(ITEMS * st.iterations()), benchmark::Counter::kIsRate);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

BENCHMARK(BM_Insert<ChunkIndex>)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert<NSIndex>)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupHit<ChunkIndex>);
BENCHMARK(BM_LookupHit<NSIndex>);
BENCHMARK(BM_LookupHitBatch<ChunkIndex>);
BENCHMARK(BM_LookupHitBatch<NSIndex>);
BENCHMARK(BM_LookupMiss<ChunkIndex>);
BENCHMARK(BM_LookupMiss<NSIndex>);
BENCHMARK(BM_WriteFile<ChunkIndex>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile<ChunkIndex>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFile<NSIndex>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile<NSIndex>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskRead)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileCold<ChunkIndex>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileCold<NSIndex>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheSync)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk
