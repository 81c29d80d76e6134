// The window's own front end: the InstallWrapper that the window owns and through which notices
// and app states reach its UI thread as posted, owned copies (messages 1040, 1041); it turns a
// stop from outside into the window's exit. In the UI process it owns no flow: root's records
// arrive through it (ui_window_client.h). Where the window runs in the process of the run (the
// tests), it owns the flow and its task thread, and the flow, the IPC handlers and the
// environment-check watcher know it as the front end (IInstallNotify).
//
// It holds the window weakly (the window owns it): a notice for a closed or destroyed window is
// dropped, and a stop that comes after the window is gone only stops the task.
//
// Threads: Bind once, by the maker of the window, before the object is shared. The posts (and
// OnInstallCtrl, OnAppInstallCtrl, which post too) from any thread; Exec on the main thread;
// StopInstallTaskOnce from any thread; the rest as InstallWrapper.
#pragma once

#include <chrono>
#include <memory>

#include "installer/frontend/install_wrapper.h"
#include "kits/uikit/message.h"

class InstallUI;

class WindowFrontEnd final : public InstallWrapper {
 public:
  // The window to run, to post to and to end.
  void Bind(const std::shared_ptr<InstallUI>& window);

  void PostInstallCtrl(const InstallNotice& notice) override;
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override;
  void OnInstallCtrl(InstallNotice notice) override { PostInstallCtrl(notice); }
  void OnAppInstallCtrl(InstallerAppInstallState state) override { PostAppInstallCtrl(state); }
  // Runs the window's loop; returns when the window has closed.
  void Exec() override;
  // The window's exit while the window lives; the task's own stop after.
  void StopInstallTaskOnce() override;

  // The once-only stop of the task alone; the window's exit runs it.
  void StopTask() { InstallWrapper::StopInstallTaskOnce(); }
  std::chrono::milliseconds stop_wait() const { return stop_wait_; }
  // A thread of the window (the support-group fetch) was left running at its exit.
  void MarkDetached() { ending_->LeaveThread(); }

 private:
  std::weak_ptr<InstallUI> window_;
  uikit::WindowRef window_ref_;
};
