// Retrying an action a fixed number of times with a pause after each failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// Sleeps until the given point of the monotonic clock.
using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;

// Calls the action up to `attempts` times; true as soon as one call returns true. After every
// failed call (the last one too) it sleeps `interval_ms` when that is above 0. An empty action
// throws std::bad_function_call.
bool RetryWithInterval(std::function<bool()> action, int32_t attempts, int32_t interval_ms);

// The same with the sleep supplied by the caller (tests).
bool RetryWithInterval(std::function<bool()> action, int32_t attempts, int32_t interval_ms,
                       const SleepUntil& sleep_until);

}  // namespace base
