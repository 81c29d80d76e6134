// Peak memory of a piece of work, measured in a forked child so that nothing the test process
// already holds (or frees late) blurs it: the child notes its resident memory, runs the work,
// and reports how far its peak rose above the start (getrusage's ru_maxrss), the work's result
// and its text through a pipe, then ends without running any exit handler. The child also keeps
// a crash, a runaway allocation or a blocked read away from the test process.
//
// Call from a test's main thread while no other thread of the test holds a lock the work needs
// (servers on their own threads are fine: the child reaches them over the network).
//
// Under a sanitizer the work runs in the calling process and nothing is measured (unless the
// caller asks for the child anyway): the runtime's allocator is not safe across fork while other
// threads allocate, and its shadow memory would blur the figure anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

struct ChildMemory {
  bool measured = false;  // false when the work ran in the calling process
  std::uint64_t peak_growth_bytes = 0;
  std::int64_t result = 0;  // what the work returned
  std::string text;         // what the work left in its text (a message, at most 64 KiB)
  int end_signal = 0;       // the signal that ended the child before it reported (then nothing else is set)
};

struct ChildOptions {
  unsigned time_limit_seconds = 0;  // SIGALRM ends a child that runs longer; 0: no limit
  bool always_fork = false;         // a child under a sanitizer too: the work may crash or block
};

// Nothing when the child could not be started or died before reporting.
std::optional<ChildMemory> MeasureInChild(const std::function<std::int64_t()>& work);

// As above, with a text the work may fill; a child ended by a signal gives `end_signal`.
std::optional<ChildMemory> MeasureInChild(const std::function<std::int64_t(std::string& text)>& work,
                                          const ChildOptions& options);

}  // namespace testing_support
