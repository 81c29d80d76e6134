#include "installer/frontend/ui_window_front_end.h"

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <utility>

#include "base/log/logger.h"
#include "installer/dialog/dialog_services.h"
#include "installer/frontend/carousel_images.h"
#include "installer/frontend/install_window.h"
#include "installer/frontend/window_records.h"
#include "installer/global_config.h"
#include "kits/cmdline/cmdline.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "report/installer_events.h"
#include "report/reporter.h"

namespace {

using nlohmann::json;

constexpr std::size_t kMaxEventParams = 64;
constexpr std::size_t kMaxEventKey = 64;
constexpr std::size_t kMaxEventValue = 1024;
constexpr std::size_t kMaxLink = 2048;
constexpr std::chrono::milliseconds kTick{200};

// What this run has taken from its UI process (main thread and the start-up's UI role; a run
// has one UI process at a time).
std::atomic<std::size_t> g_ui_log_bytes{0};
std::atomic<int64_t> g_ui_events{0};

// One more event of the UI process within the run's budget; the first one past it is logged.
bool TakeUiEvent() {
  const int64_t before = g_ui_events.fetch_add(1);
  if (before == kMaxUiEvents) {
    base::WriteLogLine("the UI process sent more than {} events in this run, the rest are dropped", kMaxUiEvents);
  }
  return before < kMaxUiEvents;
}

// A line of the UI process for root's log: one line, its control characters blanked.
std::string LogText(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// The event's parameters, each a bounded string; nothing when any is not.
std::optional<base::EventParams> EventParamsOf(const json& record) {
  const auto it = record.find("params");
  if (it == record.end() || !it->is_object() || it->size() > kMaxEventParams) return std::nullopt;
  base::EventParams params;
  for (const auto& [key, value] : it->items()) {
    if (key.size() > kMaxEventKey || !value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxEventValue) return std::nullopt;
    params.emplace(key, text);
  }
  return params;
}

}  // namespace

struct UiWindowFrontEnd::FetchGate {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  data::PellowGroupCfg group;  // the built-in group until the fetch returns
};

std::shared_ptr<UiWindowFrontEnd> UiWindowFrontEnd::Create(std::unique_ptr<UiProcess> ui, WindowServices services) {
  std::shared_ptr<UiWindowFrontEnd> front(new UiWindowFrontEnd(std::move(ui)));
  front->env_watcher_ = std::make_shared<EnvWatcher>(services.env_probes);
  front->services_ = CompleteWindowServices(std::move(services), front, front->env_watcher_);
  front->InitIpc();
  // Before the window exists, as the window's own fetch: the app's name and icon.
  if (GetGlobalConfig().resume_or_app_source) {
    AppShown shown = FetchAppShown(front->services_.app_detail_bound);
    front->shown_title_ = std::move(shown.name);
    front->shown_icon_ = std::move(shown.icon_path);
  }
  return front;
}

UiWindowFrontEnd::UiWindowFrontEnd(std::unique_ptr<UiProcess> ui)
    : ui_(std::move(ui)), steady_now_ns_(platform::SteadyNowNs), fetch_gate_(std::make_shared<FetchGate>()) {}

UiWindowFrontEnd::~UiWindowFrontEnd() {
  carousel_cancel_ = true;
  if (carousel_.joinable()) carousel_.join();
  if (feedback_fetch_.joinable()) {
    ending_->LeaveThread();
    feedback_fetch_.detach();
  }
}

bool UiWindowFrontEnd::Send(const json& record) { return ui_ && ui_->link().Send(record, false); }

void UiWindowFrontEnd::PostInstallCtrl(const InstallNotice& notice) {
  Send(window_records::NoticeRecord(notice, GetGlobalConfig(), services_.component_count()));
}

void UiWindowFrontEnd::PostAppInstallCtrl(const InstallerAppInstallState& state) {
  // Followed here too: a window that goes without its exit leaves the hand-off to root.
  if (const std::optional<bool> pending = HandoffPendingAfter(state)) handoff_pending_ = *pending;
  Send(window_records::AppStateRecord(state));
}

void UiWindowFrontEnd::StartHelpers() {
  GlobalConfig& config = GetGlobalConfig();
  feedback_fetch_ = std::thread([gate = fetch_gate_, fetch = services_.fetch_feedback_group, this] {
    data::PellowGroupCfg group = fetch("");
    // Sent before the gate opens: the front end outlives a fetch that returned within the bound.
    Send(window_records::GroupRecord(group));
    std::lock_guard lock(gate->mutex);
    gate->group = std::move(group);
    gate->done = true;
    gate->done_changed.notify_all();
  });
  if (!config.carousel_images.Get().empty()) {
    carousel_ = std::thread([this, channel = config.install_config.channel(),
                             app = config.install_config.app_id.value_or("")] {
      carousel::DownloadCarouselImages(GetGlobalConfig().carousel_images, channel, app, &carousel_cancel_);
      Send(window_records::CarouselRecord(GetGlobalConfig().carousel_images.Get()));
    });
  }
}

void UiWindowFrontEnd::EndHelpers() {
  carousel_cancel_ = true;
  if (carousel_.joinable()) carousel_.join();
  if (!feedback_fetch_.joinable()) return;
  bool fetched = false;
  {
    std::unique_lock lock(fetch_gate_->mutex);
    fetched = fetch_gate_->done_changed.wait_for(lock, stop_wait_, [&] { return fetch_gate_->done; });
  }
  if (fetched) {
    feedback_fetch_.join();
    return;
  }
  // Still waiting on the network: the entry ends the process without destructors under it.
  base::WriteLogLine("feedback group fetch still running at exit");
  ending_->LeaveThread();
  feedback_fetch_.detach();
}

void UiWindowFrontEnd::Exec() {
  GlobalConfig& config = GetGlobalConfig();
  window_records::WindowFacts facts;
  facts.title = shown_title_;
  facts.app_icon = shown_icon_;
  facts.has_flow = services_.has_flow();
  facts.lite_client = config.IsRjfInstalled() && services_.lite_client();
  facts.env_check_supported = config.IsRjfInstalled() && services_.env_check_supported();
  if (!Send(window_records::WindowRecord(config, facts))) {
    const int error = errno;
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
      // A UI process that ended before it took the window is the window gone: the person's quit.
      base::WriteLogLine("UI process ended before it took the window");
    } else {
      // As a window that cannot be built: the run ends as a stop does, not as the person's quit.
      base::WriteLogLine("UI process did not take the window, errno {}", error);
      ending_->SetSource(installer::EndSource::kCallersStop);
    }
  } else {
    StartHelpers();
    platform::SetClipboardWriter([this](const std::string& text) {
      return Send({{"kind", "clipboard"}, {"text", text}}) ? 0 : EIO;
    });
    int64_t close_deadline_ns = 0;
    bool read_failed_logged = false;
    int64_t last_heard_ns = steady_now_ns_();
    for (;;) {
      if (ending_->source() == installer::EndSource::kSignal) EndRunOnce();
      const int64_t now_ns = steady_now_ns_();
      if (ending_->ended() && close_deadline_ns == 0) {
        close_deadline_ns = now_ns + std::chrono::nanoseconds(close_bound_).count();
      }
      if (close_deadline_ns != 0 && now_ns >= close_deadline_ns) {
        base::WriteLogLine("UI process did not close, ending it");
        break;
      }
      if (close_deadline_ns == 0 && now_ns - last_heard_ns > std::chrono::nanoseconds(hang_bound_).count()) {
        base::WriteLogLine("UI process stopped answering, ending it");
        break;
      }
      json record;
      const ui_link::Received got = ui_->link().Receive(kTick, record);
      if (got == ui_link::Received::kTimeout) continue;
      if (got == ui_link::Received::kFailed) {
        // Not the link's end: the UI process may still be there, and the hang bound decides.
        // The pause keeps a read that fails at once from spinning.
        const int error = errno;
        if (!std::exchange(read_failed_logged, true)) {
          base::WriteLogLine("reading the UI process's link failed, errno {}", error);
        }
        std::this_thread::sleep_for(kTick);
        continue;
      }
      last_heard_ns = steady_now_ns_();
      if (got == ui_link::Received::kRecord && Handle(record)) continue;
      if (got == ui_link::Received::kClosed) {
        base::WriteLogLine("UI process closed the link");
      } else {
        base::WriteLogLine("UI process sent garbage, ending it");
      }
      break;
    }
    platform::SetClipboardWriter(nullptr);
  }
  ui_->End(std::chrono::milliseconds(1000));
  // The window went without its exit and nothing else ended the run first: the person's quit.
  ending_->SetSource(installer::EndSource::kWindowGone);
  // The stop first: the take-back and the caller's "cancel_install" follow only from how the
  // task ended.
  EndRunOnce();
  FinishRegistration();
  const bool completed = InstallCompleted(flow());
  if (const installer::EndSource source = ending_->source();
      source == installer::EndSource::kSignal || source == installer::EndSource::kWindowGone) {
    QuitPath(completed);
  } else if (cancel_asked_.load() && !completed) {
    dialog::SendCancelInstall();
  }
  EndHelpers();
}

