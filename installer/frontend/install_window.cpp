/*
 * Drives the graphical install window from its first card to its exit, on top of the shared window
 * half in InstallUI. Create builds a window that starts the carousel download and the app-detail
 * fetch and opens the front end's IPC; CreateShown takes a title and icon fetched earlier and
 * skips both. Exec opens the window and walks the cards start, custom, installing and complete.
 * The flow's notices and the store's app states arrive as posted messages and land in
 * OnInstallCtrl and OnAppInstallCtrl. After the install, AfterInstallStep chooses between
 * finishing, handing off to the store (watched by a polling thread) and running the environment
 * check, with GlobalConfig as the state every step reads and writes.
 */
#include "installer/frontend/install_window.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/machine/os_facts.h"
#include "installer/dialog/feedback_tip_box.h"
#include "installer/dialog/tiny_message_box.h"
#include "installer/global_config.h"
#include "installer/services/app_detail_fetcher.h"
#include "installer/frontend/app_icon.h"
#include "installer/frontend/carousel_images.h"
#include "platform/clock.h"
#include "report/card_events.h"
#include "report/installer_events.h"

namespace {

constexpr const char* kStoreName = "澄岚软件坊";
constexpr const char* kStartCard = "install_start_card";
constexpr const char* kCustomCard = "custom_install_card";
constexpr const char* kInstallingCard = "installing_card";
constexpr const char* kCompleteCard = "install_complete_card";
constexpr int kWidth = 664;
constexpr auto kStoreWatchPeriod = std::chrono::seconds(5);

void Show(uikit::Control* control, bool visible) {
  if (control != nullptr) control->SetVisible(visible);
}

void SetButtonImages(uikit::Button* button, const std::string& normal, const std::string& hot) {
  if (button == nullptr) return;
  button->SetNormalImage(normal);
  button->SetHotImage(hot);
  button->SetPushedImage(hot);
}

void ReportClick(std::string_view card, std::string_view element, base::EventParams params = {}) {
  kestrim_report::ReportElementClick(card, element, params);
}

const char* Setup(bool on) { return on ? "enable" : "disable"; }

}  // namespace

// Maps a component type to its label by its integer value, with a missing type counted as kClient.
// The table has 15 entries and indices 7 to 11 are empty, so those types print no name; a value of
// -1 or 15 also gives "".
std::string ComponentDisplayName(std::optional<ComponentType> type) {
  static const char* const kNames[] = {"Other",      "软件坊组件", "虚拟化组件",       "Android子系统", "鸣笺小程序组件",
                                       "云游戏组件", "Pellow小程序组件", "", "", "", "", "", "翎岫引擎", "AI知识库",
                                       "Quillet"};
  const auto index = static_cast<int32_t>(type.value_or(ComponentType::kClient));
  if (index < 0 || index >= static_cast<int32_t>(std::size(kNames))) return "";
  return kNames[index];
}

// The fetch flag makes the constructor start the carousel download and, when configured, the
// app-detail fetch. Bind comes before InitIpc, so the front end has its window before any inbound
// message can reach it.
std::shared_ptr<InstallWindow> InstallWindow::Create(WindowServices services) {
  std::shared_ptr<InstallWindow> window(new InstallWindow(std::move(services), true));
  window->front_end_->Bind(window);
  window->front_end_->InitIpc();
  return window;
}

// Used when the title and icon were fetched before the window existed, for example by
// FetchAppShown. Nothing is fetched here and the IPC is not opened. An empty title keeps the one
// InstallUI chose.
std::shared_ptr<InstallWindow> InstallWindow::CreateShown(WindowServices services, std::string title,
                                                          std::string app_icon_path) {
  std::shared_ptr<InstallWindow> window(new InstallWindow(std::move(services), false));
  window->front_end_->Bind(window);
  if (!title.empty()) window->title_ = std::move(title);
  window->app_icon_path_ = std::move(app_icon_path);
  return window;
}

// With the show-progress flag the installer's own download fills only 0.18 of the bar, so a notice
// of 50% shows 9.00%. The rest is left for the app's download (see OnAppInstallCtrl); without the
// flag the scale is 1.0.
InstallWindow::InstallWindow(WindowServices services, bool fetch) : InstallUI(std::move(services)) {
  GlobalConfig& config = GetGlobalConfig();
  legacy_mode_ = config.install_config.install_mode.value_or(0) == 1;
  progress_scale_ = (config.flags & base::kFlagShowProgress) != 0 ? 0.18 : 1.0;
  if (!fetch) return;
  if (!config.carousel_images.Get().empty()) {
    // The thread holds no reference to the window: it only writes the configuration's list.
    carousel_download_ = std::jthread([channel = config.install_config.channel(),
                                       app = config.install_config.app_id.value_or(""),
                                       cancel = &carousel_cancel_] {
      // The window sees the pictures once they are checked whole.
      Guarded<std::vector<CarouselImage>> downloaded(GetGlobalConfig().carousel_images.Get());
      carousel::DownloadCarouselImages(downloaded, channel, app, cancel);
      std::vector<CarouselImage> images = downloaded.Get();
      carousel::PinCarouselPictures(images);
      GetGlobalConfig().carousel_images.Set(std::move(images));
    });
  }
  if (config.resume_or_app_source) FetchAppDetail();
}

