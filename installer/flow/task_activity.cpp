/*
 * Step's constructor and destructor set and clear the step text under the shared mutex.
 * ProgramStarted and ProgramEnded do the same for the running program. Left reads both under that
 * lock and prefers a running program over a step, falling back to fixed text when neither is set.
 */
#include "installer/flow/task_activity.h"

#include <fmt/format.h>

#include "base/log/logger.h"

namespace installer {

TaskActivity::Step::Step(TaskActivity& activity, std::string what, std::string left) : activity_(activity) {
  platform::MutexLock lock(activity_.mutex_);
  activity_.step_ = StepText{std::move(what), std::move(left)};
}

TaskActivity::Step::~Step() {
  platform::MutexLock lock(activity_.mutex_);
  activity_.step_.reset();
}

void TaskActivity::ProgramStarted(pid_t pid, std::filesystem::path path) {
  platform::MutexLock lock(mutex_);
  program_ = RunningProgram{pid, std::move(path)};
}

void TaskActivity::ProgramEnded() {
  platform::MutexLock lock(mutex_);
  program_.reset();
}

std::string TaskActivity::Left() const {
  platform::MutexLock lock(mutex_);
  if (program_) return fmt::format("{} runs on, process {}", program_->path.string(), program_->pid);
  if (step_) return fmt::format("{} under way; may be left: {}", step_->what, step_->left);
  return "on its way to its next safe point; may be left: the product key as the stop found it";
}

}  // namespace installer