void UiWindowFrontEnd::FinishRegistration() {
  // The window makes the desktop link when it shows the install complete; one that went, hung
  // or was ended before that leaves the last registration step to root, or the run would end
  // with "Installed" and 0 while the product still counts as not installed.
  if (!GetGlobalConfig().registration_done.load()) return;
  base::WriteLogLine("install complete without the window's desktop link step, made here");
  services_.create_desktop_link_once();
}

void UiWindowFrontEnd::StopInstallTaskOnce() {
  ending_->SetSource(installer::EndSource::kCallersStop);
  Send({{"kind", "close"}});
  EndRunOnce();
}

void UiWindowFrontEnd::QuitBySignal() {
  // The window's exit or the caller's stop already ends the run: the signal asks nothing more.
  // The run is ended on the main thread, as after the window's exit; the reader goes on hearing.
  if (!ending_->SetSource(installer::EndSource::kSignal)) return;
  Send({{"kind", "close"}});
}

void UiWindowFrontEnd::EndRunOnce() {
  std::call_once(end_once_, [this] { services_.end_run(); });
}

void UiWindowFrontEnd::QuitPath(bool completed) {
  // The task has stopped (or was left after the stop's wait). An install it completed first is
  // no quit anybody confirmed: the caller is not told "cancel_install" and nothing is taken back.
  if (completed) {
    base::WriteLogLine("install window gone without its exit after the install completed");
  } else {
    base::WriteLogLine("install window gone without its exit: the person's quit");
    dialog::SendCancelInstall();
    if (GetGlobalConfig().TakeBackAllowed()) {
      base::WriteLogLine("on close. try do uninstall");
      TakeBack(services_.uninstall);
    }
  }
  if (handoff_pending_.exchange(false)) services_.launch_market_install_app(false);
}

