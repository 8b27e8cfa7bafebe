/*
 * Implements two benchmark commands. The crud one writes generated files, runs whole create,
 * extract and delete command lines through the archiver against a given repository, and turns the
 * time of four of those steps into throughput. The cpu one runs chunking, hashing, encryption, key
 * derivation, compression and packing on data in memory and prints the total seconds of the
 * repetitions. For crud the order counts: a file set is written, measured and removed before the
 * next one, and later steps depend on the archives and cache entries of earlier ones.
 */
#include "zelk/archiver/benchmark_cmd.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/checksums.h"
#include "zelk/chunker.h"
#include "zelk/compress.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/low_level.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/time.h"
#include "zelk/item.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

// The total seconds of `reps` timed runs of `op`, after untimed runs for `warmup_seconds`
// (one at the least). After another operation or a pause, the memory-bound operations start
// slow and take some ten milliseconds to settle (lz4 and the fixed chunker: the first five
// runs up to twice as long as the later ones, with no page fault and no context switch),
// which one untimed run did not cover; Google Benchmark's estimation passes run the operation
// just before its timed pass, so it never measures that. Nothing but the operation inside
// the timed loop, and a look at the signal flags after each run: a whole line can take a
// minute (lzma,6), and Ctrl-C or SIGTERM must not wait for it.
template <class F>
double timed(const CpuBenchmarkConfig& cfg, int reps, F&& op) {
  // The body runs before the limit is tested, so a warm-up of 0 still gives one untimed run. With
  // 0.1 s and an operation of 40 ms there are three, ending at 40, 80 and 120 ms.
  const double w0 = monotonic();
  do {
    op();
    check_signals();
  } while (monotonic() - w0 < cfg.warmup_seconds);
  const double t0 = monotonic();
  for (int i = 0; i < reps; ++i) {
    op();
    check_signals();
  }
  return monotonic() - t0;
}

// Keeps a result alive so the compiler cannot drop the work that made it.
template <class T>
void keep(const T& v) {
  // The empty asm takes the address of v and claims to touch memory, so the compiler must have the
  // value written there, while the asm text itself adds no instruction.
  asm volatile("" : : "g"(&v) : "memory");
}

// ---- crud -----------------------------------------------------------------

const std::string& zeros() {
  static const std::string z(1 << 20, '\0');
  return z;
}

void write_input_file(const std::string& path, const CrudFileSet& set) {
  platform::SyncFile f(path, std::nullopt, true);  // created new (O_EXCL)
  if (set.random) {
    f.write(low_level::random_bytes(static_cast<size_t>(set.size)));
  } else {
    // Writes 1 MiB pieces and a shorter last one: 100,000,000 bytes take 95 full pieces and one of
    // 385,280. A size of 0 writes nothing.
    for (int64_t left = set.size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros().size())));
      f.write(std::string_view(zeros()).substr(0, n));
      left -= static_cast<int64_t>(n);
    }
  }
  f.close();
}

struct CrudTimes {
  double create = 0, read = 0, update = 0, del = 0;
};

