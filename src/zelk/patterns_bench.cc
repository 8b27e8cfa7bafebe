// Path decisions per second of PatternMatcher over 100k generated paths, with 10
// sh:/pp: patterns (the common case) and with 100 patterns of all five styles.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "zelk/patterns.h"

namespace zelk {
namespace {

// The list is built on the first call and kept, so both benchmarks time the same paths. The
// constant seed makes the list repeat from run to run.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> p = [] {
    static const char* dirs[] = {"home", "user", "src", "build", "cache", "docs", "photos", "2018",
                                 "music", "tmp", "lib", "include", "node_modules", ".git", "var"};
    static const char* exts[] = {".c", ".h", ".o", ".jpg", ".txt", ".log", ".tmp", "", ".py", ".odt"};
    std::mt19937 rng(42);
    std::vector<std::string> out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
      std::string s;
      // Between 1 and 7 directory levels come before the file name.
      int depth = 1 + static_cast<int>(rng() % 7);
      for (int d = 0; d < depth; ++d) {
        s += dirs[rng() % 15];
        s += '/';
      }
      s += "file" + std::to_string(rng() % 1000) + exts[rng() % 10];
      // Every 50th path gets the byte, so 2000 of the 100000.
      if (i % 50 == 0) s += "\xff";  // a few names that are not UTF-8
      out.push_back(std::move(s));
    }
    return out;
  }();
  return p;
}

// The lines are parsed and the matcher is built before the timed loop, so only match() is
// measured. The matcher's fallback is true, which means a path that no line matches counts as
// taken.
void run(benchmark::State& state, const std::vector<std::string>& lines) {
  PatternOptions o;
  for (const auto& l : lines) o.add_pattern_line(l);
  PatternMatcher m(true);
  m.add_inclexcl(o.patterns);
  const auto& ps = paths();
  size_t taken = 0;
  for (auto _ : state) {
    for (const auto& p : ps) taken += m.match(p);
  }
  // Without a use of the sum the compiler could drop the match() calls as dead code.
  benchmark::DoNotOptimize(taken);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ps.size()));
}

void BM_Match10ShPp(benchmark::State& state) {
  run(state, {"- sh:**/*.o", "- sh:**/.git", "- sh:home/*/cache", "+ sh:home/user/src/**/*.c",
              "- sh:**/node_modules/", "- pp:var/tmp", "- pp:build/lib", "- sh:tmp/*.tmp",
              "+ pp:home/user/docs", "- sh:**/*.log"});
}
BENCHMARK(BM_Match10ShPp)->Unit(benchmark::kMillisecond);

void BM_Match100Mixed(benchmark::State& state) {
  std::vector<std::string> lines;
  // 20 rounds of five lines make the 100 patterns. The styles alternate, so no style is grouped at
  // the front or the end of the list.
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    lines.push_back("- sh:home/*/project" + n + "/**/*.o");
    lines.push_back("- pp:var/cache" + n);
    lines.push_back("- fm:*/build" + n + "/*");
    lines.push_back("- re:^src/.*\\.gen" + n + "$");
    lines.push_back("- pf:home/user/file" + n + ".txt");
  }
  run(state, lines);
}
BENCHMARK(BM_Match100Mixed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk
