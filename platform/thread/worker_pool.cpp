#include "platform/thread/worker_pool.h"

namespace platform {
namespace {

// Set on a worker that stopped its own pool: it was let go and must not touch the pool again,
// which may be started anew or gone by the time its task returns.
thread_local bool t_let_go = false;

}  // namespace

void WorkerPool::Start(int count) {
  MutexLock guard(start_stop_mutex_);
  StopLocked();
  {
    MutexLock lock(task_mutex_);
    stop_ = false;
    tasks_.clear();  // tasks of an earlier run are never run
  }
  running_ = true;
  try {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { WorkerMain(); });
  } catch (...) {
    StopLocked();
    throw;
  }
}

void WorkerPool::Stop() {
  MutexLock guard(start_stop_mutex_);
  StopLocked();
}

void WorkerPool::StopLocked() {
  if (!running_.load()) return;
  {
    // Together, so that a task that saw the pool stop finds the flag raised when it returns.
    MutexLock lock(task_mutex_);
    running_ = false;
    stop_ = true;
  }
  task_cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == self) {
      thread.detach();  // a worker stopping its own pool cannot join itself
      t_let_go = true;
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
  MutexLock lock(task_mutex_);
  tasks_.clear();
}

void WorkerPool::Post(std::function<void()> task) {
  {
    MutexLock lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_one();
}

void WorkerPool::WorkerMain() {
  MutexLock lock(task_mutex_);
  for (;;) {
    task_cv_.wait(lock.native(), [this]() REQUIRES(task_mutex_) { return stop_.load() || !tasks_.empty(); });
    if (stop_.load() && (at_stop_ == AtStop::kDropQueued || tasks_.empty())) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    // A stop that came while the task was taken: a dropping pool runs nothing more.
    if (at_stop_ == AtStop::kDropQueued && stop_.load()) return;
    task();
    if (t_let_go) return;
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace platform