// Blocks the caller for at most about `bound`: one cancel flag is shared by GetAppDetail and
// DownloadAppIcon, so the bound covers both together. With a bound of 10,000 ms and a detail that
// takes 8 s, the icon has about 2 s left. As a side effect it writes display_name and app_type
// into the install settings, which InstallerDisplayName and Open read later.
AppShown FetchAppShown(std::chrono::milliseconds bound) {
  base::WriteLogLine("FetchAppDetail start.");
  InstallConfig& settings = GetGlobalConfig().install_config;
  const std::string app_id = settings.app_id.value_or("");
  if (app_id.empty() || IsSelfInstallId(app_id)) {
    base::WriteLogLine("FetchAppDetail return.");
    return {};
  }
  // The window must appear even when the service or the icon host never answers.
  std::atomic<bool> cancel{false};
  const int64_t deadline_ns = platform::SteadyNowNs() + std::chrono::nanoseconds(bound).count();
  // Sleeps until the deadline and raises the cancel flag only if the sleep was not stopped. On
  // every return the jthread's destructor requests a stop and joins it, so an early answer ends
  // the sleeper at once.
  std::jthread deadline([&cancel, deadline_ns](std::stop_token stop) {
    if (!platform::SleepUntilOrStop(deadline_ns, stop)) cancel = true;
  });
  AppDetailHooks hooks;
  hooks.cancel = &cancel;
  const std::optional<data::AppDetail> detail = GetAppDetail(app_id, hooks);
  if (!detail) {
    base::WriteLogLine("GetAppDetail failed.");
    return {};
  }
  settings.display_name = detail->app_name;
  settings.app_type = detail->game_type;
  base::WriteLogLine("FetchAppDetail display_name:{}", detail->app_name);
  // The icon download shares the same cancel flag, so an expired deadline yields an empty icon
  // path rather than a wait.
  AppShown shown{detail->app_name, DownloadAppIcon(detail->downloader_icon, app_id, &cancel).string()};
  if (shown.icon_path.empty()) base::WriteLogLine("FetchAppDetail get icon failed.");
  return shown;
}

void InstallWindow::FetchAppDetail() {
  AppShown shown = FetchAppShown(services_.app_detail_bound);
  // A nameless answer keeps the current title. The icon path is always replaced, even by an empty
  // one, which InitWindow then fails to pin and does not show.
  if (!shown.name.empty()) title_ = std::move(shown.name);
  app_icon_path_ = std::move(shown.icon_path);
}

InstallWindow::~InstallWindow() {
  carousel_cancel_ = true;
  // Stops are requested on all watches before any is destroyed, so their sleeps end together
  // rather than one by one as each jthread joins.
  for (std::jthread& watch : store_watches_) watch.request_stop();
  // The watches hold no reference to the window; should one ever end it, it must not join itself.
  for (std::jthread& watch : store_watches_) {
    // A jthread destroyed from its own thread would try to join itself, so that one is detached
    // and the others are joined by the vector's destruction.
    if (watch.get_id() == std::this_thread::get_id()) watch.detach();
  }
}

// ---- creation

void InstallWindow::Exec() {
  // When Open fails it has already ended the run or finished the install, so there is no modal
  // loop to enter.
  if (!Open()) return;
  base::WriteLogLine("install window shown, card {}", page_.card_id);
  ShowModal();
}

bool InstallWindow::Open() {
  GlobalConfig& config = GetGlobalConfig();
  if (!Window::Create(nullptr, title_)) {
    base::WriteLogLine("create install window failed");
    // Nothing can be shown: end the run as a stop does, never wait for a window that is not there.
    StopInstallTaskOnce();
    return false;
  }
  SetIconFromResource(101);
  CenterWindow();
  const int32_t app_type = config.install_config.app_type.value_or(0);
  // The installing text says the run word instead of the install word only when install_ui is 1
  // and app_type is 2 or 3.
  if (config.install_ui == 1 && (app_type == 2 || app_type == 3)) action_word_ = "运行";
  // An already complete installation that was not asked to install an app goes straight to
  // FinishInstall, which may start the store and then ends the run. Returning false keeps Exec
  // from showing an empty modal window.
  if (!config.IsAppInstallRequest() && config.IsRjfInstalled() && config.IsInstalledFully()) {
    base::WriteLogLine("kestrim already install");
    FinishInstall();
    return false;
  }
  ShowFirstCard();
  dialog::ForceForegroundWindow(this);
  return true;
}

