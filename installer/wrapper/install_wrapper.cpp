/*
 * Runs the install flow on a worker thread and lets the user pause, resume or stop it. Controls
 * only count when their app id and source match the global config. Stop runs at most once per
 * process, through a process-wide once flag. It marks the wrapper stopped, stops the flow and
 * takes the thread under task_mutex_, then joins it if the flow finishes within stop_wait_ and
 * otherwise detaches it after recording the stop. StartInstallTask checks the stopped flag under
 * the same mutex, so no thread starts after a stop. Free functions create the desktop and
 * start-menu shortcuts from the install settings and launch the store, reporting the result.
 */
#include "installer/wrapper/install_wrapper.h"

#include <exception>
#include <mutex>

#include "base/log/logger.h"
#include "base/process/registry_mark.h"
#include "installer/global_config.h"
#include "installer/shell/shortcut.h"
#include "installer/tool/launch_market.h"
#include "report/flow_events.h"
#include "report/installer_events.h"

namespace {

std::once_flag g_stop_once;

}  // namespace

InstallWrapper::~InstallWrapper() {
  // Exec always joins or detaches; a front end dropped without running must not terminate.
  std::lock_guard lock(task_mutex_);
  if (task_.joinable()) {
    task_detached_ = true;
    task_.detach();
  }
}

void InstallWrapper::OnUserInstallCtrl(InstallCtrl ctrl) {
  GlobalConfig& config = GetGlobalConfig();
  if (!flow_) return;
  // A missing app id counts as empty on both sides, so a control without one only matches a config
  // without one.
  if (ctrl.app_id.value_or("") != config.install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case kCtrlResume:
      flow_->Resume();
      base::WriteLogLine("[user-ctrl] resume");
      break;
    case kCtrlPause:
      flow_->Pause();
      base::WriteLogLine("[user-ctrl] pause");
      break;
    case kCtrlStop:
      StopInstallTaskOnce();
      base::WriteLogLine("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::StopInstallTaskOnce() {
  std::call_once(g_stop_once, [this] { DoStopInstallTask(); });
}

void InstallWrapper::DoStopInstallTask() {
  // Set before task_ is taken, so a StartInstallTask that runs later sees it under the mutex and
  // starts nothing.
  stopped_.exchange(true);
  if (flow_) flow_->Stop();
  std::thread task;
  {
    // After `stopped` is set no task starts any more; one that started is taken over here.
    std::lock_guard lock(task_mutex_);
    task = std::move(task_);
  }
  // No thread means the task never started or was already taken; the front end is still told that
  // it stopped.
  if (!task.joinable()) {
    OnInstallTaskStopped();
    return;
  }
  // The thread is joined only after the flow reports finishing within stop_wait_, so the stop
  // never blocks on a stuck flow.
  if (flow_ && flow_->WaitFinished(stop_wait_)) {
    base::WriteLogLine("install_task exit, success");
    task.join();
    OnInstallTaskStopped();
    return;
  }
  GlobalConfig& config = GetGlobalConfig();
  const int32_t code = config.error_code.load();
  base::WriteLogLine("install_task exit, error_code: {}", code);
  // The error report is sent only when RecordResult accepts kInstTaskStopped.
  if (config.RecordResult(kInstTaskStopped, {}, {kInstSuccess, kInstDownloadStopped})) {
    base::EventParams params;
    kestrim_report::ReportInstallError(params);
  }
  task_detached_ = true;
  // Detached rather than joined, so a flow that did not finish in time cannot hold up the stop.
  task.detach();
  OnInstallTaskStopped();
}

void InstallWrapper::StartInstallTask() {
  // The thread owns a copy of the flow pointer and only a weak pointer to this wrapper, so the
  // wrapper can be destroyed while the thread runs.
  std::shared_ptr<InstallImpl> flow = flow_;
  std::weak_ptr<IInstallNotify> self = weak_from_this();
  std::lock_guard lock(task_mutex_);
  if (stopped_.load()) return;  // stopped before it began
  task_ = std::thread([flow, self] {
    try {
      flow->Main();
      return;
    } catch (const std::exception& e) {
      base::WriteLogLine("install task exception: {}", e.what());
    } catch (...) {
      base::WriteLogLine("install task exception: unknown");
    }
    GlobalConfig& config = GetGlobalConfig();
    // Reached only after Main threw; the exception result is recorded before the front end is
    // told.
    config.RecordResult(kInstTaskException, {}, {kInstSuccess});
    try {
      flow->NotifyError();
      return;
    } catch (...) {
    }
    // Even the failure report failed: still wake the front end.
    if (auto front_end = self.lock()) {
      InstallNotice notice;
      notice.code = kNoticeFailed;
      front_end->PostInstallCtrl(notice);
    }
  });
}

void CreateDesktopLinkOnce() {
  GlobalConfig& config = GetGlobalConfig();
  const InstallConfig& settings = config.install_config;
  base::RegistryMark mark("devav.sdk.desktop_link.mark");
  // With the check done and create_desktop_link 0, the mark is set so no link is made later.
  // Otherwise a link is made only when the mark is unset and the setting is 1; an unset value
  // counts as 1.
  if (config.desktop_link_checked.load() && settings.create_desktop_link.value_or(1) == 0) {
    mark.Set();
  } else if (!mark.IsSet() && settings.create_desktop_link.value_or(1) == 1) {
    installer::shell::CreateDesktopShortcutAndMark();
  }
  // The start-menu shortcut is independent of the desktop mark and defaults to on.
  if (settings.create_start_menu_link.value_or(1) == 1) {
    installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutInCommonPrograms, 4);
  }
}

void LaunchStoreAfterInstall() {
  GlobalConfig& config = GetGlobalConfig();
  const InstallConfig& settings = config.install_config;
  std::string protocol = settings.client_pseudo_protocol.value_or("");
  bool success = false;
  if (!protocol.empty()) {
    // An unset pullup_type counts as 1, which passes false.
    success = LaunchMarketEx(protocol, settings.pullup_type.value_or(1) != 1);
  } else if (config.IsAppInstallRequest()) {
    // In this branch and the next the protocol is empty, so the empty string is what gets passed
    // and reported.
    success = LaunchMarketWithApp(protocol);
  } else {
    success = LaunchMarketWindowActive(protocol);
  }
  kestrim_report::ReportLaunchStore(success, protocol);
}
