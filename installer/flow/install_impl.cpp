/*
 * Runs the shared bookkeeping of the install flows. Each notification logs, sets status_,
 * publishes a state record, sends an analytics event and posts a notice to the front end while it
 * still exists. The control state under control_mutex_ drives Sleep and WaitWhilePaused. The
 * task's end is decided under completion_mutex_: Settle, StepEnded and SetFinalStatus mark it
 * settled, while Abandon marks it given up. completion_cv_ then wakes WaitFinished and
 * WaitSettled.
 */
#include "installer/flow/install_impl.h"

#include <thread>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_key_gate.h"
#include "platform/clock.h"
#include "installer/global_config.h"
#include "installer/flow/install_state.h"
#include "installer/toast/system_toast.h"
#include "platform/thread/mutex.h"
#include "report/flow_events.h"

namespace {

constexpr const char* kStoreTitle = "澄岚软件坊";
std::string AppId() { return GetGlobalConfig().install_config.app_id.value_or(""); }

InstallNotice Notice(int32_t code) {
  InstallNotice notice;
  notice.code = code;
  return notice;
}

}  // namespace

// The nanoseconds are divided by 1'000'000 and then narrowed to int32_t; for example,
// 2'500'000'000 ns elapsed gives 2500 ms.
int32_t ElapsedMs(int64_t since_ns) { return static_cast<int32_t>((SteadyNowNs() - since_ns) / 1'000'000); }

// Nanoseconds since the system clock's epoch are divided by 100, so 1.5 s after the epoch is
// 15'000'000 ticks; start_ticks and duration_ticks both use this unit.
int64_t WallNowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// The plugin path is fixed at construction, in the product's install-resources temp folder;
// ReleaseUnzipTool writes the plugin there and UnzipComponent loads it from there.
InstallImpl::InstallImpl(const std::shared_ptr<IInstallNotify>& notify)
    : notify_(notify),
      unzip_tool_path_(base::GetProductTempPath(base::TempFolder::kInstallResources) / "7za.dll") {}

// A flow destroyed without reaching a notification still drops its own download folder here; the
// call does nothing when the run has none.
InstallImpl::~InstallImpl() { DropDownloadFolder(); }

int32_t InstallImpl::control() const {
  platform::MutexLock lock(control_mutex_);
  return control_;
}

bool InstallImpl::IsFinished() const {
  const int32_t s = status_.load();
  return s == kStatusComplete || s == kStatusFailed || s == kStatusCanceled;
}

// Returns false when `limit` passes first; the predicate also covers a final status that was set
// before the wait began.
bool InstallImpl::WaitFinished(std::chrono::milliseconds limit) {
  platform::MutexLock lock(completion_mutex_);
  return completion_cv_.wait_for(lock.native(), limit, [this] { return IsFinished(); });
}

void InstallImpl::Publish(const std::string& state, float progress, const std::string& completed,
                          const std::string& total) {
  // The lock is held across the abandoned check and the publication, so Abandon's "removed",
  // published under the same lock after the task is given up, is never followed by a state of the
  // task.
  platform::MutexLock lock(publish_mutex_);
  if (abandoned()) return;
  GlobalConfig& config = GetGlobalConfig();
  PublishInstallState(state, config.install_action == 1, config.sdk_product, AppId(), config.rid, progress,
                      completed, total);
}

void InstallImpl::Post(const InstallNotice& notice) {
  // The front end is held weakly: once it is gone, the notice is dropped without a word.
  if (auto front_end = notify_.lock()) front_end->PostInstallCtrl(notice);
}

void InstallImpl::SetFinalStatus(int32_t status) {
  {
    // The status is written under the completion lock, so a waiter in WaitFinished sees it
    // together with the task end; the notify comes after the lock is released.
    platform::MutexLock lock(completion_mutex_);
    status_ = status;
    // A flow's end settles it too, unless the stop had given up on it.
    ending_->SetTaskEnd(installer::TaskEnd::kSettled);
  }
  completion_cv_.notify_all();
}

void InstallImpl::Sleep(std::chrono::milliseconds span) {
  if (sleeper_) {
    sleeper_(span);
    return;
  }
  // Returns early only when the control turns to stopped; a pause does not end it, so the rest of
  // the span elapses as usual.
  platform::MutexLock lock(control_mutex_);
  control_cv_.wait_for(lock.native(), span,
                       [this]() REQUIRES(control_mutex_) { return control_ == kControlStopped; });
}

