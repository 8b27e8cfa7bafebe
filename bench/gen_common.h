// What the corpus generators of bench/ share: a fast deterministic generator, random fill and
// the file writing, each failure ending the program with exit code 2. Header-only, so that each
// generator still builds from its one source file.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gen {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// xorshift64*: fast and good enough to defeat compression and deduplication.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t state) : s(state ? state : kGolden) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  // Standard normal by Box-Muller, with our own generator so sizes do not depend on the library.
  double normal() {
    double u = 1.0 - unit(), v = unit();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), std::strerror(errno));
  std::exit(2);
}

inline void make_dir(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0) die("mkdir " + p);
}

inline void write_file(const std::string& p, const std::string& data) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("open " + p);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) die("write " + p);
  if (std::fclose(f) != 0) die("close " + p);
}

inline void fill_random(Rng& rng, std::string& out, uint64_t n) {
  out.resize(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng.next();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng.next());
}

}  // namespace gen
