// A small pool of threads that run tasks for one owning thread, which takes each result back
// through its future. Owns its threads: they start with signals blocked (so signals reach the owner
// and its checks), and the destructor drops the tasks not yet started and joins the others.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelk {

class TaskPool {
 public:
  // Up to `threads` threads, started as tasks arrive.
  explicit TaskPool(unsigned threads);
  // Drops the queued tasks (their futures report a broken promise) and joins every thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  unsigned size() const { return n_; }
  // Tests only: runs in the destructor once the queued tasks are taken out, before the join.
  std::function<void()> on_going_away;
  // On a thread of a pool: its number, from 0 to size() - 1 (for per-thread state such as a
  // cipher context); elsewhere -1.
  static int worker_index();

  // Runs `fn` on a thread of the pool, or here when no thread can be started. What `fn`
  // throws comes out of the future's get(). `fn` must own or outlive what it uses.
  template <class F>
  std::future<std::invoke_result_t<F>> submit(F fn) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    push([task] { (*task)(); });
    return result;
  }

 private:
  void push(std::function<void()> task);
  void run(int index);

  const unsigned n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
  bool no_threads_ = false;
};

}  // namespace zelk
