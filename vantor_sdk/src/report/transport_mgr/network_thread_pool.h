// The transport's network threads: N threads, each running one queued task (an upload
// attempt) at a time, first in first out. Tasks still queued at a stop are never run. The
// threads and their stop are platform::WorkerPool's; any thread may call any of this.
#pragma once

#include <functional>
#include <utility>

#include "platform/thread/worker_pool.h"

namespace Vantor {

class NetworkThreadPool {
 public:
  // Stops what runs, drops tasks left from a previous run and starts `count` threads.
  void StartNetworkThreads(int count) { pool_.Start(count); }
  // Wakes and joins every thread; queued tasks stay unrun.
  void StopNetworkThreads() { pool_.Stop(); }
  void PostNetworkTask(std::function<void()> task) { pool_.Post(std::move(task)); }
  bool running() const { return pool_.running(); }

 private:
  platform::WorkerPool pool_{platform::WorkerPool::AtStop::kDropQueued};
};

}  // namespace Vantor