void InstallWindow::InitWindow() {
  InitInstallControls();
  mini_btn_ = FindControl<uikit::Button>("mini_btn");
  display_card_ = FindControl<uikit::Container>("display_card");
  main_display_card_ = FindControl<uikit::Container>("main_display_card");
  main_logo_card_ = FindControl<uikit::Container>("main_logo_card");
  app_logo_card_ = FindControl<uikit::Container>("app_logo_card");
  app_label_ = FindControl<uikit::Label>("app_label");
  app_install_name_label_ = FindControl<uikit::Label>("app_install_name_label");
  app_install_tips_label_ = FindControl<uikit::Label>("app_install_tips_label");
  installing_display_card_ = FindControl<uikit::Container>("installing_display_card");
  for (int i = 0; i < 4; ++i) carousel_btns_[i] = FindControl<uikit::Button>(fmt::format("carousel_{}_btn", i));
  expand_btn_ = FindControl<uikit::Button>("expand_btn");
  expand_label_ = FindControl<uikit::Button>("expand_label");
  custom_install_card_ = FindControl<uikit::Container>("custom_install_card");
  options_panel_ = FindControl<uikit::Container>("options_panel");
  browse_label_ = FindControl<uikit::Label>("browse_label");
  browse_layout_ = FindControl<uikit::Container>("browse_layout");
  install_path_edit_ = FindControl<uikit::Edit>("install_path_edit");
  browse_btn_ = FindControl<uikit::Button>("browse_btn");
  start_menu_option_ = FindControl<uikit::Option>("start_menu_option");
  desktop_link_option_ = FindControl<uikit::Option>("desktop_link_option");
  auto_start_option_ = FindControl<uikit::Option>("auto_start_option");
  feedback_icon_ = FindControl<uikit::Button>("feedback_icon");
  feedback_label_ = FindControl<uikit::Button>("feedback_label");

  Show(FindControl("title_tag_label"), false);
  Show(FindControl("main_logo_tag_label"), false);
  if (mini_btn_ != nullptr) mini_btn_->SetPadding({340, 16, 0, 0});

  GlobalConfig& config = GetGlobalConfig();
  const InstallConfig& settings = config.install_config;
  // Options the settings leave unset default to 1, that is, selected.
  if (install_path_edit_ != nullptr) install_path_edit_->SetText(config.install_dir.Get().string());
  if (start_menu_option_ != nullptr) start_menu_option_->Selected(settings.create_start_menu_link.value_or(1) != 0);
  if (desktop_link_option_ != nullptr) desktop_link_option_->Selected(settings.create_desktop_link.value_or(1) != 0);
  if (auto_start_option_ != nullptr) auto_start_option_->Selected(settings.auto_start_market.value_or(1) != 0);
  // The icon is shown only after PinPicture accepts the file within kAppIconLimits; a failed or
  // empty download leaves the label as it was.
  if (config.resume_or_app_source && app_label_ != nullptr && PinPicture(app_icon_path_, kAppIconLimits)) {
    app_label_->SetBkImage(app_icon_path_);
  }
  if (auto* brand = FindControl<uikit::Label>("installing_brand_hint")) {
    // The brand hint text depends only on whether the native architecture is ARM64.
    brand->SetText(base::GetNativeArchitecture(true) == base::kArchArm64
                       ? "澄岚星屿引擎｜Powered by Corvane® X Series"
                       : "澄岚星屿引擎｜Powered by Varnel® Bridge Technology and Sorrel");
  }
  // Called last, once every control has been found, so the support group posted by the fetch
  // thread always reaches a built window.
  MarkWindowReady();
}

// ---- cards

bool InstallWindow::IsAppMode() const {
  const GlobalConfig& config = GetGlobalConfig();
  // App mode needs an app-install request, and a source_trace equal to the one listed string turns
  // it off.
  return config.IsAppInstallRequest() && config.install_config.source_trace.value_or("") != "RuzidEzo";
}

void InstallWindow::ShowFirstCard() {
  GlobalConfig& config = GetGlobalConfig();
  SetPage({kStartCard, legacy_mode_});
  kestrim_report::ReportInstallStartCard(true, legacy_mode_);
  // The start card's time is the base of the elapsed milliseconds reported to stage 4 when install
  // is clicked.
  start_card_time_ = SteadyNowNs();
  // A legacy mode or a continued run (continue_count at least 1) skips the start card and begins
  // installing at once.
  if (legacy_mode_ || config.continue_count >= 1) {
    OnClickInstall();
    return;
  }
  UpdateLogoCard(kStartCard);
  if (config.IsRjfInstalled()) {
    Show(expand_label_, false);
    Show(expand_btn_, false);
  }
  // The main button follows the agreement option, which "auto-authorize" may have selected.
  UpdateMainButton(authorize_option_ != nullptr && authorize_option_->IsSelected());
  Show(install_start_card_, true);
  Show(custom_install_card_, false);
}

void InstallWindow::UpdateLogoCard(const std::string& card) {
  (void)card;
  if (IsAppMode()) {
    Show(main_logo_card_, false);
    Show(app_logo_card_, true);
    if (app_install_name_label_ != nullptr) app_install_name_label_->SetText(title_);
    if (app_install_tips_label_ != nullptr) {
      app_install_tips_label_->SetText(fmt::format("安装{}，在电脑端使用{}", kStoreName, title_));
    }
  } else {
    Show(main_logo_card_, true);
    Show(app_logo_card_, false);
  }
}

