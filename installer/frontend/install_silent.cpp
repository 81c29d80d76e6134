/*
 * Runs the install with no window: Exec starts the install task and blocks until the task's notice
 * or a stop signal ends the run, then stops the task and may create the desktop link.
 * OnInstallCtrl and QuitBySignal, called on other threads, change the run's ending under
 * done_mutex_ and wake Exec through done_cv_.
 */
#include "installer/frontend/install_silent.h"

#include "base/log/logger.h"
#include "installer/global_config.h"
#include "report/installer_events.h"
#include "report/reporter.h"

namespace {

void ReportCommonAction(const std::string& state) {
  base::EventParams params{{"state", state}};
  kestrim_report::AddCommonEventParams(params);
  kestrim_report::Reporter::Instance().Report("common_action", params);
}

}  // namespace

std::shared_ptr<InstallSilent> InstallSilent::Create() {
  std::shared_ptr<InstallSilent> front_end(new InstallSilent());
  // IPC is set up only once the object is owned by a shared_ptr.
  front_end->InitIpc();
  return front_end;
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  GlobalConfig& config = GetGlobalConfig();
  // Without a flow nothing would ever end the wait: that run is complete at once too.
  if (!flow() || config.IsInstalledFully()) {
    InstallNotice notice;
    notice.code = kNoticeComplete;
    PostInstallCtrl(notice);
    return;
  }
  const auto signalled = [this] { return ending_->source() == installer::EndSource::kSignal; };
  // A signal that came before Exec reached here stops the task at once; the wait below then
  // returns right away.
  if (signalled()) StopInstallTaskOnce();
  StartInstallTask();
  {
    std::unique_lock lock(done_mutex_);
    // The setters change the ending under done_mutex_ before notifying, so a wake between the
    // check and the wait cannot be lost.
    done_cv_.wait(lock, [&] { return ending_->stopped() || signalled(); });
  }
  StopInstallTaskOnce();
  // Install action 1 skips the desktop link.
  if (config.install_action != 1) CreateDesktopLinkOnce();
}

void InstallSilent::OnInstallCtrl(InstallNotice notice) {
  switch (notice.code) {
    case kNoticeComplete:
      ReportCommonAction("complete");
      // A missing pullup_type counts as 1, so the store is launched unless it is 0.
      if (GetGlobalConfig().install_config.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
      MarkDone();
      break;
    case kNoticeFailed:
    case kNoticeCanceled: {
      base::EventParams params;
      kestrim_report::ReportInstallError(params);
      MarkDone();
      break;
    }
    default:
      break;
  }
}

void InstallSilent::QuitBySignal() {
  {
    std::lock_guard lock(done_mutex_);
    ending_->SetSource(installer::EndSource::kSignal);
  }
  done_cv_.notify_all();
}

void InstallSilent::MarkDone() {
  {
    // The task ended: the run is over as after its stop.
    std::lock_guard lock(done_mutex_);
    ending_->Stop();
  }
  done_cv_.notify_all();
}
