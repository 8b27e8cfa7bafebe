// How many worker threads a command may use: the CPUs this process may run on
// (sched_getaffinity, so taskset and cgroup CPU sets count), or ZELK_WORKERS when set.
#pragma once

namespace zelk {

// ZELK_WORKERS when it is a positive integer (1 forces the serial path), else the number
// of CPUs in the process's affinity mask (at least 1).
unsigned worker_threads();
// The CPUs this process may run on (sched_getaffinity), whatever ZELK_WORKERS says.
unsigned process_cpus();

}  // namespace zelk
