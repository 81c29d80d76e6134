// The task queues' one worker pool: what a stop does with queued tasks, and a task that stops
// its own pool.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/worker_pool.h"

namespace {

using platform::WorkerPool;

// One worker held in a first task while three more are queued; then the stop.
TEST(WorkerPool, AStopRunsOrDropsWhatIsQueuedAsThePoolSays) {
  struct Case {
    WorkerPool::AtStop at_stop;
    std::vector<int> ran;
  } cases[] = {
      {WorkerPool::AtStop::kRunQueued, {0, 1, 2, 3}},
      {WorkerPool::AtStop::kDropQueued, {0}},
  };
  for (const Case& c : cases) {
    std::mutex m;
    std::vector<int> ran;
    std::promise<void> started;
    WorkerPool pool(c.at_stop);
    pool.Start(1);
    pool.Post([&] {
      started.set_value();
      while (pool.running()) std::this_thread::yield();  // until the stop below has begun
      std::lock_guard lock(m);
      ran.push_back(0);
    });
    for (int i = 1; i <= 3; ++i) {
      pool.Post([&, i] {
        std::lock_guard lock(m);
        ran.push_back(i);
      });
    }
    started.get_future().wait();
    pool.Stop();
    EXPECT_FALSE(pool.running());
    EXPECT_EQ(ran, c.ran);
  }
}

// A task that stops its own pool cannot join its own thread: it is let go, the call returns, and
// the pool starts again.
TEST(WorkerPool, ATaskThatStopsItsOwnPoolReturns) {
  for (const auto at_stop : {WorkerPool::AtStop::kRunQueued, WorkerPool::AtStop::kDropQueued}) {
    WorkerPool pool(at_stop);
    pool.Start(2);
    std::promise<void> stopped;
    pool.Post([&] {
      pool.Stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
    EXPECT_FALSE(pool.running());
    std::promise<void> ran;
    pool.Start(1);
    pool.Post([&] { ran.set_value(); });
    ran.get_future().wait();
  }
}

}  // namespace