CrudTimes measure_crud(Archiver& self, const std::string& repo, const std::string& dir) {
  struct Step {
    const char* what;
    std::vector<std::string> args;
    double* timed_as;
  };
  CrudTimes t;
  // The order carries the meaning. crud1 is made without the files cache and stays to the end, so
  // its chunks are still in the repository when the update is timed, and it is there to extract.
  // crud2 fills the cache and is deleted untimed; crud3 then finds the input files unchanged,
  // which is what the update figure measures. The last step removes the last of the three
  // archives.
  const std::vector<Step> steps = {
      {"create", {"create", "--compression=none", "--files-cache=disabled", "zelk-benchmark-crud1", dir}, &t.create},
      {"create", {"create", "--compression=none", "zelk-benchmark-crud2", dir}, nullptr},
      {"delete", {"delete", "-a", "zelk-benchmark-crud2"}, nullptr},
      {"create", {"create", "--compression=none", "zelk-benchmark-crud3", dir}, &t.update},
      {"delete", {"delete", "-a", "zelk-benchmark-crud3"}, nullptr},
      {"extract", {"extract", "zelk-benchmark-crud1", "--dry-run"}, &t.read},
      {"delete", {"delete", "-a", "zelk-benchmark-crud1"}, &t.del},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::string> words{"--repo=" + repo};
    words.insert(words.end(), steps[i].args.begin(), steps[i].args.end());
    // The archive name is the last word of a delete and the last but one of create and extract,
    // where the directory or --dry-run follows it: step 1 becomes 'step 1 (create
    // zelk-benchmark-crud1)'. A new step has to keep to that layout. The std::string makes the
    // comparison one of text, not of pointers.
    const std::string step = "step " + std::to_string(i + 1) + " (" + steps[i].what + " " +
                             steps[i].args[steps[i].args.size() - (steps[i].what == std::string("delete") ? 1 : 2)] +
                             ")";
    double t0 = monotonic();
    int rc;
    try {
      rc = self.run_command_line(words);
    } catch (const Error&) {
      logger.error("benchmark crud: %s failed:", step);
      throw;
    }
    double dt = monotonic() - t0;
    // A non-zero code ends the benchmark, so the time of a step that did not fully succeed never
    // becomes a figure.
    if (rc != 0) throw Error("benchmark crud: " + step + " ended with exit code " + std::to_string(rc) + ".");
    if (steps[i].timed_as) *steps[i].timed_as = dt;
  }
  return t;
}

int do_benchmark_crud(Archiver& self, Namespace& ns) {
  Location location = ns.get<Location>("location");
  if (!location.valid) throw Error("missing repository, please use --repo or ZELK_REPO env var!");
  const std::string repo = location.canonical_path();
  // A directory of its own below PATH, because it is removed with its whole content after each
  // set. That is also why an existing one is refused; lstat makes even a dangling symbolic link
  // count as existing.
  const std::string dir = ns.get<std::string>("path") + "/zelk-test-data";
  for (const auto& set : crud_file_sets()) {
    struct ::stat st;
    if (os::lstat(dir, &st) == 0)
      throw Error("benchmark crud: the input directory " + dir + " exists already; it is left as it is.");
    if (errno != ENOENT) throw_os_error(errno, dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), dir);
    CrudTimes t;
    try {
      // Writing happens inside the try block as well, so a failure halfway, a full disk for
      // instance, still leads to the removal of the files made so far.
      for (int64_t i = 0; i < set.count; ++i) write_input_file(dir + "/file_" + std::to_string(i), set);
      t = measure_crud(self, repo, dir);
    } catch (...) {
      // The result of this removal is ignored, so that the original exception is the one that
      // reaches the caller.
      std::filesystem::remove_all(dir, ec);
      throw;
    }
    // Here a failed removal is an error: a directory left over would make the check at the top of
    // the loop refuse the next set.
    std::filesystem::remove_all(dir, ec);
    if (ec) throw_os_error(ec.value(), dir);
    std::cout << crud_result_line('C', set, t.create) << "\n"
              << crud_result_line('R', set, t.read) << "\n"
              << crud_result_line('U', set, t.update) << "\n"
              << crud_result_line('D', set, t.del) << "\n";
    std::cout.flush();
  }
  return EXIT_SUCCESS_;
}

// ---- cpu --------------------------------------------------------------------

std::string result_line(const std::string& label, size_t width, const std::string& size, double seconds) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-*s %-10s %.3fs\n", static_cast<int>(width), label.c_str(), size.c_str(), seconds);
  return buf;
}

// The passphrase and salts of the KDF figures: constants of the benchmark, no repository's secrets.
constexpr std::string_view BENCH_PASSPHRASE = "benchmarkpwd";
constexpr std::string_view BENCH_PBKDF2_SALT = "zelk-benchmark-pbkdf2-salt-32byt";