void InstallWindow::UpdateMainButton(bool enabled) {
  // Only the start and custom cards own the main button; after the install starts the page is the
  // installing card and calls change nothing.
  if (page_.card_id != kStartCard && page_.card_id != kCustomCard) return;
  if (install_btn_ == nullptr) return;
  const bool app = IsAppMode();
  const std::string prefix = app ? "img/main_app_btn_" : "img/main_btn_";
  install_btn_->SetEnabled(enabled);
  if (enabled) {
    SetButtonImages(install_btn_, prefix + "normal.png", prefix + "hover.png");
    // Colours are ARGB: opaque white when enabled and opaque grey when disabled.
    install_btn_->SetTextColor(0xffffffff);
  } else {
    SetButtonImages(install_btn_, prefix + "disable.png", prefix + "disable.png");
    install_btn_->SetTextColor(0xffa9a9a9);
  }
  if (app) install_btn_->SetTextPadding({25, 0, 0, 0});
}

std::string InstallWindow::CarouselPicture(std::size_t index) const {
  return carousel::CarouselPicture(GetGlobalConfig().carousel_images.Get(), index);
}

void InstallWindow::ShowCarouselImage(std::size_t index) {
  // Wraps at four pictures: with carousel_index_ 3 the timer asks for 4, which shows picture 0.
  // The previous button is dimmed before the new one is lit, so exactly one stays lit.
  const std::size_t i = index % 4;
  if (carousel_btns_[carousel_index_] != nullptr) carousel_btns_[carousel_index_]->SetBkImage("img/carousel_disable_btn.png");
  if (carousel_btns_[i] != nullptr) carousel_btns_[i]->SetBkImage("img/carousel_enable_btn.png");
  if (display_card_ != nullptr) display_card_->SetBkImage(CarouselPicture(i));
  carousel_index_ = i;
}

void InstallWindow::EnterInstallingCard() {
  Show(main_display_card_, false);
  Show(install_start_card_, false);
  Show(custom_install_card_, false);
  Show(installing_display_card_, true);
  Show(installing_card_, true);
  if (display_card_ != nullptr) display_card_->SetBkImage(CarouselPicture(0));
  // The timer is set on installing_card_ so OnNotify can tell carousel ticks from the close
  // button's timer.
  if (installing_card_ != nullptr) SetTimer(installing_card_, kCarouselTimerId, kCarouselPeriodMs);
}

// Only the listed pairs change the window; any other pair just records the target page, and asking
// for the current card does nothing. From the start card a store exit or app error leaves the
// window as it is.
void InstallWindow::ShowCard(const WindowPage& from, const std::string& to, bool legacy) {
  if (from.card_id == to) return;
  GlobalConfig& config = GetGlobalConfig();
  const std::string& f = from.card_id;
  if (f == kStartCard && to == kCustomCard) {
    // The custom card is 580 tall, or 528 on a reinstall, where the browse row is hidden because
    // the folder cannot change. The relate-engine flag hides the options panel and removes another
    // 16.
    int height = 580;
    if (config.IsReinstall()) {
      height = 528;
      Show(browse_label_, false);
      Show(browse_layout_, false);
    }
    ResizeClient(kWidth, height);
    if (main_card_ != nullptr) main_card_->SetBkImage("img/bkg_custom_install.png");
    SetButtonImages(expand_btn_, "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png");
    Show(custom_install_card_, true);
    if ((config.flags & base::kFlagRelateEngine) != 0) {
      Show(options_panel_, false);
      ResizeClient(kWidth, height - 16);
    }
    kestrim_report::ReportCustomInstallCard(true);
  } else if (f == kCustomCard && to == kStartCard) {
    ResizeClient(kWidth, 480);
    if (main_card_ != nullptr) main_card_->SetBkImage("img/bkg_main.png");
    SetButtonImages(expand_btn_, "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png");
    Show(install_start_card_, true);
    Show(custom_install_card_, false);
    kestrim_report::ReportCustomInstallCard(false);
  } else if (f == kStartCard && to == kInstallingCard) {
    EnterInstallingCard();
    kestrim_report::ReportInstallStartCard(false, legacy);
    kestrim_report::ReportInstallingCard(true);
  } else if (f == kCustomCard && to == kInstallingCard) {
    ResizeClient(kWidth, 480);
    if (main_card_ != nullptr) main_card_->SetBkImage("img/bkg_main.png");
    EnterInstallingCard();
    kestrim_report::ReportInstallStartCard(false, legacy);
    kestrim_report::ReportCustomInstallCard(false);
    kestrim_report::ReportInstallingCard(true);
  } else if (f == kInstallingCard && to == kCompleteCard) {
    if (installing_card_ != nullptr) KillTimer(installing_card_, kCarouselTimerId);
    kestrim_report::ReportInstallingCard(false);
    kestrim_report::ReportInstallCompleteCard(true, false);
    services_.create_desktop_link_once();
    // The page is set before FinishInstall so that the exposure report of the exit, which reads
    // exit_page_, names the complete card.
    SetPage({to, false});
    FinishInstall();
    return;
  }
  SetPage({to, false});
}

