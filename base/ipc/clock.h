// Time stamps that packets carry.
#pragma once

#include <cstdint>

namespace ipc {

// Microseconds since 1970-01-01 UTC (system clock).
uint64_t NowMicros();

}  // namespace ipc