std::string argon2_bench_salt() {
  std::string s;
  for (size_t i = 0; i < ARGON2_SALT_BYTES; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

int do_benchmark_cpu(Archiver&, Namespace&) {
  benchmark_cpu(std::cout);
  return EXIT_SUCCESS_;
}

const char* const kCrudEpilog = R"(
This command benchmarks zelk CRUD (create, read, update, delete) operations.

It creates input data below the given PATH and backups this data into the given REPO
(``--repo`` or ``ZELK_REPO``).
The REPO must already exist (it could be a fresh empty repo or an existing repo, the
command will create / read / update / delete some archives named zelk-benchmark-crud\* there.

Make sure you have free space there, you'll need about 1GB each (+ overhead).

If your repository is encrypted and zelk needs a passphrase to unlock the key, use::

    ZELK_PASSPHRASE=mysecret zelk benchmark crud --repo REPO PATH

Measurements are done with different input file sizes and counts.
The file contents are very artificial (either all zero or all random),
thus the measurement results do not necessarily reflect performance with real data.
Also, due to the kind of content used, no compression is used in these benchmarks.

C- == zelk create (1st archive creation, no compression, do not use files cache)
      C-Z- == all-zero files. full dedup, this is primarily measuring reader/chunker/hasher.
      C-R- == random files. no dedup, measuring throughput through all processing stages.

R- == zelk extract (extract archive, dry-run, do everything, but do not write files to disk)
      R-Z- == all zero files. Measuring heavily duplicated files.
      R-R- == random files. No duplication here, measuring throughput through all processing
      stages, except writing to disk.

U- == zelk create (2nd archive creation of unchanged input files, measure files cache speed)
      The throughput value is kind of virtual here, it does not actually read the file.
      U-Z- == needs to check the 2 all-zero chunks' existence in the repo.
      U-R- == needs to check existence of a lot of different chunks in the repo.

D- == zelk delete archive (delete last remaining archive, measure deletion; like every
      delete it does not compact, zelk compact frees the space later)
      D-Z- == few chunks to delete.
      D-R- == many chunks to delete.

Please note that there might be quite some variance in these measurements.
Try multiple measurements and having a otherwise idle machine (and network, if you use it).
)";

const char* const kCpuEpilog = R"(
This command benchmarks misc. CPU bound zelk operations.

It creates input data in memory, runs the operation and then displays throughput.
To reduce outside influence on the timings, please make sure to run this with:

- an otherwise as idle as possible machine
- enough free memory so there will be no slow down due to paging activity
)";

}  // namespace

std::vector<CrudFileSet> crud_file_sets() {
  if (std::getenv("_ZELK_BENCHMARK_CRUD_TEST")) return {{"Z-TEST", 1, 1, false}, {"R-TEST", 1, 1, true}};
  return {
      {"Z-BIG", 10, 100000000, false},   {"R-BIG", 10, 100000000, true},
      {"Z-MEDIUM", 1000, 1000000, false}, {"R-MEDIUM", 1000, 1000000, true},
      {"Z-SMALL", 10000, 10000, false},  {"R-SMALL", 10000, 10000, true},
  };
}

std::string crud_result_line(char letter, const CrudFileSet& set, double seconds) {
  // Decimal megabytes: 10 files of 100,000,000 bytes in 20 s give 1000 / 20 = 50.00 MB/s. The
  // conversion to double comes before the multiplication, so the product cannot overflow an
  // integer.
  double mbps = static_cast<double>(set.count) * static_cast<double>(set.size) / 1e6 / seconds;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%c-%-10s %9.2f MB/s (%lld * %s %s files: %.2fs)", letter, set.name.c_str(), mbps,
                static_cast<long long>(set.count), format_file_size(static_cast<double>(set.size)).c_str(),
                set.random ? "random" : "all-zero", seconds);
  return buf;
}

std::string cpu_section_header(const std::string& title) {
  std::string h = title + " ";
  if (h.size() < 64) h.append(64 - h.size(), '=');
  return h;
}

