// The `benchmark` command group: `crud` times whole create, extract and delete command lines
// against a real repository for file sets of all-zero and random files; `cpu` times the CPU-bound
// building blocks (chunkers, checksums, keyed hashes, ciphers, KDFs, compressors, MessagePack).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zelk/archiver/parser.h"

namespace zelk {

// One file set of `benchmark crud`.
struct CrudFileSet {
  std::string name;
  int64_t count;
  int64_t size;
  bool random;
};
// The six sets, or with _ZELK_BENCHMARK_CRUD_TEST set the two one-byte test sets.
std::vector<CrudFileSet> crud_file_sets();

// "%s-%-10s %9.2f MB/s (%d * %s %s files: %.2fs)" for one timed step.
std::string crud_result_line(char letter, const CrudFileSet& set, double seconds);

// The sizes and repetitions of `benchmark cpu`. Each line gives the total seconds of `*reps`
// timed runs, after untimed runs for `warmup_seconds` (one at the least). Tests use a small
// buffer, one repetition and no warm-up time.
struct CpuBenchmarkConfig {
  size_t buffer_size = 10000000;
  int reps = 100;          // chunkers, checksums, MACs, ciphers, msgpack
  int kdf_reps = 5;
  int compress_reps = 10;
  double warmup_seconds = 0.1;
};
// Runs every section of `benchmark cpu`, writing its lines to `out` as they are measured.
void benchmark_cpu(std::ostream& out, const CpuBenchmarkConfig& config = {});
// Makes the allocator keep freed memory of this process for reuse (no trimming, large blocks
// from the heap). The measured operations return buffers as large as their input; otherwise
// the allocator's history decides whether each call pays the page faults of fresh memory
// again, which in a virtual machine can cost more than the operation itself. Also used by
// the Google Benchmark programs that measure the same operations.
void keep_freed_memory_for_benchmarks();
// `size` pseudo-random bytes (xorshift64 from a fixed seed), the same in every process: the
// long stream of the chunker benchmark. (`benchmark cpu` cuts fresh random bytes, which give
// buzhash 3 to 5 pieces per 10 MB from run to run, a tenth more or less work.)
std::string cpu_benchmark_data(size_t size);
// A section header: the title, a blank and "=" up to the 64th column.
std::string cpu_section_header(const std::string& title);

void build_parser_benchmark(ParserBuildContext& ctx);

}  // namespace zelk
