/*
 * Retries an action with pauses; the first overload sleeps on the steady clock, the second takes
 * the sleep from the caller.
 */
#include "base/process/retry.h"

#include <thread>

namespace base {

bool RetryWithInterval(std::function<bool()> action, int32_t attempts, int32_t interval_ms) {
  return RetryWithInterval(std::move(action), attempts, interval_ms,
                           [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); });
}

bool RetryWithInterval(std::function<bool()> action, int32_t attempts, int32_t interval_ms,
                       const SleepUntil& sleep_until) {
  // Zero or negative attempts never call the action and return false; three failing attempts at
  // 100 ms sleep three times, about 300 ms in all.
  for (int32_t i = 0; i < attempts; ++i) {
    if (action()) return true;
    if (interval_ms > 0) sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms));
  }
  return false;
}

}  // namespace base
