#include "report/task_queue.h"

#include <exception>
#include <system_error>

#include "base/log/logger.h"

namespace kestrim_report {

TaskQueue::TaskQueue(int workers) {
  try {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { RunTaskQueue(); });
  } catch (...) {
    Stop();
    throw;
  }
}

TaskQueue::~TaskQueue() { Stop(); }

void TaskQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.exchange(true);
  }
  not_empty_.notify_all();
  for (std::thread& worker : workers_) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // a task that stops its own queue: the thread ends after its loop
      continue;
    }
    worker.join();
  }
  tasks_.clear();
}

void TaskQueue::Push(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  not_empty_.notify_one();
}

void TaskQueue::RunTaskQueue() {
  std::unique_lock lock(mutex_);
  for (;;) {
    not_empty_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
    if (tasks_.empty()) return;  // stopped and drained
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::WriteLogLine("report task failed: {}", e.what());
    } catch (...) {
      base::WriteLogLine("report task failed");
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace kestrim_report
