// The clocks as plain numbers, in place of the Windows tick counts: the steady clock (never
// goes back, for deadlines and durations) and the wall clock (milliseconds since 1970, for time
// stamps in records and logs). Any thread may call these.
#pragma once

#include <cstdint>

namespace platform {

// Steady clock, nanoseconds and milliseconds since an arbitrary start.
int64_t SteadyNowNs();
int64_t SteadyNowMs();

// Wall clock, milliseconds since 1970-01-01 UTC.
int64_t WallNowMs();

}  // namespace platform
