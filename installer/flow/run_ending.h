// How a run ended, as one value the front end and its flow share and the entry reads: which
// source ended it, whether the task was told to stop, how the task ended against the stop
// (settled within the bound, or given up on) and whether anything of the run was left running.
// Each part is set by the first that decides it and never changes after; every place that asks
// how the run ends reads it here, so two sources that come at once cannot both act.
//
// The sources are the front end's to name (installer/frontend/end_source.h): the flow keeps the
// part without knowing them.
//
// The first source, while the task runs (begun and not yet settled or given up on), is the run's
// stop for the person's process too (platform/person/person.h): from then on root waits on it
// only within kPersonsStopBound, whatever it does. With no task running (none began, or it
// ended) a source ends nothing under way: what the run's end still asks of the person gets the
// run's own bounds. A stop signal stops the person's process in any case (main.cpp).
//
// Threads: any thread sets and reads; each part is one atomic.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/person/person.h"

namespace installer {

// What the person's process gets from the run's stop: the stop's own bound on the task (3 s) and
// 3 s of the way out for what root still tells the person (the log's last lines, the analytics
// store), so that root's exit keeps the quit's bound whatever that process does.
inline constexpr std::chrono::milliseconds kPersonsStopBound{6000};

// Who ended the run; its values are named in installer/frontend/end_source.h. The zero value is
// nobody yet.
enum class EndSource : int;

enum class TaskEnd {
  kRunning,   // neither yet
  kSettled,   // reached a safe point, its failure path or its end: stopped, or done
  kGivenUp,   // the stop's bound passed first: it changes nothing more
};

class RunEnding {
 public:
  // True when this call decided the source; a later source changes nothing.
  bool SetSource(EndSource source) {
    EndSource none{};
    if (!source_.compare_exchange_strong(none, source)) return false;
    if (task_running()) platform::person::Stop(kPersonsStopBound);
    return true;
  }
  EndSource source() const { return source_.load(); }
  bool ended() const { return source() != EndSource{}; }

  // The task is told to stop (the front end's stop, the flow's own Stop), or the front end heard
  // it end: final. No task starts after it, and the waits a stop cuts short end.
  void Stop() { stopped_ = true; }
  bool stopped() const { return stopped_.load(); }
  // What such a wait watches (the component list request, the second download).
  const std::atomic<bool>* stop_flag() const { return &stopped_; }

  // The task's thread started. A source that came just before is the person's stop from now.
  void TaskBegun() {
    task_begun_ = true;
    if (ended() && task_running()) platform::person::Stop(kPersonsStopBound);
  }

  // True when the task now ends as `end`: this call decided it, or it was decided so before.
  bool SetTaskEnd(TaskEnd end) {
    TaskEnd running = TaskEnd::kRunning;
    return task_end_.compare_exchange_strong(running, end) || running == end;
  }
  TaskEnd task_end() const { return task_end_.load(); }
  bool given_up() const { return task_end() == TaskEnd::kGivenUp; }
  // Began and neither settled nor given up on.
  bool task_running() const { return task_begun_.load() && task_end() == TaskEnd::kRunning; }

  // A thread of the run (the task dropped unstopped, a front end's helper) left running.
  void LeaveThread() { thread_left_ = true; }
  // Something of the run runs on after its end, the task given up on or a thread left: the
  // entry ends the process without destructors under it.
  bool left_running() const { return given_up() || thread_left_.load(); }

 private:
  std::atomic<EndSource> source_{EndSource{}};
  std::atomic<bool> stopped_{false};
  std::atomic<TaskEnd> task_end_{TaskEnd::kRunning};
  std::atomic<bool> task_begun_{false};
  std::atomic<bool> thread_left_{false};
};

}  // namespace installer
