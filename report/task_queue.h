// The reporter's task queue: first in, first out, run by its own worker threads.
//
// Destroying the queue stops it: the workers run every task still queued and are joined (the
// threads and their stop are platform::WorkerPool's). A task that throws is logged and dropped;
// it never ends the process. Any thread may push.
#pragma once

#include <functional>

#include "platform/thread/worker_pool.h"

namespace kestrim_report {

class TaskQueue {
 public:
  // Starts `workers` threads; throws std::system_error when one cannot be started (those
  // already started are stopped and joined first).
  explicit TaskQueue(int workers = 1);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends a task and wakes one idle worker.
  void Push(std::function<void()> task);

 private:
  platform::WorkerPool pool_{platform::WorkerPool::AtStop::kRunQueued};
};

}  // namespace kestrim_report