void InstallWindow::OnClickInstall() {
  // One install per window: the task is started at most once.
  if (install_clicked_) return;
  // Set before ShowCard so a second click, or the auto-start of ShowFirstCard, cannot start a
  // second task.
  install_clicked_ = true;
  ShowCard(page_, kInstallingCard, legacy_mode_);
  GlobalConfig& config = GetGlobalConfig();
  InstallConfig& settings = config.install_config;
  if (services_.has_flow()) {
    WindowChoices choices;
    if (install_path_edit_ != nullptr) choices.install_dir = install_path_edit_->GetText();
    // An option that exists gives its selection as 1 or 0; a missing one keeps the configured
    // value or 1. The result is written to both the settings and the choices so the report below
    // and the started task agree.
    auto selected = [](uikit::Option* o, std::optional<uint32_t> fallback) {
      return o != nullptr ? (o->IsSelected() ? 1u : 0u) : fallback.value_or(1);
    };
    settings.create_desktop_link = choices.create_desktop_link = selected(desktop_link_option_, settings.create_desktop_link);
    settings.create_start_menu_link = choices.create_start_menu_link =
        selected(start_menu_option_, settings.create_start_menu_link);
    settings.auto_start_market = choices.auto_start_market = selected(auto_start_option_, settings.auto_start_market);
    choices.desktop_link_checked = config.desktop_link_checked.load();
    choices.agreement_accepted = config.agreement_accepted.load();
    // The caller places its own windows by ours: the X11 id where there is one (an XID is a
    // 32-bit value); Wayland gives none.
    if (uikit::HostWindow* native = host_window()) {
      if (const auto xid = native->X11WindowId()) choices.hwnd = static_cast<int32_t>(*xid);
    }
    services_.start_install(choices);
    ReportClick(kStartCard, "install_btn",
                {{"setup_create_start_menu_link", Setup(*settings.create_start_menu_link != 0)},
                 {"setup_create_desktop_link", Setup(*settings.create_desktop_link != 0)},
                 {"setup_auto_start_market", Setup(*settings.auto_start_market != 0)}});
    // Elapsed time from nanoseconds to milliseconds: a start at 1,000,000,000 ns and a click at
    // 3,500,000,000 ns report 2500.
    const int64_t ms = (SteadyNowNs() - start_card_time_) / 1'000'000;
    kestrim_report::ReportInstallerStage(4, false, 0, static_cast<int32_t>(ms));
    return;
  }
  if (config.IsRjfInstalled() && services_.lite_client()) {
    dialog::ShowTinyMessageBox(this, "lite_version_refuse_card", page_.card_id, "环境检测不支持",
                               "当前设备无法运行软件，期待您再次回来", pellow_group_, "", "");
    StopInstallTaskOnce();
  }
  // Without a flow the window posts an installing notice and then a complete notice to its own
  // front end, the codes OnInstallCtrl handles, so the cards end the same way a real install
  // would.
  InstallNotice installing;
  installing.code = kNoticeInstalling;
  front_end_->PostInstallCtrl(installing);
  InstallNotice complete;
  complete.code = kNoticeComplete;
  front_end_->PostInstallCtrl(complete);
}

void InstallWindow::FinishInstall() {
  // A pullup_type that is unset counts as 1, so the store is launched unless the setting is
  // explicitly 0.
  if (GetGlobalConfig().install_config.pullup_type.value_or(1) != 0) services_.launch_store_after_install();
  StopInstallTaskOnce();
}

void InstallWindow::ShowFeedbackBox(std::string_view element) {
  dialog::ShowFeedbackTipBox(this, page_.card_id, pellow_group_);
  ReportClick(kInstallingCard, element);
}

void InstallWindow::OnNotify(uikit::Notification& msg) {
  uikit::Control* sender = msg.sender;
  if (msg.type == "timer") {
    if (sender == installing_card_ && msg.wparam == kCarouselTimerId) ShowCarouselImage(carousel_index_ + 1);
    return;
  }
  if (msg.type != "click" || sender == nullptr) return;
  if (sender == close_btn_) {
    // The close button only asks to close; OnClose decides whether the lock or the quit question
    // holds the window.
    Close(kWindowCloseCode);
  } else if (sender == mini_btn_) {
    ReportClick(page_.card_id, "mini_btn");
    Minimize();
  } else if (sender == install_btn_) {
    // Disabled before the install starts so repeated clicks during the card change do nothing.
    install_btn_->SetEnabled(false);
    OnClickInstall();
  } else if (sender == agreement_label_) {
    OnClickTermsLabel();
  } else if (sender == policy_label_) {
    OnClickPolicyLabel();
  } else if (sender == expand_btn_ || sender == expand_label_) {
    ReportClick(kStartCard, "expand_btn");
    ShowCard(page_, page_.card_id == kStartCard ? kCustomCard : kStartCard, false);
  } else if (sender == browse_btn_) {
    OnClickButtonBrowse();
  } else if (sender == authorize_option_) {
    OnClickAuthorizeOption();
  } else if (sender == start_menu_option_) {
    OnClickStartMenuOption();
  } else if (sender == desktop_link_option_) {
    OnClickDesktopLinkOption();
  } else if (sender == auto_start_option_) {
    OnClickAutoStartOption();
  } else if (sender == feedback_icon_) {
    ShowFeedbackBox("feedback_icon");
  } else if (sender == feedback_label_) {
    ShowFeedbackBox("feedback_label");
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      if (sender == carousel_btns_[i]) ShowCarouselImage(i);
    }
  }
}

