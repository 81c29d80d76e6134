// Peak memory of a piece of work, measured in a forked child so that nothing the test process
// already holds (or frees late) blurs it: the child notes its resident memory, runs the work,
// and reports how far its peak rose above the start (getrusage's ru_maxrss) and the work's
// result through a pipe, then ends without running any exit handler.
//
// Call from a test's main thread while no other thread of the test holds a lock the work needs
// (servers on their own threads are fine: the child reaches them over the network).
//
// Under a sanitizer the work runs in the calling process and nothing is measured: the runtime's
// allocator is not safe across fork while other threads allocate, and its shadow memory would
// blur the figure anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace testing_support {

struct ChildMemory {
  bool measured = false;  // false under a sanitizer
  std::uint64_t peak_growth_bytes = 0;
  std::int64_t result = 0;  // what the work returned
};

// Nothing when the child could not be started or died before reporting.
std::optional<ChildMemory> MeasureInChild(const std::function<std::int64_t()>& work);

}  // namespace testing_support
