// The task pool: results and failures come back through the futures in the order asked
// for, and a pool that goes while tasks are queued drops them and leaves no thread behind.
#include "zelk/helpers/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace zelk {
namespace {

TEST(TaskPool, ResultsAndFailuresComeBackThroughTheFutures) {
  for (unsigned threads : {1u, 4u}) {
    TaskPool pool(threads);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 200; ++i)
      results.push_back(pool.submit([i] {
        if (i % 50 == 7) throw std::runtime_error("task " + std::to_string(i));
        return i * i;
      }));
    for (int i = 0; i < 200; ++i) {
      if (i % 50 == 7)
        EXPECT_THROW(results[size_t(i)].get(), std::runtime_error);
      else
        EXPECT_EQ(results[size_t(i)].get(), i * i);
    }
  }
}

TEST(TaskPool, GoingAwayDropsQueuedTasksAndJoinsTheRunningOne) {
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  std::future<void> first, queued;
  {
    TaskPool pool(1);
    first = pool.submit([&] {
      started = true;
      started.notify_one();
      release.wait(false);
      ++ran;
    });
    started.wait(false);
    queued = pool.submit([&] { ran += 100; });
    // Released only once the pool is going away, with the queued task taken out.
    pool.on_going_away = [&] {
      release = true;
      release.notify_one();
    };
  }
  // The running task finished before the pool was gone; the queued one never ran.
  EXPECT_EQ(ran, 1);
  first.get();
  EXPECT_THROW(queued.get(), std::future_error);
}

}  // namespace
}  // namespace zelk
