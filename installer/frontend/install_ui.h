// The window half of the installer's window front end: a window of the window kit that owns
// its front end (WindowFrontEnd, front_end()), through which the flow's notices reach it as
// posted messages on the UI thread. What it asks of the run and the machine goes through its
// services (WindowServices), which in the UI process are records to root.
// It holds what every install window needs: the agreement line, the close button with its
// lock and safety timer, the progress line, the support group offered in the message boxes and
// the card now shown; it asks before quitting and ends the window (hide, clean up, stop the
// install task once, close).
//
// Threads: everything runs on the UI thread, except StopInstallTaskOnce (also reached from
// another thread when the run is stopped from outside; it then only hides, stops and posts the
// close) and the support-group fetch, which runs on a thread of its own and hands the group to
// the UI thread as a posted, owned copy (message 1042); the window's exit joins that thread,
// or detaches it after the stop's bound and records it in the run's ending (RunEnding::
// LeaveThread), so it never runs under the process's exit. Nothing off the UI thread touches
// a control.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/data/pellow_group_cfg.h"
#include "installer/frontend/check_environment.h"
#include "installer/frontend/window_front_end.h"
#include "kits/uikit/window.h"
#include "platform/file/person_reach.h"
#include "platform/volumes/volumes.h"

// Window messages of the install window.
inline constexpr uint32_t kMsgInstallNotice = uikit::kUserMessage + 16;       // 1040, owns an InstallNotice
inline constexpr uint32_t kMsgAppInstallState = uikit::kUserMessage + 17;     // 1041, owns an app state
inline constexpr uint32_t kMsgFeedbackGroupReady = uikit::kUserMessage + 18;  // 1042, owns the fetched group
inline constexpr uint32_t kMsgStoreExited = uikit::kUserMessage + 19;         // the store watch saw it end
inline constexpr uint32_t kMsgRunOnUiThread = uikit::kUserMessage + 20;       // owns a std::function<void()>

