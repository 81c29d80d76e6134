#include "installer/flow/task_activity.h"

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

void TaskActivity::LogLeft() const {
  platform::MutexLock lock(mutex_);
  if (program_) {
    base::WriteLogLine("install task left running: {} runs on, process {}", program_->path.string(), program_->pid);
  } else if (step_) {
    base::WriteLogLine("install task left running: {} under way; may be left: {}", step_->what, step_->left);
  } else {
    base::WriteLogLine(
        "install task left running: on its way to its next safe point; may be left: the product key as the stop "
        "found it");
  }
}

}  // namespace installer