bool InstallImpl::WaitWhilePaused() {
  // Wakes on control changes notified through control_cv_: a resume returns true, and a stop while
  // paused ends the wait and returns false.
  platform::MutexLock lock(control_mutex_);
  control_cv_.wait(lock.native(), [this]() REQUIRES(control_mutex_) { return control_ != kControlPaused; });
  return control_ != kControlStopped;
}

void InstallImpl::NotifyStart() {
  base::WriteLogLine("NotifyStart");
  status_ = kStatusStarted;
  GlobalConfig& config = GetGlobalConfig();
  // The wall start recorded here is what NotifyComplete and BadExit subtract to get
  // duration_ticks.
  config.start_ticks = WallNowTicks();
  if (config.show_install_tips) {
    ShowToast(fmt::format("{}开始下载", kStoreTitle), fmt::format("{}将为您在电脑上启动手机软件，请稍候", kStoreTitle));
  }
  Post(Notice(kNoticeStarted));
}

void InstallImpl::NotifyComplete() {
  base::WriteLogLine("NotifyComplete");
  DropDownloadFolder();
  GlobalConfig& config = GetGlobalConfig();
  config.duration_ticks = WallNowTicks() - config.start_ticks.load();
  SetFinalStatus(kStatusComplete);
  Post(Notice(kNoticeComplete));
}

void InstallImpl::NotifyError() {
  base::WriteLogLine("NotifyError");
  DropDownloadFolder();
  // The status before the failure picks the published word: below kStatusInstallBegin (5), for
  // example downloading (3), it is "error", and from 5 on it is "InstallError"; the failure report
  // gets the same old status.
  const int32_t old = status_.load();
  Publish(old < kStatusInstallBegin ? "error" : "InstallError");
  kestrim_report::ReportInstallFailed(old);
  SetFinalStatus(kStatusFailed);
  Post(Notice(kNoticeFailed));
}

void InstallImpl::NotifyCancel() {
  base::WriteLogLine("NotifyCancel");
  DropDownloadFolder();
  const int32_t old = status_.load();
  Publish("removed");
  kestrim_report::ReportInstallCanceled(old);
  SetFinalStatus(kStatusCanceled);
  Post(Notice(kNoticeCanceled));
}

bool InstallImpl::Settle() {
  {
    platform::MutexLock lock(completion_mutex_);
    // When the stop already gave up on the task, SetTaskEnd refuses, nobody is woken and false is
    // returned.
    if (!ending_->SetTaskEnd(installer::TaskEnd::kSettled)) return false;
  }
  completion_cv_.notify_all();
  return true;
}

bool InstallImpl::StepEnded() {
  // The hook runs before the control is read, so a test can stop the task at this point. A task
  // not asked to stop returns true without touching its end.
  if (at_step_end_) at_step_end_();
  // A stop is final: read before the completion lock, which is never taken under the control one.
  const bool stopping = control() == kControlStopped;
  {
    platform::MutexLock lock(completion_mutex_);
    if (ending_->given_up()) return false;
    if (!stopping) return true;
    ending_->SetTaskEnd(installer::TaskEnd::kSettled);
  }
  completion_cv_.notify_all();
  return true;
}

bool InstallImpl::WaitSettled(std::chrono::milliseconds limit) {
  platform::MutexLock lock(completion_mutex_);
  return completion_cv_.wait_for(lock.native(), limit,
                                 [this] { return ending_->task_end() == installer::TaskEnd::kSettled; });
}

// Returns false when the task settled first. A second call after the task was given up returns
// true at once, without logging or publishing again.
bool InstallImpl::Abandon() {
  std::string left;
  {
    platform::MutexLock lock(completion_mutex_);
    const installer::TaskEnd before = ending_->task_end();
    // Decided under the result's lock: the task's later records are dropped from here on.
    if (!GetGlobalConfig().LeaveTask([this] { return ending_->SetTaskEnd(installer::TaskEnd::kGivenUp); })) {
      return false;
    }
    if (before == installer::TaskEnd::kGivenUp) return true;  // given up on, and said so, before
    // Taken with the decision: the task may leave its step the moment after.
    left = activity_.Left();
  }
  base::WriteLogLine("NotifyAbandoned");
  base::WriteLogLine("install task left running: {}", left);
  {
    // Under the publication lock: a state of the task comes before this one or not at all.
    platform::MutexLock lock(publish_mutex_);
    GlobalConfig& config = GetGlobalConfig();
    PublishInstallState("removed", config.install_action == 1, config.sdk_product, AppId(), config.rid, 0, {}, {});
  }
  // Root ends without the task: the run's own folder in the folder the person named goes now.
  DropDownloadFolder();
  return true;
}

