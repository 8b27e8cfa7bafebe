/*
 * The count falls through its sources in turn: the environment, the affinity mask, the hardware
 * count, and at last 1.
 */
#include "zelk/helpers/workers.h"

#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace zelk {

unsigned worker_threads() {
  if (const char* v = std::getenv("ZELK_WORKERS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The whole text must be a number: "4x" is refused, not read as 4.
    if (end != v && *end == '\0' && n >= 1 && n <= 1024) return static_cast<unsigned>(n);
  }
  return process_cpus();
}

unsigned process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n >= 1) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace zelk
