// How a run ended, as one value set once: which source ended it (the window gone, the window's
// exit, the caller's stop, a stop signal) and how its install task ended against the stop
// (settled within the bound, or given up on). Each part is set by the first that decides it and
// never changes after; every place that asks how the run ends reads it here, so two sources that
// come at once cannot both act.
//
// Threads: any thread sets and reads; each part is one atomic compare-and-swap.
#pragma once

#include <atomic>

namespace installer {

enum class EndSource {
  kNone,         // nothing has ended the run yet
  kWindowGone,   // the UI process went, hung or sent garbage: the person's quit without the exit
  kWindowExit,   // the window's own exit
  kCallersStop,  // the caller's stop (or a window the UI process never took)
  kSignal,       // a stop signal to root's run
};

enum class TaskEnd {
  kRunning,   // neither yet
  kSettled,   // reached a safe point, its failure path or its end: stopped, or done
  kGivenUp,   // the stop's bound passed first: it changes nothing more
};

class RunEnding {
 public:
  // True when this call decided the source; a later source changes nothing.
  bool SetSource(EndSource source) {
    EndSource none = EndSource::kNone;
    return source_.compare_exchange_strong(none, source);
  }
  EndSource source() const { return source_.load(); }
  bool ended() const { return source() != EndSource::kNone; }

  // True when the task now ends as `end`: this call decided it, or it was decided so before.
  bool SetTaskEnd(TaskEnd end) {
    TaskEnd running = TaskEnd::kRunning;
    return task_end_.compare_exchange_strong(running, end) || running == end;
  }
  TaskEnd task_end() const { return task_end_.load(); }

 private:
  std::atomic<EndSource> source_{EndSource::kNone};
  std::atomic<TaskEnd> task_end_{TaskEnd::kRunning};
};

}  // namespace installer
