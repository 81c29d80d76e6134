// The watchdog on a transfer's reported speed: a transfer that stays at zero is paused and
// resumed (the connections are opened again), and restarted at the fourth such action; while it
// stalls, a small growing bonus keeps the shown progress moving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

struct SpeedStrategyState {
  int64_t last_speed = 0;
  int32_t stall_count = 0;   // consecutive zero reports after a zero report
  int32_t resume_count = 0;  // pause-and-resume actions since the last restart
};

// The one state of the process (never reset between components or downloads).
SpeedStrategyState& ProcessSpeedStrategyState();

// What the strategy does to the transfer.
struct SpeedStrategyActions {
  std::function<bool()> downloading;
  std::function<void()> pause;
  std::function<void()> resume;
  // Marks the restart, then stops the transfer (in that order, so that the stopped transfer is
  // never taken for a stop from outside).
  std::function<void()> restart;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One speed report (bytes in the last second). True when the transfer was stopped for a restart.
bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& bonus, SpeedStrategyState& state,
                             const SpeedStrategyActions& actions);