void keep_freed_memory_for_benchmarks() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest: every buffer of 10 MB from the heap
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // The heap's first 60 MB (the input and every output buffer) in huge pages where the kernel
  // gives them: with small pages, where a process's buffers fall in the caches varies from one
  // process to the next, and so did the memory-bound lines, by a fifth either way. Freed, the
  // blocks stay in the heap (the trim threshold above).
  constexpr size_t kBlock = size_t{30} << 20, kHuge = size_t{2} << 20;
  // Two blocks of 30 MB rather than one of 60, since a request above the 32 MB threshold set above
  // would be served by mmap and not come from the heap. Both are held until the advice is given;
  // freeing the first early would let the second reuse its place.
  void* blocks[2] = {std::malloc(kBlock), std::malloc(kBlock)};
  for (void* b : blocks) {
    if (!b) continue;
    // The start is rounded up and the end down to multiples of 2 MiB, so that the advice covers
    // whole huge pages inside the block. A block from 5 to 35 MiB is advised from 6 to 34 MiB,
    // that is 14 huge pages. The mask works because kHuge is a power of two.
    auto lo = (reinterpret_cast<uintptr_t>(b) + kHuge - 1) & ~(kHuge - 1);
    auto hi = (reinterpret_cast<uintptr_t>(b) + kBlock) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  for (void* b : blocks) std::free(b);
}

// Fills the string from a xorshift generator with a fixed start, so equal sizes give equal bytes
// and a shorter result is a prefix of a longer one. A size of 20 is filled in steps of 8, 8 and 4
// bytes.
std::string cpu_benchmark_data(size_t size) {
  std::string d(size, '\0');
  // The start must not be 0, as the shifts and xors would then yield 0 for ever.
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(d.data() + i, &x, std::min<size_t>(8, size - i));
  }
  return d;
}