bool WriteUiLog(const json& record) {
  const auto text = ui_link::StringField(record, "text", window_records::kMaxText);
  if (!text) return false;
  const std::size_t before = g_ui_log_bytes.fetch_add(text->size());
  if (before + text->size() > kUiLogBudget) {
    if (before <= kUiLogBudget) {
      base::WriteLogLine("[ui] the UI process's log lines passed {} bytes in this run, the rest are dropped",
                         kUiLogBudget);
    }
    return true;
  }
  base::WriteLogLine("[ui] {}", LogText(*text));
  return true;
}

bool UiWindowFrontEnd::IgnoreAfterExit() {
  if (!ignoring_logged_) {
    base::WriteLogLine("UI process asked for more after the window's exit: ignored from now on");
    ignoring_logged_ = true;
  }
  return true;
}

bool UiWindowFrontEnd::Handle(const json& record) {
  const std::string& kind = record["kind"].get_ref<const std::string&>();
  if (kind == "alive") return true;
  // After "closed" nothing is taken; after the exit only what a closing window still says.
  if (closed_) return IgnoreAfterExit();
  if (kind == "log") return WriteUiLog(record);
  if (kind == "event") return ReportWindowEvent(record);
  if ((exit_asked_ || ending_->source() == installer::EndSource::kSignal) && kind != "closed") {
    return IgnoreAfterExit();
  }
  if (kind == "service") return HandleService(record);
  if (kind == "start") return HandleStart(record);
  if (kind == "check_folder") return HandleCheckFolder(record);
  if (kind == "exit") {
    exit_asked_ = true;
    ending_->SetSource(installer::EndSource::kWindowExit);
    EndRunOnce();
    return true;
  }
  if (kind == "closed") {
    closed_ = true;  // the link's end follows
    return true;
  }
  return false;
}

