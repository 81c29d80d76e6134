/*
 * Keeps the start of the current test case as a steady_clock tick count in an atomic, set at
 * static initialization and reset by StartTestClock, and measures what remains of the limit from
 * it.
 */
#include "tests/support/time_limit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> g_start{Clock::now().time_since_epoch().count()};

}  // namespace

std::chrono::seconds TestLimit() {
  const char* given = std::getenv("KESTRIM_TEST_LIMIT");
  // A missing, non-numeric, zero or negative value falls back to 300 s.
  const long seconds = given != nullptr ? std::strtol(given, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 300);
}

std::chrono::milliseconds KeptForTheEnd() {
  // With the 300 s default a tenth is 30 s; a limit of 60 s gives 6 s, which is raised to 10 s.
  return std::max<std::chrono::milliseconds>(TestLimit() / 10, std::chrono::seconds(10));
}

std::chrono::milliseconds TimeLeft(std::chrono::milliseconds kept) {
  const Clock::time_point start{Clock::duration(g_start.load())};
  // This goes negative once the limit less `kept` has passed, hence the clamp to zero.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + TestLimit() - kept - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void StartTestClock() { g_start = Clock::now().time_since_epoch().count(); }

}  // namespace testing_support