// The result code with which the window asks itself to close.
inline constexpr uint32_t kWindowCloseCode = 1;
inline constexpr int kCloseTimerId = 101010;
inline constexpr int64_t kCloseTimerPerComponentMs = 20'000;
// The longest the app's detail and icon may take before the window is created.
inline constexpr std::chrono::milliseconds kAppDetailBound{10'000};

// The two web pages of the agreement line.
inline constexpr char kTermsUrl[] = "https://rule.rjf.example/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740";
inline constexpr char kPrivacyUrl[] = "https://doc.rjf.example/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c";

// The card now shown, as the analytics reports and the message boxes name it.
struct WindowPage {
  std::string card_id;
  bool legacy = false;
};

// What the person chose on the window when the install starts.
struct WindowChoices {
  std::filesystem::path install_dir;  // empty: the folder the configuration chose
  uint32_t create_desktop_link = 1;
  uint32_t create_start_menu_link = 1;
  uint32_t auto_start_market = 1;
  bool desktop_link_checked = false;  // the desktop-link option was clicked
  bool agreement_accepted = false;
  std::optional<int32_t> hwnd;  // the window's X11 id, for "start_install"
};

// What the root process makes of a folder chosen in the picker.
struct FolderCheck {
  // kChangeable: a folder on the way can be changed by other users (or is a link), so root
  // will not install there.
  enum class Advice { kNone, kSolidState, kRemovable, kChangeable };
  std::filesystem::path install_dir;  // the install folder to show; empty: keep the one shown
  Advice advice = Advice::kNone;
  std::string letter;  // the chosen volume's mount point
  std::string ssd;     // the solid-state volume advised
};

// What the window asks of the rest of the installer and of the machine; tests replace members.
// An empty member keeps its default. In a UI process each member that acts on the run or the
// machine is a record to the root process (ui_window_client.h).
struct WindowServices {
  // The support group of a scene; the default asks the recall service (FetchPellowGroupCfg).
  std::function<data::PellowGroupCfg(const std::string& scene)> fetch_feedback_group;
  // Opens a web page as the interactive user (only http and https links).
  std::function<bool(const std::string& link)> open_link;
  std::function<void()> uninstall;
  std::function<bool(bool show_env_check)> launch_market_install_app;
  std::function<bool(const std::string& command, bool silent)> launch_market_ex;
  std::function<void()> launch_store_after_install;
  std::function<void(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd)>
      send_installer_state;
  std::function<void()> create_desktop_link_once;
  // Whether "KestrimStore.exe" runs.
  std::function<bool()> store_running;
  // The store watch's pause; returns early on a stop.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
  // The environment-check watcher's probes (empty members: the real ones).
  std::optional<CheckEnvironmentProbes> env_probes;
  // How long the app's detail and icon may hold up the window before it appears (0: the
  // built-in bound).
  std::chrono::milliseconds app_detail_bound{0};
  // The volumes the chosen install folder is tested on; empty: the machine's.
  std::shared_ptr<const platform::volumes::DiskFacts> disk_facts;
  // Whom the folder check answers for; empty: the interactive user.
  std::shared_ptr<const platform::Person> person;

  // The run behind the window. The defaults act on the front end given to
  // CompleteWindowServices.
  // Takes the choices into the configuration, tells the caller "start_install" (install-ui 1)
  // and starts the install task.
  std::function<void(const WindowChoices&)> start_install;
  // The run's side of the window's exit: the continue-install task, the installer's mutex and
  // the task's stop.
  std::function<void()> end_run;
  std::function<bool()> has_flow;
  // The flow's components; 0 without a flow.
  std::function<std::size_t()> component_count;
  // The engine's "devav.sdk.mark".
  std::function<void()> mark_sdk;
  // Before the environment check: the continue-install task and the installer's auto-start.
  std::function<void()> save_continue_task;
  // The check's result arrived: the continue-install task and the watcher go.
  std::function<void()> end_env_check;
  std::function<void(bool store_running)> start_env_watcher;
  std::function<void()> launch_device_check;
  // The installed client is the lite one (client type 1).
  std::function<bool()> lite_client;
  // The installed client takes part in the environment check (3.0.91.0 or later).
  std::function<bool()> env_check_supported;
  // A folder chosen in the picker, checked; nothing when it cannot be used.
  std::function<std::optional<FolderCheck>(const std::filesystem::path&)> check_folder;
};

class InstallWrapper;
class EnvWatcher;

// The members of `services` that are empty, filled with the real ones; those of the run act on
// `run` and `watcher` (held weakly: the services outlive neither).
WindowServices CompleteWindowServices(WindowServices services, std::weak_ptr<InstallWrapper> run = {},
                                      std::weak_ptr<EnvWatcher> watcher = {});

// The name the window gives the installer: the install setting "display_name", else the store's.
std::string InstallerDisplayName();

class InstallUI : public uikit::Window {
 public:
  ~InstallUI() override;

  // What the flow, the IPC handlers and the program entry know as the front end.
  const std::shared_ptr<WindowFrontEnd>& front_end() const { return front_end_; }
  // Runs the window on the main thread; returns when it has closed.
  virtual void Exec() = 0;

  // uikit::Window
  void OnClose(bool& handled) override;
  void HandleCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<uikit::MessageData>& data,
                           bool& handled) override;
  void Notify(uikit::Notification& msg) override;

  // The window exit; any thread.
  void StopInstallTaskOnce();

  virtual void UpdateMainButton(bool enabled) { (void)enabled; }
  virtual void OnCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<uikit::MessageData>& data,
                               bool& handled) = 0;
  virtual void OnNotify(uikit::Notification& msg) = 0;

  void InitInstallControls();
  void SetCloseLocked(bool locked);
  bool ConfirmQuit(const WindowPage& page);
  void OnClickAuthorizeOption();
  void OnClickTermsLabel();
  void OnClickPolicyLabel();

  // For tests and the card reports.
  const WindowPage& page() const { return page_; }
  bool close_locked() const { return close_locked_; }
  bool close_timer_armed() const { return close_timer_armed_; }
  const data::PellowGroupCfg& pellow_group() const { return pellow_group_; }
  const std::string& title() const { return title_; }
  double progress_scale() const { return progress_scale_; }
  bool app_handoff_pending() const { return app_handoff_pending_; }

 protected:
  explicit InstallUI(WindowServices services);

  // The window is built and its controls found: the support-group thread may post now.
  void MarkWindowReady();
  void SetPage(WindowPage page);

  // Declared before the other members, so destroyed after them: the window's exit and its
  // threads report to it up to the end.
  const std::shared_ptr<WindowFrontEnd> front_end_ = std::make_shared<WindowFrontEnd>();
  const std::shared_ptr<EnvWatcher> env_watcher_;
  WindowServices services_;

  uikit::Control* main_card_ = nullptr;
  uikit::Button* close_btn_ = nullptr;
  uikit::Control* install_start_card_ = nullptr;
  uikit::Button* install_btn_ = nullptr;
  uikit::Option* authorize_option_ = nullptr;
  uikit::Button* agreement_label_ = nullptr;
  uikit::Button* policy_label_ = nullptr;
  uikit::Control* installing_card_ = nullptr;
  uikit::Label* installing_precent_label_ = nullptr;
  uikit::Progress* installing_progress_ = nullptr;

  WindowPage page_;
  data::PellowGroupCfg pellow_group_;
  std::string title_;
  double progress_scale_ = 0;
  bool legacy_mode_ = false;
  std::string action_word_ = "安装";
  bool app_handoff_pending_ = false;
  bool close_locked_ = false;
  bool close_timer_armed_ = false;
  int64_t start_card_time_ = 0;

 private:
  // Shared with the support-group thread, which holds no reference to the window.
  struct ReadyGate {
    std::mutex mutex;
    std::condition_variable cond;
    bool ready = false;
    bool gone = false;
    bool fetched = false;  // the fetch returned; the thread ends without waiting on anything
  };
  void CloseReadyGate();
  // Closes the gate and joins the support-group thread, waiting at most the stop's bound; a
  // fetch still running after it is detached and counted as a detached task.
  void EndFeedbackFetch();

  std::shared_ptr<ReadyGate> ready_gate_ = std::make_shared<ReadyGate>();
  std::mutex feedback_fetch_mutex_;  // the exit may come from any thread
  std::thread feedback_fetch_;
  // The page for the exposure report of an exit that runs on another thread.
  mutable std::mutex page_mutex_;
  WindowPage exit_page_;
};
