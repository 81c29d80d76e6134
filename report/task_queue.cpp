/*
 * Wraps a worker pool that runs what is queued when it stops; each pushed task runs inside a
 * catch-all, so a throwing task is only logged.
 */
#include "report/task_queue.h"

#include <exception>
#include <utility>

#include "base/log/logger.h"

namespace kestrim_report {

TaskQueue::TaskQueue(int workers) { pool_.Start(workers); }

void TaskQueue::Push(std::function<void()> task) {
  pool_.Post([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      base::WriteLogLine("report task failed: {}", e.what());
    } catch (...) {
      base::WriteLogLine("report task failed");
    }
  });
}

}  // namespace kestrim_report
