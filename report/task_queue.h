// The reporter's task queue: first in, first out, run by its own worker threads.
//
// Destroying the queue stops it: the stop flag is raised under the queue's lock (so a worker
// about to wait cannot miss it), the workers run every task still queued and are joined. A
// task that throws is logged and dropped; it never ends the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrim_report {

class TaskQueue {
 public:
  // Starts `workers` threads; throws std::system_error when one cannot be started (those
  // already started are stopped and joined first).
  explicit TaskQueue(int workers = 1);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends a task and wakes one idle worker.
  void Push(std::function<void()> task);

 private:
  void Stop();
  void RunTaskQueue();

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::atomic<bool> stop_{false};
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
};

}  // namespace kestrim_report