void benchmark_cpu(std::ostream& out, const CpuBenchmarkConfig& cfg) {
  // Has to run before the buffers are allocated, so that they can land in the prepared part of the
  // heap.
  keep_freed_memory_for_benchmarks();
  const std::string buf = low_level::random_bytes(cfg.buffer_size);
  const std::string key32 = low_level::random_bytes(32);
  const std::string key16 = low_level::random_bytes(16);
  const std::string key12 = low_level::random_bytes(12);
  // The timing is an argument of the call, so it has finished before the line is printed; the
  // flush then shows the result at once, while slower lines are still to come.
  auto line = [&](const std::string& label, size_t width, const std::string& size, double s) {
    out << result_line(label, width, size, s);
    out.flush();
  };
  auto header = [&](const std::string& title) {
    out << cpu_section_header(title) << "\n";
    out.flush();
  };

  header("Chunkers");
  for (const char* spec : {"buzhash,19,23,21,4095", "fixed,1048576"}) {
    // Made once per spec outside the timed runs; a run opens a new cursor over the same buffer and
    // draws chunks until none is left.
    Chunker ch = get_chunker(ChunkerParams(spec), 0, false);
    // The size column is fixed text, not computed from cfg: '1GB' is true when buffer_size times
    // reps comes to that.
    line(spec, 24, "1GB", timed(cfg, cfg.reps, [&] {
           ChunkCursor cur = ch.chunkify(memory_reader(buf));
           while (auto c = cur.next()) keep(*c);
         }));
  }

  header("Non-cryptographic checksums / hashes");
  line("xxh64", 24, "1GB", timed(cfg, cfg.reps, [&] { keep(XXH64(buf.data(), buf.size(), 0)); }));
  line("crc32 (zlib)", 24, "1GB", timed(cfg, cfg.reps, [&] { keep(crc32(buf)); }));

  header("Cryptographic hashes / MACs");
  line("hmac-sha256", 24, "1GB", timed(cfg, cfg.reps, [&] { keep(low_level::hmac_sha256(key32, buf)); }));
  line("blake2b-256", 24, "1GB", timed(cfg, cfg.reps, [&] { keep(low_level::blake2b_256(key32, buf)); }));

  header("Encryption");
  const uint64_t iv16 = low_level::bytes_to_long(std::string_view(key16).substr(8));
  const uint64_t iv12 = low_level::bytes_to_long(std::string_view(key12).substr(6));  // the 48-bit counter
  // The cipher is constructed inside the operation, so its setup is part of the figure and the
  // runs start from the same iv.
  line("aes-256-ctr-hmac-sha256", 24, "1GB", timed(cfg, cfg.reps, [&] {
         low_level::AES256_CTR_HMAC_SHA256 c(key32, key32, iv16, 1, 1);
         keep(c.encrypt(buf, "X"));
       }));
  const std::string key128 = key32 + key32 + key32 + key32;
  line("aes-256-ctr-blake2b", 24, "1GB", timed(cfg, cfg.reps, [&] {
         low_level::AES256_CTR_BLAKE2b c(key128, key32, iv16, 1, 1);
         keep(c.encrypt(buf, "X"));
       }));
  line("aes-256-ocb", 24, "1GB", timed(cfg, cfg.reps, [&] {
         low_level::AES256_OCB c(key32, iv12, 1, 1);
         keep(c.encrypt(buf, "X"));
       }));
  line("chacha20-poly1305", 24, "1GB", timed(cfg, cfg.reps, [&] {
         low_level::CHACHA20_POLY1305 c(key32, iv12, 1, 1);
         keep(c.encrypt(buf, "X"));
       }));

  header("KDFs (slow is GOOD, use argon2!)");
  const Passphrase pass{std::string(BENCH_PASSPHRASE)};
  // The size column holds the number of derivations instead of a data amount. The iteration count
  // is the shared constant, so the figure changes with it.
  line("pbkdf2", 24, std::to_string(cfg.kdf_reps), timed(cfg, cfg.kdf_reps, [&] {
         keep(FlexiKey::pbkdf2(pass, BENCH_PBKDF2_SALT, PBKDF2_ITERATIONS, 32));
       }));
  const std::string asalt = argon2_bench_salt();
  line("argon2", 24, std::to_string(cfg.kdf_reps), timed(cfg, cfg.kdf_reps, [&] {
         keep(FlexiKey::argon2(pass, 64, asalt, ARGON2_TIME_COST, ARGON2_MEMORY_COST, ARGON2_PARALLELISM,
                               ARGON2_TYPE));
       }));

  header("Compression");
  for (const char* spec : {"lz4", "zstd,1", "zstd,3", "zstd,5", "zstd,10", "zstd,16", "zstd,22", "zlib,0", "zlib,6",
                           "zlib,9", "lzma,0", "lzma,6", "lzma,9"}) {
    // One compressor per spec, made before the timing and reused over the runs. The input is the
    // random buffer, which hardly compresses, so the figures describe that case.
    std::unique_ptr<Compressor> comp = CompressionSpec(spec).compressor();
    line(spec, 12, "0.1GB", timed(cfg, cfg.compress_reps, [&] {
           CompressionMeta meta;
           keep(comp->compress(meta, buf));
         }));
  }

  header("msgpack");
  Item item{{"path", "/foo/bar/baz"}, {"mode", 660}, {"mtime", 1234567}};
  // Holds 1000 copies of one item; with cfg.reps at 100 the timed runs pack the 100k named in the
  // label. The list is built beforehand, so its construction is not timed.
  Value::List items(1000, item.as_dict());
  const Value list(std::move(items));
  line("msgpack", 12, "100k Items", timed(cfg, cfg.reps, [&] { keep(packb(list)); }));
}

void build_parser_benchmark(ParserBuildContext& ctx) {
  ArgumentParser& bench = ctx.subparsers.add_parser(
      "benchmark", {"", "Benchmark command", {}, false, "benchmark command", {&ctx.mid_common_parser}});
  set_group_fallback(bench);
  auto& subs = bench.add_subparsers("required arguments", "", "<command>");

  ArgumentParser& crud = subs.add_parser(
      "crud", {"", "Benchmark Create, Read, Update, Delete for archives.", command_epilog(kCrudEpilog), false,
               "benchmarks zelk CRUD (create, extract, update, delete).", {&ctx.common_parser}});
  // PATH need not exist: the handler creates it along with its subdirectory, and removes just the
  // subdirectory afterwards.
  crud.add_argument({"path"}, Arg().metavar("PATH").help("path were to create benchmark input data"));
  set_handler(crud, "benchmark crud", do_benchmark_crud);

  ArgumentParser& cpu = subs.add_parser(
      "cpu", {"", "Benchmark CPU bound operations.", command_epilog(kCpuEpilog), false,
              "benchmarks zelk CPU bound operations.", {&ctx.common_parser}});
  set_handler(cpu, "benchmark cpu", do_benchmark_cpu);
}

}  // namespace zelk