// ---- notices and app states

void InstallWindow::OnCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<uikit::MessageData>& data,
                                    bool& handled) {
  (void)wparam;
  // Each message listed here is marked handled even when its payload is missing or of another
  // type; only unknown messages go back to the caller.
  handled = true;
  switch (msg) {
    case kMsgInstallNotice:
      if (auto* notice = uikit::PayloadValue<InstallNotice>(data)) OnInstallCtrl(*notice);
      break;
    case kMsgAppInstallState:
      if (auto* state = uikit::PayloadValue<InstallerAppInstallState>(data)) OnAppInstallCtrl(*state);
      break;
    case kMsgFeedbackGroupReady:
      if (auto* group = uikit::PayloadValue<data::PellowGroupCfg>(data)) pellow_group_ = std::move(*group);
      break;
    case kMsgStoreExited:
      // Comes from the store watch; ShowCard acts only from the installing card, where it finishes
      // the install.
      ShowCard(page_, kCompleteCard, false);
      break;
    default:
      handled = false;
      break;
  }
}

void InstallWindow::SetProgress(double percent) {
  // The value is truncated, so 59.9 shows as 59.
  if (installing_progress_ != nullptr) installing_progress_->SetValue(static_cast<int>(percent));
}

void InstallWindow::FreeCloseButton() {
  if (close_btn_ != nullptr) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
  }
  close_locked_ = false;
}

void InstallWindow::OnInstallCtrl(InstallNotice notice) {
  GlobalConfig& config = GetGlobalConfig();
  switch (notice.code) {
    case kNoticeDownloading: {
      // With a scale of 0.18 a download at 50 shows 9.00% and a bar at 9.
      const double percent = notice.percent.value_or(0) * progress_scale_;
      if (installing_precent_label_ != nullptr) {
        installing_precent_label_->SetText(
            fmt::format("{:.2f}% 正在下载{}，请稍候...", percent, ComponentDisplayName(notice.type)));
      }
      SetProgress(percent);
      break;
    }
    case kNoticeInstallBegin:
      SetCloseLocked(true);
      break;
    case kNoticeInstalling:
      if (installing_precent_label_ != nullptr) {
        installing_precent_label_->SetText(
            fmt::format("正在{}{}，请稍候...", action_word_, ComponentDisplayName(notice.type)));
      }
      base::WriteLogLine("set progress {} {} {}", 100, progress_scale_, progress_scale_ * 100);
      // With the flag this puts the bar at 18, the point from which the app's download continues;
      // without it the bar is full.
      SetProgress(progress_scale_ * 100);
      break;
    case kNoticeInstallEnd:
      FreeCloseButton();
      break;
    case kNoticeComplete:
      FreeCloseButton();
      InstallComplete();
      break;
    case kNoticeFailed:
    case kNoticeCanceled: {
      FreeCloseButton();
      if (installing_precent_label_ != nullptr) {
        const int32_t code = config.error_code.load();
        std::string text = "安装失败，请重试";
        // install_ui 1 always gets the retry-download text; otherwise the three download or update
        // error codes get the network text, and any other code the plain retry text.
        if (config.install_ui == 1) {
          text = "安装失败，请重新尝试下载";
        } else if (code == kInstClientUpdateFailed || code == kInstDownloadFailed || code == kInstClientUpdateInvalid) {
          text = "网络下载失败，请检查网络后重新安装";
        }
        installing_precent_label_->SetText(text);
        installing_precent_label_->SetTextColor(0xffff0055);
      }
      base::EventParams params;
      kestrim_report::ReportInstallError(params);
      // Only with rollback on failure does a failure end the run: the box is shown, the install
      // may be taken back, and the run is stopped. Without the flag the window stays on its
      // failure text.
      if ((config.flags & base::kFlagRollbackOnFailure) != 0) {
        dialog::ShowTinyMessageBox(this, "install_failed_card", page_.card_id, fmt::format("{}安装失败", title_),
                                   "请重新安装", pellow_group_, "取消安装", "");
        if (config.TakeBackAllowed()) services_.uninstall();
        StopInstallTaskOnce();
      }
      break;
    }
    case kNoticeEnvCheckPassed:
      // A discarded result (no check requested, or one already handled) changes nothing. The first
      // accepted pass hands the app to the store and starts watching it.
      if (HandleCheckEnvironmentResult(notice.code)) break;
      app_handoff_pending_ = true;
      services_.launch_market_install_app(false);
      StartStoreWatch();
      break;
    case kNoticeEnvCheckCanceled:
      if (HandleCheckEnvironmentResult(notice.code)) break;
      if (config.IsRjfInstalled()) {
        dialog::ShowTinyMessageBox(this, "check_env_cancel_card", page_.card_id, "已为你取消安装", "期待您再次回来",
                                   pellow_group_, "完成", "");
      } else if (config.TakeBackAllowed()) {
        services_.uninstall();
      }
      StopInstallTaskOnce();
      break;
    case kNoticeEnvCheckTimeout:
    case kNoticeEnvCheckFailed:
      OnCheckEnvironmentFailed(notice);
      break;
    default:
      break;
  }
}

