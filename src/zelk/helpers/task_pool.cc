/*
 * Starts another worker on a push while the pool is below its limit, and lets the workers take
 * tasks from the front of one shared queue. The mutex guards the queue and the stop flag, and
 * tasks run with it released. The destructor sets the flag, empties the queue, wakes the workers
 * and joins them.
 */
#include "zelk/helpers/task_pool.h"

#include <system_error>

#include "zelk/helpers/workers.h"

namespace zelk {

namespace {
thread_local int t_worker_index = -1;
}  // namespace

int TaskPool::worker_index() { return t_worker_index; }

TaskPool::TaskPool(unsigned threads) : n_(threads ? threads : 1) {}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    dropped.swap(queue_);
  }
  if (on_going_away) on_going_away();
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // Destroyed outside the lock: a dropped task breaks its promise here.
  dropped.clear();
}

void TaskPool::push(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (threads_.size() < n_ && !no_threads_) {
    try {
      threads_.push_back(start_thread_without_signals([this, index = int(threads_.size())] { run(index); }));
    } catch (const std::system_error&) {
      // Only a failed first start turns threads off for good; with a worker present, the next push
      // tries again.
      if (threads_.empty()) no_threads_ = true;
    }
  }
  if (threads_.empty()) {
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  cv_.notify_one();
}

void TaskPool::run(int index) {
  t_worker_index = index;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Frees what the task captured before the mutex is taken again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace zelk
