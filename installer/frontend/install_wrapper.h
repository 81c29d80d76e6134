// The part of every front end that owns the install flow and its task thread: it runs the
// flow's Main on the task thread, applies the calling product's pause, resume and stop, and
// stops the task once, waiting at most 3 s, when the front end ends.
//
// The task thread holds its own reference to the flow, so a task left detached after the wait
// never runs on a freed flow. An exception escaping Main fails the run (notice 100) instead of
// leaving the front end waiting. A run stopped before its task began ends like any other stop:
// the flow reports its cancellation and the exit code is 103.
//
// The stop's bound counts the step under way, not the clean-up: its wait ends once the task
// reached a safe point (InstallImpl::StopsBefore), its failure path or its end, and the task is
// then waited for to its end, its failure path included, whatever that takes. A task that
// reached none within the bound is given up on (InstallImpl::Abandon): it changes nothing more,
// and the process's end does not wait for it.
//
// The take-back of the run's install (the uninstaller's "--cancel-install") never runs beside
// the task: asked for while the task may still extract, run "Setup.exe" or register, it waits
// for the stop and runs after the task ended, only when it ended without completing the
// install. A task the stop had to leave running gets no take-back at all.
//
// Threads: SetFlow, Exec and StartInstallTask on the main thread; OnUserInstallCtrl on IPC
// handler threads; the stop from any thread, done once per wrapper (later callers wait for the
// first to finish).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "installer/flow/install_impl.h"
#include "installer/flow/install_notify.h"
#include "installer/flow/run_ending.h"
#include "installer/frontend/end_source.h"
#include "platform/thread/mutex.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // The flow to run, once per run; owned from now on. May be empty (nothing to install). Its
  // task's end is a part of this run's ending (RunEnding), which the flow shares from here on.
  void SetFlow(std::shared_ptr<InstallImpl> flow);
  std::shared_ptr<InstallImpl> flow() const;

  void OnUserInstallCtrl(InstallCtrl ctrl) override;
  // Starts the task thread running the flow's Main.
  void StartInstallTask();
  // Runs the front end; returns when the run has ended.
  virtual void Exec() = 0;
  // The once-only stop of this front end (DoStopInstallTask).
  virtual void StopInstallTaskOnce();
  // A stop signal to the run (platform/process/stop_signals.h), on the signal reader's thread:
  // the first one is the front end's quit (QuitBySignal), any later one the same request,
  // logged and nothing more.
  void OnStopSignal(int signal, int nth);
  // Runs `take_back` now when no task can run beside it, else once the stop has ended the task
  // (see above); any thread.
  void TakeBack(std::function<void()> take_back);

  // How this run ended (RunEnding): whether it stopped, who ended it, and whether the stop had
  // to leave the task (or the window's support-group fetch) running.
  const installer::RunEnding& ending() const { return *ending_; }
  // Tests shorten the bound of the stop's wait, or count it on a clock of their own (steady,
  // nanoseconds).
  void set_stop_wait(std::chrono::milliseconds wait) { stop_wait_ = wait; }
  void set_stop_clock(std::function<int64_t()> now_ns) { stop_clock_ = std::move(now_ns); }

 protected:
  void DoStopInstallTask();
  // The quit a stop signal asks for: what the person's or the caller's stop does in this front
  // end. Root's front ends only ask it here and end the run on their main thread, so the reader
  // hears a later signal while the stop waits; by default the caller's stop, done at once.
  virtual void QuitBySignal() {
    ending_->SetSource(installer::EndSource::kSignal);
    StopInstallTaskOnce();
  }
  // Called once the stop has joined or detached the task: a front end waiting for `stopped`
  // wakes here, so a task that ignores the stop cannot keep it waiting.
  virtual void OnInstallTaskStopped() {}

  // How this run ends (which source, the stop, how the task ended, what was left running);
  // shared with the flow.
  const std::shared_ptr<installer::RunEnding> ending_ = std::make_shared<installer::RunEnding>();
  platform::Mutex task_mutex_;  // the task is started on the main thread and stopped from any thread
  std::thread task_ GUARDED_BY(task_mutex_);
  std::chrono::milliseconds stop_wait_{3000};
  std::function<int64_t()> stop_clock_;

 private:
  // Waits, at most the stop's bound, for the task to settle; false when it was given up on.
  bool TaskSettlesInTime(InstallImpl& flow);
  // Ends a run whose stop came before its task began.
  void EndStoppedBeforeStart(const std::shared_ptr<InstallImpl>& flow);
  // The stop is done: the take-back asked for meanwhile runs, or is dropped.
  void EndTakeBack(const std::shared_ptr<InstallImpl>& flow);

  // Set on the main thread, read by IPC handler threads; also read under task_mutex_.
  mutable platform::Mutex flow_mutex_ ACQUIRED_AFTER(task_mutex_);
  std::shared_ptr<InstallImpl> flow_ GUARDED_BY(flow_mutex_);
  std::once_flag stop_once_;
  bool stop_done_ GUARDED_BY(task_mutex_) = false;
  std::function<void()> take_back_ GUARDED_BY(task_mutex_);  // asked for while the task ran
};

// The install of this run completed: the caller has heard "Installed".
bool InstallCompleted(const std::shared_ptr<InstallImpl>& flow);

// The store client's desktop and start-menu shortcuts, once per user (the desktop link mark).
// The last step of an install: when this run registered the product, it then removes the
// "RegistrationPending" mark. After a failed run it does nothing: no shortcut, no mark. An own
// desktop shortcut of an earlier run is pointed at this run's launcher. A user-hive value it
// could not store ("LastLnk", the mark) fails the run with 4 and keeps the pending mark, so the
// next run installs again; so does a folder the install holds found swapped, with 3 and no
// shortcut.
void CreateDesktopLinkOnce();
// Hands over to the store after the install: the settings' own command, or one made here.
void LaunchStoreAfterInstall();
