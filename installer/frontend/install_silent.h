// The silent front end: no window and no message loop. Exec starts the install task and blocks
// the main thread until the flow reports complete (8), failed (100) or cancelled (101).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "installer/frontend/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  // Made shared and subscribed to the inbound messages.
  static std::shared_ptr<InstallSilent> Create();

  void PostInstallCtrl(const InstallNotice& notice) override { OnInstallCtrl(notice); }
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override { OnAppInstallCtrl(state); }
  void OnInstallCtrl(InstallNotice notice) override;
  void OnAppInstallCtrl(InstallerAppInstallState /*state*/) override {}
  void Exec() override;

 protected:
  InstallSilent() = default;
  void OnInstallTaskStopped() override { MarkDone(); }
  // The caller's stop, done on the main thread: one before the task started ends the run as
  // stopped before its start.
  void QuitBySignal() override;

 private:
  void MarkDone();

  std::mutex done_mutex_;
  std::condition_variable done_cv_;
};