void InstallImpl::ShareEnding(std::shared_ptr<installer::RunEnding> ending) { ending_ = std::move(ending); }

void InstallImpl::BindTaskThread() const {
  GlobalConfig::BindTaskThread([ending = ending_] { return ending->given_up(); });
}

bool InstallImpl::LeftBefore(const std::string& step) {
  if (!abandoned()) return false;
  base::WriteLogLine("install task left running: {} not begun", step);
  return true;
}

// The task is marked canceled so that WaitFinished returns, but no notice is posted, no state is
// published and nothing is reported.
InstErrorCode InstallImpl::EndAbandoned() {
  base::WriteLogLine("install task left running has ended: nothing changed after the stop gave up on it");
  SetFinalStatus(kStatusCanceled);
  return kInstTaskStopped;
}

void InstallImpl::NotifyInstallStart() {
  base::WriteLogLine("NotifyInstallStart");
  // install_start_ is the steady reading that NotifyInstallEnd turns into the reported install
  // duration.
  install_start_ = platform::SteadyNowNs();
  status_ = kStatusInstallBegin;
  Publish("BeginInstall");
  kestrim_report::ReportFlowEvent("installer_install_start");
  Post(Notice(kNoticeInstallBegin));
}

void InstallImpl::NotifyInstalling(uint64_t index, ComponentType kind) {
  base::WriteLogLine("NotifyInstalling");
  status_ = kStatusInstalling;
  const uint64_t count = components_.size();
  Publish("Installing", 0, std::to_string(index), std::to_string(count));
  if (kind == ComponentType::kEngine) kestrim_report::ReportFlowEvent("engine_install");
  InstallNotice notice = Notice(kNoticeInstalling);
  notice.type = kind;
  // The percent counts the component being installed as done: index 1 of 4 gives (1+1)/4*100 = 50.
  // An empty list reports 100 instead of dividing by zero.
  notice.percent = count == 0 ? 100.0 : static_cast<double>(index + 1) / static_cast<double>(count) * 100.0;
  notice.count = count;
  Post(notice);
}

void InstallImpl::NotifyInstallEnd() {
  base::WriteLogLine("NotifyInstallEnd");
  status_ = kStatusInstalled;
  Publish("Installed");
  kestrim_report::ReportInstallComplete(ElapsedMs(install_start_));
  Post(Notice(kNoticeInstallEnd));
}

InstErrorCode InstallImpl::BadExit(const std::string& message) {
  base::WriteLogLine("{}", message);
  // A task the stop gave up on keeps the machine as it was then: the product key and its
  // pending mark stay, so the next run knows this install was cut short.
  if (!Settle()) return EndAbandoned();
  GlobalConfig& config = GetGlobalConfig();
  if (!config.IsReinstall()) {
    // Nothing beside the run writes the key from here on (the start-up probe's states).
    base::RemoveProductKey(base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther));
  }
  config.duration_ticks = WallNowTicks() - config.start_ticks.load();
  // The two stop codes end as a cancel and any other code as an error; both paths drop the
  // download folder and set the final status before posting their notice.
  if (config.error_code == kInstDownloadStopped || config.error_code == kInstTaskStopped) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return static_cast<InstErrorCode>(config.error_code.load());
}

bool InstallImpl::StopsBefore(const std::string& step, InstErrorCode code) {
  // Only the control state is read here, not the abandoned flag; the failure path that follows
  // settles the task or ends it as abandoned.
  if (control() != kControlStopped) return false;
  base::WriteLogLine("install task stopped before {}", step);
  GetGlobalConfig().RecordResult(code);
  return true;
}

void InstallImpl::StageSleep(std::chrono::milliseconds span) {
  // When a sleeper is set, it replaces both Sleep and StageSleep.
  if (sleeper_) {
    sleeper_(span);
    return;
  }
  std::this_thread::sleep_for(span);
}
