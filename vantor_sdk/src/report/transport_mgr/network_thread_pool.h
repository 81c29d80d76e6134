// The transport's network threads: N threads, each running one queued task (an upload
// attempt) at a time, first in first out. Tasks still queued at a stop are never run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vantor {

class NetworkThreadPool {
 public:
  NetworkThreadPool() = default;
  ~NetworkThreadPool() { StopNetworkThreads(); }
  NetworkThreadPool(const NetworkThreadPool&) = delete;
  NetworkThreadPool& operator=(const NetworkThreadPool&) = delete;

  // Stops what runs, drops tasks left from a previous run and starts `count` threads.
  void StartNetworkThreads(int count);
  // Wakes and joins every thread; queued tasks stay unrun.
  void StopNetworkThreads();
  void PostNetworkTask(std::function<void()> task);
  bool running() const { return running_.load(); }

 private:
  void NetworkThreadMain();

  std::vector<std::thread> threads_;
  bool stop_ = false;  // guarded by task_mutex_
  std::mutex task_mutex_;
  std::condition_variable task_cv_;
  std::deque<std::function<void()>> tasks_;
  std::mutex start_stop_mutex_;
  std::atomic<bool> running_{false};
};

}  // namespace Vantor
