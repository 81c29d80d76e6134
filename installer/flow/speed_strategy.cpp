/*
 * SpeedBasedRetryStrategy takes one speed report per call together with the process-wide state. It
 * counts consecutive zero reports and raises the progress bonus at every fifth. Once the count
 * passes 30 it pauses and resumes the transfer, and on the fourth time it restarts it instead.
 */
#include "installer/flow/speed_strategy.h"

#include "base/log/logger.h"

SpeedStrategyState& ProcessSpeedStrategyState() {
  static SpeedStrategyState state;
  return state;
}

bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& bonus, SpeedStrategyState& state,
                             const SpeedStrategyActions& actions) {
  // The first zero report after a non-zero one does not count.
  if (speed != 0 || state.last_speed != 0) {
    state.stall_count = 0;
    state.last_speed = speed;
    return false;
  }
  state.stall_count += 1;
  if (state.stall_count % 5 == 0) {
    double current = bonus.load();
    // Adds 1.0 atomically, retrying whenever another thread changed the value in between.
    while (!bonus.compare_exchange_weak(current, current + 1.0)) {
    }
  }
  if (state.stall_count <= 30) {
    state.last_speed = speed;
    return false;
  }
  state.resume_count += 1;
  if (state.resume_count > 3) {
    base::WriteLogLine("restart teemo");
    if (actions.restart) actions.restart();
    state.resume_count = 0;
    state.stall_count = 0;
    state.last_speed = speed;
    return true;
  }
  base::WriteLogLine("resume teemo {} times", state.resume_count);
  if (actions.downloading && actions.downloading()) {
    if (actions.pause) actions.pause();
    if (actions.sleep) actions.sleep(std::chrono::seconds(1));
    if (actions.resume) actions.resume();
  }
  state.stall_count = 0;
  state.last_speed = speed;
  return false;
}
