/*
 * Reads the steady and wall clocks as integer counts since their epochs, and sleeps on the steady
 * clock until a deadline or a stop request.
 */
#include "platform/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SleepUntilOrStop(int64_t deadline_ns, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cond;
  std::unique_lock lock(mutex);
  // deadline_ns counts from the steady clock's epoch, the same base SteadyNowNs uses.
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
  // The predicate never holds, so the wait ends only at the deadline or on a stop request; the
  // local mutex and condition are never notified by anything else.
  cond.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

}  // namespace platform
