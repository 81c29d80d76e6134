#include "installer/frontend/install_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "installer/dialog/tiny_message_box.h"
#include "installer/global_config.h"
#include "report/card_events.h"

namespace {

constexpr const char* kStoreName = "澄岚软件坊";

}  // namespace

std::string InstallerDisplayName() {
  const std::string name = GetGlobalConfig().install_config.display_name.value_or("");
  return name.empty() ? kStoreName : name;
}

InstallUI::InstallUI(WindowServices services)
    : env_watcher_(std::make_shared<EnvWatcher>(services.env_probes)),
      services_(CompleteWindowServices(std::move(services), front_end_, env_watcher_)) {
  // The fetch may take long; the group reaches the UI thread as a posted copy once the window is
  // ready, so a message box never reads a half-written group. The thread is ended with the
  // window's exit (EndFeedbackFetch): it uses process-wide objects and must not outlive the entry.
  feedback_fetch_ = std::thread([gate = ready_gate_, window = ref(), fetch = services_.fetch_feedback_group] {
    data::PellowGroupCfg group = fetch("");
    std::unique_lock lock(gate->mutex);
    gate->fetched = true;
    gate->cond.notify_all();
    gate->cond.wait(lock, [&] { return gate->ready || gate->gone; });
    if (gate->gone) return;
    lock.unlock();
    window.PostMessage(kMsgFeedbackGroupReady, 0, uikit::MakePayload(std::move(group)));
  });
  title_ = InstallerDisplayName();
}

InstallUI::~InstallUI() {
  CloseReadyGate();
  // A window dropped without its exit: never terminate on a joinable thread.
  std::lock_guard lock(feedback_fetch_mutex_);
  if (feedback_fetch_.joinable()) {
    front_end_->MarkDetached();
    feedback_fetch_.detach();
  }
}

void InstallUI::CloseReadyGate() {
  {
    std::lock_guard lock(ready_gate_->mutex);
    ready_gate_->gone = true;
  }
  ready_gate_->cond.notify_all();
}

void InstallUI::EndFeedbackFetch() {
  CloseReadyGate();
  std::lock_guard fetch_lock(feedback_fetch_mutex_);
  if (!feedback_fetch_.joinable() || feedback_fetch_.get_id() == std::this_thread::get_id()) return;
  bool fetched = false;
  {
    std::unique_lock lock(ready_gate_->mutex);
    fetched = ready_gate_->cond.wait_for(lock, front_end_->stop_wait(), [&] { return ready_gate_->fetched; });
  }
  if (fetched) {
    feedback_fetch_.join();
    return;
  }
  // Still waiting on the network: the entry ends the process without destructors under it.
  base::WriteLogLine("feedback group fetch still running at exit");
  front_end_->MarkDetached();
  feedback_fetch_.detach();
}

void InstallUI::MarkWindowReady() {
  {
    std::lock_guard lock(ready_gate_->mutex);
    ready_gate_->ready = true;
  }
  ready_gate_->cond.notify_all();
}

void InstallUI::SetPage(WindowPage page) {
  page_ = page;
  std::lock_guard lock(page_mutex_);
  exit_page_ = std::move(page);
}

void InstallUI::InitInstallControls() {
  main_card_ = FindControl<uikit::Container>("main_card");
  close_btn_ = FindControl<uikit::Button>("close_btn");
  install_start_card_ = FindControl<uikit::Container>("install_start_card");
  install_btn_ = FindControl<uikit::Button>("install_btn");
  authorize_option_ = FindControl<uikit::Option>("authorize_option");
  agreement_label_ = FindControl<uikit::Button>("agreement_label");
  policy_label_ = FindControl<uikit::Button>("policy_label");
  installing_card_ = FindControl<uikit::Container>("installing_card");
  installing_precent_label_ = FindControl<uikit::Label>("installing_precent_label");
  installing_progress_ = FindControl<uikit::Progress>("installing_progress");

  GlobalConfig& config = GetGlobalConfig();
  if (config.install_config.auto_authorize.value_or(0) != 0 && authorize_option_ != nullptr) {
    authorize_option_->Selected(true);
    UpdateMainButton(true);
  }
  if (config.IsReinstall() && installing_precent_label_ != nullptr && installing_progress_ != nullptr) {
    installing_precent_label_->SetText(fmt::format("{:.2f}% 正在下载{}，请稍候...", 50.0, ""));
    installing_progress_->SetValue(50);
  }
}

