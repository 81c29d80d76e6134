// The clocks as plain numbers, in place of the Windows tick counts: the steady clock (never
// goes back, for deadlines and durations) and the wall clock (milliseconds since 1970, for time
// stamps in records and logs), and a sleep on the steady clock that a stop request ends early.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <stop_token>

namespace platform {

// Steady clock, nanoseconds and milliseconds since an arbitrary start.
int64_t SteadyNowNs();
int64_t SteadyNowMs();

// Wall clock, milliseconds since 1970-01-01 UTC.
int64_t WallNowMs();

// Sleeps until the steady clock (as SteadyNowNs) reaches `deadline_ns`, or until `stop` is
// requested, whichever comes first. True when it ended by the stop.
bool SleepUntilOrStop(int64_t deadline_ns, std::stop_token stop);

}  // namespace platform
