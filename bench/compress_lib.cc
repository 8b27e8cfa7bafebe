// The libraries' own time for bench/compress_small_chunks: the plain one-shot call of each
// compression library on every file of a directory, as one chunk each, with the process's
// default allocator. Also writes the bench's random chunk files.
// Usage: compress_lib random DIR COUNT SIZE SEED
//        compress_lib run SPEC DIR THREADS [REPS]  (prints "seconds input_bytes output_bytes")
#include <dirent.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gen_common.h"

namespace {

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) gen::die("open " + p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// COUNT files of SIZE random bytes; text chunks are cut from gen_text's output by the script.
int generate(const std::string& dir, size_t count, size_t size, uint64_t seed) {
  gen::Rng rng(seed);
  gen::make_dir(dir);
  std::string data;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/c%05zu", i);
    gen::fill_random(rng, data, size);
    gen::write_file(dir + name, data);
  }
  return 0;
}

// One plain library call per chunk, as a program would make it without keeping anything.
size_t compress_once(const std::string& name, int level, const std::string& in, std::string& out) {
  if (name == "lz4") {
    out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    return static_cast<size_t>(
        LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size())));
  }
  if (name == "zstd") {
    out.resize(ZSTD_compressBound(in.size()));
    return ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  }
  if (name == "zlib") {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    out.resize(n);
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
              static_cast<uLong>(in.size()), level);
    return n;
  }
  if (name == "lzma") {
    out.resize(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32, nullptr,
                            reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    return pos;
  }
  if (name == "none") return in.size();
  std::fprintf(stderr, "compress_lib: unknown compressor %s\n", name.c_str());
  std::exit(2);
}

int run(const std::string& spec, const std::string& dir, int threads, int reps) {
  const size_t comma = spec.find(',');
  const std::string name = spec.substr(0, comma);
  const int level = comma == std::string::npos ? (name == "zstd" ? 3 : 6) : std::stoi(spec.substr(comma + 1));
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) gen::die("opendir " + dir);
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> chunks;  // read first: the timing is the compression alone
  for (const auto& n : names) chunks.push_back(read_file(n));
  const size_t calls = chunks.size() * static_cast<size_t>(reps);  // each chunk REPS times
  std::atomic<size_t> next{0}, in_bytes{0}, out_bytes{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      std::string out;
      for (size_t i; (i = next++) < calls;) {
        const std::string& in = chunks[i % chunks.size()];
        in_bytes += in.size();
        out_bytes += compress_once(name, level, in, out);
      }
    });
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %zu %zu\n", secs, in_bytes.load(), out_bytes.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "random" && argc == 6) return generate(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoull(argv[5]));
  if (mode == "run" && (argc == 5 || argc == 6))
    return run(argv[2], argv[3], std::stoi(argv[4]), argc == 6 ? std::stoi(argv[5]) : 1);
  std::fprintf(stderr,
               "usage: compress_lib random DIR COUNT SIZE SEED\n"
               "       compress_lib run SPEC DIR THREADS [REPS]\n");
  return 2;
}
