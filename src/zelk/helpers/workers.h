// How many worker threads a command may use: the CPUs this process may run on
// (sched_getaffinity, so taskset and cgroup CPU sets count), or ZELK_WORKERS when set; and
// the one way to start a worker thread, with the signals kept for the thread that serves them.
#pragma once

#include <pthread.h>

#include <csignal>
#include <thread>
#include <utility>

namespace zelk {

// ZELK_WORKERS when it is a positive integer (1 forces the serial path), else the number
// of CPUs in the process's affinity mask (at least 1).
unsigned worker_threads();
// The CPUs this process may run on (sched_getaffinity), whatever ZELK_WORKERS says.
unsigned process_cpus();

// Starts a thread that blocks every signal from its first instruction on, so that a SIGTERM
// or Ctrl-C always lands on a thread that turns it into an exception, and interrupts that
// thread's blocking call. Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) stay unblocked
// for the stack dump. The caller's mask is as before when this returns; throws what
// std::thread throws (std::system_error when no thread can be had).
template <class F>
std::thread start_thread_without_signals(F&& fn) {
  sigset_t block, old;
  sigfillset(&block);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&block, fault);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};
  return std::thread(std::forward<F>(fn));
}

}  // namespace zelk