// Returns true when the result must be ignored: the check was not requested, or an earlier result
// was already handled. The first accepted result ends the check's continue task and watcher
// through end_env_check, so timeouts that arrive later are dropped.
bool InstallWindow::HandleCheckEnvironmentResult(int32_t code) {
  GlobalConfig& config = GetGlobalConfig();
  const bool requested = (config.flags & base::kFlagRequestEnvTest) != 0;
  base::WriteLogLine("[check env] result {} is_already_handled {} is_required_check_env {}", code,
                     env_check_handled_, requested);
  if (!requested || env_check_handled_) {
    base::WriteLogLine("discard check environment result");
    return true;
  }
  env_check_handled_ = true;
  services_.end_env_check();
  return false;
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallNotice& notice) {
  if (HandleCheckEnvironmentResult(notice.code)) return;
  GlobalConfig& config = GetGlobalConfig();
  dialog::ShowTinyMessageBox(this, "check_env_failed_card", page_.card_id, notice.message.value_or("环境检测不支持"),
                             "当前设备无法运行软件，期待您再次回来", pellow_group_, "取消安装", "");
  if (config.TakeBackAllowed()) {
    base::WriteLogLine("this time is new install. check env user canceled. do uninstall");
    services_.uninstall();
  }
  StopInstallTaskOnce();
}

namespace {

// A fresh install always takes part in the environment check; an installed client when it is
// new enough.
bool EnvCheckSupported(const WindowServices& services) {
  // Counted as supported whenever the client is not installed yet; only an installed client asks
  // its version.
  return !GetGlobalConfig().IsRjfInstalled() || services.env_check_supported();
}

}  // namespace

// kFinish unless the run is an app-install request with the show-progress flag. With the
// environment-test flag it is kEnvCheck for a fresh install or a client new enough, and kHandOff
// for an older installed client or when no test was requested.
AfterInstall AfterInstallStep(const WindowServices& services) {
  const GlobalConfig& config = GetGlobalConfig();
  if (!config.IsAppInstallRequest() || (config.flags & base::kFlagShowProgress) == 0) return AfterInstall::kFinish;
  const bool request_env = (config.flags & base::kFlagRequestEnvTest) != 0;
  return request_env && EnvCheckSupported(services) ? AfterInstall::kEnvCheck : AfterInstall::kHandOff;
}

void InstallWindow::InstallComplete() {
  GlobalConfig& config = GetGlobalConfig();
  if (config.install_ui == 1) {
    // With install_ui 1 the caller hears end_install before anything else, whatever step follows.
    services_.send_installer_state("end_install", config.sdk_product, std::nullopt);
    services_.mark_sdk();
  }
  services_.create_desktop_link_once();
  switch (AfterInstallStep(services_)) {
    case AfterInstall::kFinish:
      FinishInstall();
      return;
    case AfterInstall::kHandOff: {
      const bool request_env = (config.flags & base::kFlagRequestEnvTest) != 0;
      base::WriteLogLine("not do env check. {} {}", EnvCheckSupported(services_), request_env);
      app_handoff_pending_ = true;
      // request_env is passed as show_env_check, so the store can run the check the installer
      // could not.
      services_.launch_market_install_app(request_env);
      StartStoreWatch();
      return;
    }
    case AfterInstall::kEnvCheck:
      base::WriteLogLine("check env require");
      // The continue task is saved before the check starts. Its result arrives later as an
      // environment-check notice handled in OnInstallCtrl.
      services_.save_continue_task();
      services_.start_env_watcher(services_.store_running());
      services_.launch_device_check();
      return;
  }
}

void InstallWindow::StartStoreWatch() {
  // The thread holds no reference to the window: it posts, and a post to a closed window is
  // dropped. It ends when the window is destroyed.
  store_watches_.emplace_back([window = ref(), running = services_.store_running, sleep = services_.sleep](
                                  std::stop_token stop) {
    // Sleeping before the loop and again inside it means the first check comes about two periods
    // (10 s) after the start and then every 5 s. The store gets time to start before its absence
    // counts as an exit.
    sleep(kStoreWatchPeriod, stop);
    while (!stop.stop_requested() && window.IsOpen()) {
      sleep(kStoreWatchPeriod, stop);
      if (stop.stop_requested()) return;
      if (!running()) {
        window.PostMessage(kMsgStoreExited);
        return;
      }
    }
  });
}