void InstallUI::Notify(uikit::Notification& msg) {
  OnNotify(msg);
  if (msg.type == "timer" && msg.sender != nullptr && msg.sender == close_btn_ && msg.wparam == kCloseTimerId) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_locked_ = false;
    KillTimer(close_btn_, kCloseTimerId);
  }
}

void InstallUI::SetCloseLocked(bool locked) {
  if (close_btn_ != nullptr) {
    close_btn_->SetVisible(!locked);
    close_btn_->SetEnabled(!locked);
  }
  close_locked_ = locked;
  if (!locked || close_timer_armed_ || close_btn_ == nullptr) return;
  // A safety net: a flow that never frees the button must not keep the user from closing for ever.
  const std::size_t components = std::max<std::size_t>(1, services_.component_count());
  SetTimer(close_btn_, kCloseTimerId, static_cast<int>(kCloseTimerPerComponentMs * static_cast<int64_t>(components)));
  close_timer_armed_ = true;
}

void InstallUI::OnClose(bool& handled) {
  // The exit has run (maybe on a caller's stop while files were being written): the task is
  // stopped, so the window goes; refusing here would leave a hidden window running for ever.
  if (front_end_->ending().stopped()) {
    handled = false;
    return;
  }
  if (close_locked_) {
    handled = true;
    return;
  }
  base::EventParams params;
  kestrim_report::ReportElementClick(page_.card_id, "close_btn", params);
  if (!ConfirmQuit(page_)) {
    handled = true;
    return;
  }
  // Confirmed, the quit goes through even when the install stage began while the question was
  // up: the stop lets the task end at its next safe point (or gives up on it after its wait, and
  // the mark of the pending registration makes the next run install again). The take-back
  // runs only after that stop, never beside the task (InstallWrapper::TakeBack); in a UI
  // process root holds it back the same way.
  if (GetGlobalConfig().TakeBackAllowed()) {
    base::WriteLogLine("on close. try do uninstall");
    front_end_->TakeBack(services_.uninstall);
  }
  if (app_handoff_pending_) {
    services_.launch_market_install_app(false);
    app_handoff_pending_ = false;
  }
  StopInstallTaskOnce();
  handled = false;
}

bool InstallUI::ConfirmQuit(const WindowPage& page) {
  const GlobalConfig& config = GetGlobalConfig();
  const std::string name = (config.flags & base::kFlagShowProgress) != 0 ? InstallerDisplayName() : kStoreName;
  const uint32_t result =
      dialog::ShowTinyMessageBox(this, "quit_install_card", page.card_id, "退出安装",
                                 fmt::format("确定要退出安装{}程序吗？", name), pellow_group_, "退出", "取消");
  return result == dialog::kBoxConfirm;
}

void InstallUI::StopInstallTaskOnce() {
  ShowWindow(false);
  services_.end_run();
  // The window's side is done with the run (a run of the root process is stopped above).
  front_end_->StopTask();
  EndFeedbackFetch();
  Close(kWindowCloseCode);
  WindowPage page;
  {
    std::lock_guard lock(page_mutex_);
    page = exit_page_;
  }
  kestrim_report::ReportCardExposureEnd(page.card_id, page.legacy);
}

void InstallUI::HandleCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<uikit::MessageData>& data,
                                    bool& handled) {
  if (msg == kMsgRunOnUiThread) {
    if (auto* work = uikit::PayloadValue<std::function<void()>>(data)) (*work)();
    handled = true;
    return;
  }
  OnCustomMessage(msg, wparam, data, handled);
}

void InstallUI::OnClickAuthorizeOption() {
  if (authorize_option_ == nullptr) return;
  const bool accepted = !authorize_option_->IsSelected();
  GetGlobalConfig().agreement_accepted = accepted;
  UpdateMainButton(accepted);
  base::EventParams params{{"setup", accepted ? "enable" : "disable"}};
  kestrim_report::ReportElementClick("install_start_card", "authorize_option", params);
}

void InstallUI::OnClickTermsLabel() {
  base::EventParams params;
  kestrim_report::ReportElementClick("install_start_card", "terms_label", params);
  services_.open_link(kTermsUrl);
}

void InstallUI::OnClickPolicyLabel() {
  base::EventParams params;
  kestrim_report::ReportElementClick("install_start_card", "terms_label", params);
  services_.open_link(kPrivacyUrl);
}
