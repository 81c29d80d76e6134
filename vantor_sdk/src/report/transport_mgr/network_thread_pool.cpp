/*
 * Runs posted tasks on threads that all take from one queue under task_mutex_, first in first out.
 * Start stops any earlier run, then clears stop_ and the queue and spawns count threads. Stop sets
 * stop_, wakes every thread and joins it. A thread exits at stop_ even with tasks queued, and it
 * also drops a task it took if running_ was cleared in the meantime.
 */
#include "vantor_sdk/src/report/transport_mgr/network_thread_pool.h"

namespace Vantor {

void NetworkThreadPool::StartNetworkThreads(int count) {
  // StopNetworkThreads takes start_stop_mutex_ itself, so it must run before the guard below.
  StopNetworkThreads();
  std::lock_guard guard(start_stop_mutex_);
  if (running_.load()) return;
  running_ = true;
  {
    std::lock_guard lock(task_mutex_);
    stop_ = false;
    tasks_.clear();  // tasks of an earlier run are never run
  }
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { NetworkThreadMain(); });
}

void NetworkThreadPool::StopNetworkThreads() {
  std::lock_guard guard(start_stop_mutex_);
  if (!running_.load()) return;
  running_ = false;
  {
    std::lock_guard lock(task_mutex_);
    stop_ = true;
  }
  task_cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.get_id() == self) {
      thread.detach();  // a pool thread stopping the pool cannot join itself
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

void NetworkThreadPool::PostNetworkTask(std::function<void()> task) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_one();
}

void NetworkThreadPool::NetworkThreadMain() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(task_mutex_);
      task_cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (!running_.load()) return;
    task();
  }
}

}  // namespace Vantor