// Returns whether a store hand-off is still under way after this state. Active download and
// install states give true, ending ones give false, and another app's state or an unknown state
// gives nothing, so the flag keeps its value.
std::optional<bool> HandoffPendingAfter(const InstallerAppInstallState& state) {
  const std::string app_id = GetGlobalConfig().install_config.app_id.value_or("");
  if (app_id.empty() || state.app_id != app_id) return std::nullopt;
  const std::string& s = state.state;
  if (s == "app_downloading" || s == "app_download_complete" || s == "app_install_start" || s == "app_installing") {
    return true;
  }
  if (s == "app_download_error" || s == "app_install_error" || s == "app_install_complete" ||
      s == "app_download_pause" || s == "app_download_removed" || s == "kestrim_store_exit") {
    return false;
  }
  return std::nullopt;
}

void InstallWindow::OnAppInstallCtrl(InstallerAppInstallState state) {
  GlobalConfig& config = GetGlobalConfig();
  const std::string app_id = config.install_config.app_id.value_or("");
  if (app_id.empty() || state.app_id != app_id) return;
  // Read before the update because the pause, removal and store-exit states set the flag to false,
  // and their handling below needs the earlier value.
  const bool was_pending = app_handoff_pending_;
  if (const std::optional<bool> pending = HandoffPendingAfter(state)) app_handoff_pending_ = *pending;
  // The window's title is named in the progress text only while the engine itself is installing.
  const std::string name = state.is_installing_engine ? title_ : "";
  const bool rollback = (config.flags & base::kFlagRollbackOnFailure) != 0;
  auto set_label = [this](const std::string& text) {
    if (installing_precent_label_ != nullptr) installing_precent_label_->SetText(text);
  };
  const std::string& s = state.state;
  if (s == "app_downloading") {
    double p = 0;
    const char* begin = state.progress.data();
    const auto [end, ec] = std::from_chars(begin, begin + state.progress.size(), p);
    // The progress must be one whole number from 0 to 1: "0.5" is accepted, while "50" fails the
    // range and "0.5%" stops short of the end.
    if (ec != std::errc() || end != begin + state.progress.size() || !(p >= 0 && p <= 1)) {
      base::WriteLogLine("app install progress not a number: {}", state.progress);
      return;  // the progress line keeps its last value
    }
    // The close is locked for the last tenth of the download, since after it comes the install
    // stage.
    if (p > 0.9) SetCloseLocked(true);
    else FreeCloseButton();
    // The app fills the bar left after the installer's own part: with a scale of 0.18 and p 0.5 it
    // shows 0.82 * 50 + 18 = 59. With a scale of 1.0 it always shows 100.
    const double v = (1 - progress_scale_) * p * 100 + progress_scale_ * 100;
    set_label(fmt::format("{:.2f}% 正在下载{}，请稍候...", v, name));
    SetProgress(v);
  } else if (s == "app_download_complete") {
    SetCloseLocked(true);
    set_label(config.install_config.app_type.value_or(0) == 1 ? "正在启动虚拟化组件，请稍候..."
                                                               : fmt::format("{:.2f}% 正在下载{}，请稍候...", 100.0, name));
    // With install_ui 1 and engine_name "ZIDir", the download's end already counts as the end of
    // the install for the caller, so the bar is filled and end_install is sent here.
    if (config.install_ui == 1 && state.engine_name.value_or("") == "ZIDir") {
      SetProgress(100);
      services_.send_installer_state("end_install", config.sdk_product, std::nullopt);
      services_.mark_sdk();
      services_.create_desktop_link_once();
    }
  } else if (s == "app_download_error" || s == "app_install_error") {
    SetCloseLocked(false);
    base::WriteLogLine("app install error. state: {}", s);
    // Without rollback the window moves to the complete card, which finishes the install from the
    // installing card; with rollback the run is taken back when allowed and stopped.
    if (!rollback) {
      ShowCard(page_, kCompleteCard, false);
    } else {
      dialog::ShowTinyMessageBox(this, "install_app_failed_card", page_.card_id, fmt::format("{}安装失败", title_),
                                 fmt::format("请重新安装，错误码{}", 0), pellow_group_, "取消安装", "");
      if (config.TakeBackAllowed()) services_.uninstall();
      StopInstallTaskOnce();
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    SetCloseLocked(true);
    base::WriteLogLine("app install state: {}, set progress max", s);
    set_label(fmt::format("正在{}{}，请稍候...", action_word_, name));
    SetProgress(100);
  } else if (s == "app_install_complete") {
    SetCloseLocked(false);
    base::WriteLogLine("app install complete");
    FinishInstall();
  } else if (s == "app_download_pause" || s == "app_download_removed" || s == "kestrim_store_exit") {
    // These states end the window only when a hand-off was under way before this state; earlier
    // they are ignored.
    if (!was_pending) {
      base::WriteLogLine("not start install yet. ignore app ctrl msg state {}", s);
      return;
    }
    SetCloseLocked(false);
    base::WriteLogLine("error happended. close. {}", s);
    Close(kWindowCloseCode);
  }
}