bool ReportWindowEvent(const json& record) {
  const auto code = ui_link::StringField(record, "code", kMaxEventKey);
  std::optional<base::EventParams> params = EventParamsOf(record);
  if (!code || !params) return false;
  auto param = [&params](const char* name) {
    const auto it = params->find(name);
    return it != params->end() ? it->second : std::string();
  };
  const kestrim_report::RunFacts facts = kestrim_report::CurrentRunFacts();
  if (*code == "dt_imp" || *code == "dt_imp_end" || *code == "dt_clck") {
    if (!TakeUiEvent()) return true;
    // The window's own values stay; what the run knows is the run's.
    (*params)["page_id"] = kestrim_report::PageId(facts);
    if (*code == "dt_imp_end" && param("card_id") == "installing_card") {
      (*params)["error_code"] = std::to_string(facts.error_code);
      (*params)["duration_time"] = std::to_string(facts.duration_ticks / 10'000);
    }
    kestrim_report::AddCommonEventParams(*params);
    kestrim_report::Reporter::Instance().Report(*code, *params);
    return true;
  }
  if (*code == "dt_error") {
    if (!TakeUiEvent()) return true;
    base::EventParams fresh;
    kestrim_report::ReportInstallError(fresh);
    return true;
  }
  if (*code == "installer_stage" && param("state") == "4" && param("begin") == "0") {
    const std::optional<int32_t> duration = cmdline::ParseInt32(param("duration"));
    if (!duration || *duration < 0) return false;
    if (!TakeUiEvent()) return true;
    kestrim_report::ReportInstallerStage(4, false, 0, *duration);
    return true;
  }
  return false;
}

bool UiWindowFrontEnd::InstallOver() const { return !services_.has_flow() || InstallCompleted(flow()); }

bool UiWindowFrontEnd::NotAskedNow(const std::string& service) {
  if (not_asked_logged_.insert(service).second) {
    base::WriteLogLine("UI process asked for \"{}\" where the window does not: not done", service);
  }
  return true;
}

bool UiWindowFrontEnd::HandleService(const json& record) {
  const auto name = ui_link::StringField(record, "name", 64);
  if (!name) return false;
  const std::string& n = *name;
  WindowServices& s = services_;
  const GlobalConfig& config = GetGlobalConfig();
  // Each service only where the window asks for it at the same point of the run, judged as the
  // window judges: the after-install ones once the install is over, by the window's own step;
  // asked at another time they are not done.
  auto step = [&]() -> std::optional<AfterInstall> {
    if (!InstallOver()) return std::nullopt;
    return AfterInstallStep(s);
  };
  if (n == "uninstall") {
    // Root runs the uninstaller: only the take-back of the fresh install this window started,
    // with the caller's rollback flag; never of a product that stood before the run. Asked at
    // any other time it is garbage.
    if (!started_ || !GetGlobalConfig().TakeBackAllowed()) return false;
    // A completed install is taken back only where the window's app hand-off or environment
    // check failed; a quit's ask after the completion is no take-back.
    if (!after_install_step_.load() && InstallCompleted(flow())) {
      base::WriteLogLine("take-back asked after the install completed: not done");
      return true;
    }
    TakeBack(s.uninstall);
  } else if (n == "launch_market_install_app") {
    const auto env = ui_link::BoolField(record, "show_env_check");
    if (!env) return false;
    // After the install, or the environment check's pass; again when the window goes during it.
    if (step().value_or(AfterInstall::kFinish) == AfterInstall::kFinish) return NotAskedNow(n);
    handoff_pending_ = true;
    after_install_step_ = true;
    s.launch_market_install_app(*env);
  } else if (n == "launch_store_after_install") {
    if (!InstallOver() || config.install_config.pullup_type.value_or(1) == 0) return NotAskedNow(n);
    s.launch_store_after_install();
  } else if (n == "send_installer_state") {
    // The window's only state of its own; "start_install" goes with the start.
    if (ui_link::StringField(record, "state", 64) != "end_install") return false;
    if (!InstallOver() || config.install_ui != 1) return NotAskedNow(n);
    s.send_installer_state("end_install", config.sdk_product, std::nullopt);
  } else if (n == "create_desktop_link_once") {
    if (!InstallOver()) return NotAskedNow(n);
    s.create_desktop_link_once();
  } else if (n == "mark_sdk") {
    if (!InstallOver() || config.install_ui != 1) return NotAskedNow(n);
    s.mark_sdk();
  } else if (n == "save_continue_task") {
    if (step() != AfterInstall::kEnvCheck) return NotAskedNow(n);
    s.save_continue_task();
  } else if (n == "end_env_check") {
    if (!env_watcher_started_) return NotAskedNow(n);
    s.end_env_check();
  } else if (n == "start_env_watcher") {
    const auto running = ui_link::BoolField(record, "store_running");
    if (!running) return false;
    if (step() != AfterInstall::kEnvCheck) return NotAskedNow(n);
    after_install_step_ = true;
    env_watcher_started_ = true;
    s.start_env_watcher(*running);
  } else if (n == "launch_device_check") {
    if (step() != AfterInstall::kEnvCheck) return NotAskedNow(n);
    s.launch_device_check();
  } else if (n == "open_link") {
    const auto link = ui_link::StringField(record, "link", kMaxLink);
    if (!link) return false;
    // Only the agreement's two pages are opened from the window.
    if (*link != kTermsUrl && *link != kPrivacyUrl) return false;
    s.open_link(*link);
  } else if (n == "feedback" || n == "feedback_page") {
    const auto copy = ui_link::BoolField(record, "copy_diagnosis");
    if (!copy) return false;
    if (n == "feedback_page") {
      dialog::OpenFeedbackPage(*copy);
    } else {
      // The group's link is the one this process fetched, not one the UI process names.
      std::string link;
      {
        std::lock_guard lock(fetch_gate_->mutex);
        link = fetch_gate_->group.link;
      }
      dialog::OpenUrlAndCopyDiagnosis(link, *copy);
    }
  } else if (n == "cancel_install") {
    // The quit's box says it before the window's exit: while the task may still complete the
    // install, the caller is told after the stop, and only when it did not.
    const std::shared_ptr<InstallImpl> task = flow();
    if (task && !task->IsFinished()) {
      cancel_asked_ = true;
    } else if (after_install_step_.load() || !InstallCompleted(task)) {
      dialog::SendCancelInstall();
    }
  } else {
    return false;
  }
  return true;
}

bool UiWindowFrontEnd::HandleStart(const json& record) {
  std::optional<WindowChoices> choices = window_records::ChoicesFromRecord(record);
  // A window with nothing to install never starts.
  if (!choices || !services_.has_flow()) return false;
  if (started_) return true;  // one install per window
  started_ = true;
  const std::string dir = choices->install_dir.string();
  if (!dir.empty() && dir != GetGlobalConfig().install_dir.Get().string() && !checked_folders_.contains(dir)) {
    base::WriteLogLine("install folder {} was not chosen in the picker, keeping the configured one", LogText(dir));
    choices->install_dir.clear();
  }
  services_.start_install(*choices);
  return true;
}

bool UiWindowFrontEnd::HandleCheckFolder(const json& record) {
  const auto path = ui_link::StringField(record, "path", window_records::kMaxPath);
  if (!path) return false;
  // Each check walks the file system: past the bound the answer is "unusable" without one.
  if (folder_checks_ >= kMaxFolderChecks) {
    if (folder_checks_ == kMaxFolderChecks) {
      base::WriteLogLine("the UI process asked for more than {} folder checks, the rest are refused", kMaxFolderChecks);
      ++folder_checks_;
    }
    Send(window_records::FolderCheckRecord(std::nullopt));
    return true;
  }
  ++folder_checks_;
  std::optional<FolderCheck> check = services_.check_folder(*path);
  if (check && !check->install_dir.empty()) checked_folders_.insert(check->install_dir.string());
  Send(window_records::FolderCheckRecord(check));
  return true;
}
