// Worker threads that run queued tasks first in, first out: the one stop-and-join of the
// program's task queues (the reporter's queue, the analytics transport's network threads).
//
// `Stop` raises the stop flag under the queue's lock (so a worker about to wait cannot miss it),
// wakes every worker and joins them; a worker that stops its own pool from inside a task is
// detached instead and ends when that task returns, without touching the pool again. Whether
// tasks still queued at a stop run first is the pool's `AtStop`. Tasks must not throw (wrap them where they may). `Start`, `Stop` and
// `Post` may be called from any thread; the pool must outlive every task it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/thread/mutex.h"

namespace platform {

class WorkerPool {
 public:
  enum class AtStop { kRunQueued, kDropQueued };

  explicit WorkerPool(AtStop at_stop) : at_stop_(at_stop) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Stops what runs, drops tasks left from an earlier run and starts `count` threads. Throws
  // std::system_error when a thread cannot be started (those already started are stopped first).
  void Start(int count);
  // Wakes and joins every thread (which first run what is queued, or not, as `AtStop` says);
  // what is left in the queue then is dropped.
  void Stop();
  // Appends a task and wakes one idle worker.
  void Post(std::function<void()> task);
  bool running() const { return running_.load(); }

 private:
  void StopLocked() REQUIRES(start_stop_mutex_);
  void WorkerMain();

  const AtStop at_stop_;
  Mutex start_stop_mutex_;  // one Start or Stop at a time
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_ GUARDED_BY(start_stop_mutex_);
  Mutex task_mutex_;
  std::condition_variable task_cv_;
  std::atomic<bool> stop_{false};  // written under task_mutex_
  std::deque<std::function<void()>> tasks_ GUARDED_BY(task_mutex_);
};

}  // namespace platform
