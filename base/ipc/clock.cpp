/*
 * Truncates system-clock time since the epoch to whole microseconds, as packet send times and
 * transit costs use it.
 */
#include "base/ipc/clock.h"

#include <chrono>

namespace ipc {

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace ipc
