// The time a test has: the limit CTest gives it where it is registered (KESTRIM_TEST_LIMIT, in
// seconds; cmake/KestrimTests.cmake), counted from the start of the running test case. A test
// waits on the event it needs for what is left of it, never for a shorter fixed time: a machine
// busy with other work only makes the test slower, and a hang still ends as the test's own
// failure, with its message, before CTest kills the process.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// The limit of the running test (300 s when the test runs outside CTest).
std::chrono::seconds TestLimit();

// What a test keeps of its limit, by default, for what follows a wait that gave up: its report
// and clean-up (a tenth of the limit, at least 10 s).
std::chrono::milliseconds KeptForTheEnd();

// What is left of the running test's limit, less `kept`; never below zero.
std::chrono::milliseconds TimeLeft(std::chrono::milliseconds kept);
inline std::chrono::milliseconds TimeLeft() { return TimeLeft(KeptForTheEnd()); }

// The start of a test case (the test main calls it as each begins).
void StartTestClock();

// Polls `condition` every 10 ms until it holds or `bound` passed; whether it held.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds bound = TimeLeft()) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
