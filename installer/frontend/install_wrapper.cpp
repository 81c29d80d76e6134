#include "installer/frontend/install_wrapper.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/registry_mark.h"
#include "base/registry/product_values.h"
#include "installer/global_config.h"
#include "installer/shell/shortcut.h"
#include "installer/services/launch_market.h"
#include "platform/clock.h"
#include "report/flow_events.h"
#include "report/installer_events.h"

InstallWrapper::~InstallWrapper() {
  // Exec always joins or detaches; a front end dropped without running must not terminate.
  platform::MutexLock lock(task_mutex_);
  if (task_.joinable()) {
    ending_->LeaveThread();
    task_.detach();
  }
}

void InstallWrapper::SetFlow(std::shared_ptr<InstallImpl> flow) {
  if (flow) flow->ShareEnding(ending_);
  platform::MutexLock lock(flow_mutex_);
  flow_ = std::move(flow);
}

std::shared_ptr<InstallImpl> InstallWrapper::flow() const {
  platform::MutexLock lock(flow_mutex_);
  return flow_;
}

void InstallWrapper::OnUserInstallCtrl(InstallCtrl ctrl) {
  GlobalConfig& config = GetGlobalConfig();
  const std::shared_ptr<InstallImpl> flow = this->flow();
  if (!flow) return;
  if (ctrl.app_id.value_or("") != config.install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case kCtrlResume:
      flow->Resume();
      base::WriteLogLine("[user-ctrl] resume");
      break;
    case kCtrlPause:
      flow->Pause();
      base::WriteLogLine("[user-ctrl] pause");
      break;
    case kCtrlStop:
      ending_->SetSource(installer::EndSource::kCallersStop);
      StopInstallTaskOnce();
      base::WriteLogLine("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::OnStopSignal(int signal, int nth) {
  const char* name = sigabbrev_np(signal);
  if (nth > 1) {
    base::WriteLogLine("signal SIG{} again: the stop asked first goes on", name != nullptr ? name : "?");
    return;
  }
  base::WriteLogLine("signal SIG{}: the run stops as its quit does", name != nullptr ? name : "?");
  QuitBySignal();
}

void InstallWrapper::StopInstallTaskOnce() {
  std::call_once(stop_once_, [this] { DoStopInstallTask(); });
}

void InstallWrapper::DoStopInstallTask() {
  ending_->Stop();
  const std::shared_ptr<InstallImpl> flow = this->flow();
  if (flow) flow->Stop();
  std::thread task;
  {
    // After `stopped` is set no task starts any more; one that started is taken over here.
    platform::MutexLock lock(task_mutex_);
    task = std::move(task_);
  }
  if (!task.joinable()) {
    EndTakeBack(flow);
    OnInstallTaskStopped();
    return;
  }
  base::WriteLogLine("install task asked to stop, waiting at most {} ms", stop_wait_.count());
  if (flow && TaskSettlesInTime(*flow)) {
    // Its failure path, however long, ends before the take-back and the exit.
    task.join();
    base::WriteLogLine("install_task exit, success");
    EndTakeBack(flow);
    OnInstallTaskStopped();
    return;
  }
  GlobalConfig& config = GetGlobalConfig();
  const int32_t code = config.error_code.load();
  base::WriteLogLine("install_task exit, error_code: {}", code);
  if (config.RecordResult(kInstTaskStopped, {}, {kInstSuccess, kInstDownloadStopped})) {
    base::EventParams params;
    kestrim_report::ReportInstallError(params);
  }
  // Given up on (the run's ending says so): it runs on alone.
  task.detach();
  EndTakeBack(flow);
  OnInstallTaskStopped();
}

bool InstallWrapper::TaskSettlesInTime(InstallImpl& flow) {
  // Polled in short waits, so that a clock of the tests' is followed too.
  constexpr std::chrono::milliseconds kTick{100};
  const auto now = [this] { return stop_clock_ ? stop_clock_() : platform::SteadyNowNs(); };
  const int64_t deadline = now() + std::chrono::nanoseconds(stop_wait_).count();
  for (;;) {
    const int64_t left = deadline - now();
    // The task settled as the bound passed: it was not given up on.
    if (left <= 0) return !flow.Abandon();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(left));
    if (flow.WaitSettled(std::min(wait, kTick))) return true;
  }
}

void InstallWrapper::TakeBack(std::function<void()> take_back) {
  {
    platform::MutexLock lock(task_mutex_);
    const std::shared_ptr<InstallImpl> flow = this->flow();
    // A task that started and has not finished, before the stop or while it waits for it.
    const bool may_run = flow && !flow->IsFinished() && (task_.joinable() || (ending_->stopped() && !stop_done_));
    if (may_run) {
      base::WriteLogLine("take-back asked while the install task runs: after its stop");
      take_back_ = std::move(take_back);
      return;
    }
  }
  if (ending_->left_running()) {
    base::WriteLogLine("install task left running: no take-back beside it");
    return;
  }
  take_back();
}

void InstallWrapper::EndTakeBack(const std::shared_ptr<InstallImpl>& flow) {
  std::function<void()> take_back;
  {
    platform::MutexLock lock(task_mutex_);
    stop_done_ = true;
    take_back = std::move(take_back_);
  }
  if (!take_back) return;
  if (ending_->left_running()) {
    base::WriteLogLine("install task left running: no take-back beside it");
    return;
  }
  // Asked for before the install completed; the task completed it before it stopped.
  if (InstallCompleted(flow)) {
    base::WriteLogLine("install completed before the task stopped: no take-back");
    return;
  }
  take_back();
}

bool InstallCompleted(const std::shared_ptr<InstallImpl>& flow) {
  const int32_t status = flow ? flow->status() : kStatusNone;
  return status == kStatusInstalled || status == kStatusComplete;
}

void InstallWrapper::EndStoppedBeforeStart(const std::shared_ptr<InstallImpl>& flow) {
  GlobalConfig& config = GetGlobalConfig();
  const int32_t code = config.error_code.load();
  base::WriteLogLine("install_task exit, error_code: {}", code);
  config.RecordResult(kInstTaskStopped, {}, {kInstSuccess, kInstDownloadStopped});
  // The callers see the run removed and the front end gets notice 101, as after any stop.
  if (flow) flow->NotifyCancel();
}

void InstallWrapper::StartInstallTask() {
  const std::shared_ptr<InstallImpl> flow = this->flow();
  std::weak_ptr<IInstallNotify> self = weak_from_this();
  platform::MutexLock lock(task_mutex_);
  if (ending_->stopped()) {
    // Ended outside the lock: its notices reach the front end, which may stop again.
    lock.Unlock();
    EndStoppedBeforeStart(flow);
    return;
  }
  ending_->TaskBegun();
  task_ = std::thread([flow, self] {
    flow->BindTaskThread();
    try {
      flow->Main();
      return;
    } catch (const std::exception& e) {
      base::WriteLogLine("install task exception: {}", e.what());
    } catch (...) {
      base::WriteLogLine("install task exception: unknown");
    }
    GlobalConfig& config = GetGlobalConfig();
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
  // A failed run installed no launcher: its shortcuts would start nothing, and a mark set now
  // would keep the next good run from making them.
  if (const int32_t code = config.error_code.load(); code != kInstSuccess) {
    base::WriteLogLine("no shortcuts after a failed install, error_code: {}", code);
    return;
  }
  // A folder of the install swapped or left open to others since the flow: the launcher the
  // shortcuts would start is not the one installed, and the product must not count as
  // installed (the pending mark stays).
  if (const auto fault = config.UnsoundFolder()) {
    base::WriteLogLine("folder {} {}", fault->folder.string(), fault->what);
    config.RecordResult(kInstSetupFailed, {.detail_code_0 = fault->error, .error_message = fault->folder.string()});
    config.registration_done = false;
    return;
  }
  base::RegistryMark mark("devav.sdk.desktop_link.mark");
  bool stored = true;
  if (config.desktop_link_checked.load() && settings.create_desktop_link.value_or(1) == 0) {
    stored = mark.Set();
    if (!stored) base::LogRegWriteFail(base::Hive::kCurrentUser, mark.key(), mark.name());
  } else if (!mark.IsSet() && settings.create_desktop_link.value_or(1) == 1) {
    stored = installer::shell::CreateDesktopShortcutAndMark();
  } else {
    // Made by an earlier run: it must start the launcher this run installed.
    installer::shell::RepairDesktopShortcut();
  }
  if (settings.create_start_menu_link.value_or(1) == 1) {
    installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutInCommonPrograms, 4);
  }
  // A lost value fails the run, and the pending mark stays: the next run installs again and
  // writes it, where one that took the product as installed would leave it lost.
  if (!stored) {
    config.RecordResult(kInstRegistryFailed);
    config.registration_done = false;
    return;
  }
  // Only now is this run's install complete; a later run finds the product installed.
  if (config.registration_done.exchange(false) && !base::ClearRegistrationPending()) {
    base::LogRegWriteFail(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                          base::kRegistrationPendingValue);
    config.RecordResult(kInstRegistryFailed);
  }
}

void LaunchStoreAfterInstall() {
  GlobalConfig& config = GetGlobalConfig();
  const InstallConfig& settings = config.install_config;
  std::string protocol = settings.client_pseudo_protocol.value_or("");
  bool success = false;
  if (!protocol.empty()) {
    success = LaunchMarketEx(protocol, settings.pullup_type.value_or(1) != 1);
  } else if (config.IsAppInstallRequest()) {
    success = LaunchMarketWithApp(protocol);
  } else {
    success = LaunchMarketWindowActive(protocol);
  }
  kestrim_report::ReportLaunchStore(success, protocol);
}
