/*
 * Runs each diagnosis job on its own std::thread, kept in a process-wide Workers record that is
 * never freed, and counts running jobs under its mutex. A job lowers the count and signals `ended`
 * when its work returns. StopDiagnosisWorkers raises the atomic stop flag, waits within the bound
 * for the count to reach zero, and then joins the threads outside the lock. On timeout it abandons
 * the diagnosis folder and leaves the threads unjoined.
 */
#include "sysinfo/diagnosis/diagnosis_worker.h"

#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread/mutex.h"
#include "sysinfo/diagnosis/diagnosis_collector.h"

namespace sysinfo {
namespace {

struct Workers {
  std::atomic<bool> stop{false};
  platform::Mutex mutex;
  std::condition_variable ended;
  int running GUARDED_BY(mutex) = 0;
  std::vector<std::thread> threads GUARDED_BY(mutex);
};

// Never destroyed: a worker left running at the end uses it until the process is gone.
Workers& State() {
  static Workers* const workers = new Workers();
  return *workers;
}

}  // namespace

void StartDiagnosisWorker(std::function<void()> work) {
  Workers& w = State();
  platform::MutexLock lock(w.mutex);
  // Counted before the thread exists; if emplace_back throws, the catch undoes the count and
  // rethrows, so a failed start never leaves a stop waiting.
  ++w.running;
  try {
    w.threads.emplace_back([work = std::move(work)] {
      work();
      Workers& state = State();
      platform::MutexLock done(state.mutex);
      --state.running;
      state.ended.notify_all();
    });
  } catch (...) {
    --w.running;
    throw;
  }
}

const std::atomic<bool>& DiagnosisStopFlag() { return State().stop; }

bool DiagnosisStopRequested() { return State().stop.load(); }

bool StopDiagnosisWorkers(std::chrono::milliseconds bound) {
  Workers& w = State();
  w.stop = true;
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(w.mutex);
    if (!w.ended.wait_for(lock.native(), bound, [&w]() REQUIRES(w.mutex) { return w.running == 0; })) {
      // Released first, so the still-running worker can take the mutex when it finishes.
      lock.Unlock();
      AbandonDiagnosisFolder();
      return false;
    }
    threads.swap(w.threads);
  }
  // Every thread has already lowered the count, so each join waits only for its closing lines.
  for (std::thread& t : threads) t.join();
  return true;
}

}  // namespace sysinfo
