// What the install task is doing, for the log of a stop that gives up on it: the step under way
// and what it may leave, or the component's "Setup.exe" while it runs.
//
// Threads: the task's thread sets it (its steps do not nest); the stop logs it from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/thread/mutex.h"

namespace installer {

class TaskActivity {
 public:
  // A step under way, for its scope.
  class Step {
   public:
    Step(TaskActivity& activity, std::string what, std::string left);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    TaskActivity& activity_;
  };

  // The component's "Setup.exe" runs as `pid` until ProgramEnded.
  void ProgramStarted(pid_t pid, std::filesystem::path path) EXCLUDES(mutex_);
  void ProgramEnded() EXCLUDES(mutex_);
  // What the task given up on was doing and what it may leave.
  std::string Left() const EXCLUDES(mutex_);

 private:
  struct RunningProgram {
    pid_t pid = 0;
    std::filesystem::path path;
  };
  struct StepText {
    std::string what;
    std::string left;
  };

  mutable platform::Mutex mutex_;
  std::optional<RunningProgram> program_ GUARDED_BY(mutex_);
  std::optional<StepText> step_ GUARDED_BY(mutex_);
};

}  // namespace installer
