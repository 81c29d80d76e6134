// The installer's window front end: Exec creates the window from the skin
// "kestri_install_ui.xml", shows the first card and runs the window's loop on the main thread
// until the window closes. It changes between the cards (start, custom install, installing,
// complete), starts the install task when the user presses the main button, follows the install
// flow's notices and the store's app states, hands the app install to the store, runs the
// store's environment check, and ends the window.
//
// Threads: the front end posts the flow's notices and the store's app states as owned copies
// (messages 1040, 1041) to the UI thread, where every reaction (OnInstallCtrl,
// OnAppInstallCtrl) runs. The store watch and the environment-check watcher run on threads the
// window owns; they reach the window only through posts and end when it is destroyed.
//
// For one app of a calling product the window names the app and shows its icon, both fetched
// before the window is created (the app-detail service, the icon download). The carousel
// downloads its pictures on a thread the window owns (carousel_images.h); the window stops and
// joins it when it is destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "installer/frontend/install_ui.h"

// The component names of the progress line, by component type (empty outside the table).
std::string ComponentDisplayName(std::optional<ComponentType> type);

// The app a calling product installs, as the window shows it: its name from the app-detail
// service (also written into the install settings with its type) and its icon, both fetched
// within `bound`; empty when there is no such app or the service failed.
struct AppShown {
  std::string name;
  std::string icon_path;
};
AppShown FetchAppShown(std::chrono::milliseconds bound);

// Whether the store still holds the app hand-off after this app state of the run's app: true
// while it downloads or installs the app, false once that ended, failed, was paused or removed,
// or the store went; nothing for a state that says neither, or another app's.
std::optional<bool> HandoffPendingAfter(const InstallerAppInstallState& state);

// What the window does once the install is over (the flow completed it, or there is none): its
// end (the store started, the window closed), the app hand-off to the store, or the environment
// check before the hand-off. Root allows the UI process's after-install services by the same step.
enum class AfterInstall { kFinish, kHandOff, kEnvCheck };
AfterInstall AfterInstallStep(const WindowServices& services);

class InstallWindow : public InstallUI {
 public:
  // Made shared; its front end is bound to it and subscribed to the inbound messages. The window
  // fetches the app's detail and the carousel pictures itself.
  static std::shared_ptr<InstallWindow> Create(WindowServices services = {});
  // The window of a UI process: the run, the callers and the services are the root process's,
  // which gives the app's name and icon (`title`, `app_icon_path`; an empty title keeps the
  // installer's name) and the carousel pictures; the front end only carries notices.
  static std::shared_ptr<InstallWindow> CreateShown(WindowServices services, std::string title,
                                                    std::string app_icon_path);
  ~InstallWindow() override;

  std::string GetWindowClassName() const override { return "kestrim_install"; }
  std::string GetSkinFile() const override { return "kestri_install_ui.xml"; }
  void InitWindow() override;
  void UpdateMainButton(bool enabled) override;
  void OnCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<uikit::MessageData>& data,
                       bool& handled) override;
  void OnNotify(uikit::Notification& msg) override;

  // The reactions to a notice of the flow and to an app state of the store (UI thread).
  void OnInstallCtrl(InstallNotice notice);
  void OnAppInstallCtrl(InstallerAppInstallState state);
  void Exec() override;

  // Exec's first half: creates the window and shows the first card. False when there is no loop
  // to run (the window could not be built, or the run ended at once).
  bool Open();

  void ShowFirstCard();
  void ShowCard(const WindowPage& from, const std::string& to, bool legacy);
  void UpdateLogoCard(const std::string& card);
  void OnClickInstall();
  void FinishInstall();
  void InstallComplete();
  bool HandleCheckEnvironmentResult(int32_t code);
  void OnCheckEnvironmentFailed(const InstallNotice& notice);

  bool env_watcher_running() const { return env_watcher_->running(); }
  const std::string& app_icon_path() const { return app_icon_path_; }

 protected:
  InstallWindow(WindowServices services, bool fetch);

  // The app's name and type from the app-detail service and its icon, before the window exists;
  // bounded by the services' app_detail_bound.
  void FetchAppDetail();

  // The custom-install card: the three options (each written into the install settings as it
  // is clicked) and the choice of the install folder.
  void OnClickStartMenuOption();
  void OnClickDesktopLinkOption();
  void OnClickAutoStartOption();
  void OnClickButtonBrowse();

  std::string app_icon_path_;

 private:
  bool IsAppMode() const;
  std::string CarouselPicture(std::size_t index) const;
  void ShowCarouselImage(std::size_t index);
  void EnterInstallingCard();
  void StartStoreWatch();
  void SetProgress(double percent);
  void FreeCloseButton();
  void ShowFeedbackBox(std::string_view element);

  uikit::Button* mini_btn_ = nullptr;
  uikit::Control* display_card_ = nullptr;
  uikit::Control* main_display_card_ = nullptr;
  uikit::Control* main_logo_card_ = nullptr;
  uikit::Control* app_logo_card_ = nullptr;
  uikit::Label* app_label_ = nullptr;
  uikit::Label* app_install_name_label_ = nullptr;
  uikit::Label* app_install_tips_label_ = nullptr;
  uikit::Control* installing_display_card_ = nullptr;
  std::size_t carousel_index_ = 0;
  uikit::Button* carousel_btns_[4] = {};
  static constexpr int kCarouselTimerId = 1;
  static constexpr int kCarouselPeriodMs = 5000;
  uikit::Button* expand_btn_ = nullptr;
  uikit::Button* expand_label_ = nullptr;
  uikit::Control* custom_install_card_ = nullptr;
  uikit::Control* options_panel_ = nullptr;
  uikit::Control* browse_label_ = nullptr;
  uikit::Control* browse_layout_ = nullptr;
  uikit::Label* install_path_edit_ = nullptr;
  uikit::Button* browse_btn_ = nullptr;
  uikit::Option* start_menu_option_ = nullptr;
  uikit::Option* desktop_link_option_ = nullptr;
  uikit::Option* auto_start_option_ = nullptr;
  uikit::Button* feedback_icon_ = nullptr;
  uikit::Button* feedback_label_ = nullptr;

  bool env_check_handled_ = false;
  bool install_clicked_ = false;
  std::vector<std::jthread> store_watches_;
  // Set by the destructor: the carousel download ends its transfers; declared before the
  // thread, which is joined first.
  std::atomic<bool> carousel_cancel_{false};
  std::jthread carousel_download_;
};
