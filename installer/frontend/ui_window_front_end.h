// The front end of a window run in the root process: the install window itself is drawn by the
// UI process (ui_process.h, ui_window_client.h), as the person at the desk; this front end owns
// the flow and its task thread as every front end does, sends the window what it shows (the
// flow's notices, the store's app states, the support group, the carousel pictures, the
// clipboard text of a diagnosis) and does what the window asks, each record checked as input
// from outside (window_records.h).
//
// - Start: only once, with choices in bounds and a folder that is the configured one or one
//   this front end checked for the picker (no link followed).
// - Services: known names only; each command, link and state is built here, never taken from
//   the UI process, and each only where the window asks for it at the same point of the run,
//   judged from the machine's state at the run's start: "uninstall" only once this window
//   started a fresh install and the caller asked for the take-back (GlobalConfig::
//   TakeBackAllowed); the after-install services (the hand-off, the store's start, the
//   end-of-install state, the desktop link, the engine mark, the environment check's steps)
//   only once the install is over, by the window's own step (AfterInstallStep). At any other
//   time "uninstall" is garbage and the others are not done (logged once per name). Events:
//   the window's card exposures and clicks, with the run's own facts.
// - The window's exit ("exit") ends the run as the window's exit does; from then on nothing
//   the UI process asks is done (logged once), only the closing window's log lines and events
//   are still taken, until "closed" or the link's end. A caller's stop sends "close" and ends
//   the run here. A stop signal (^C at the person's terminal, a shutdown) is the window gone:
//   "close" is sent, the run ended here, and the quit path follows; from then on nothing the UI
//   process asks is done. After any of them, a UI process that does not end within the close
//   bound is killed.
// - Bounds in number as well as size, so that a UI process cannot make root's log, event store
//   or memory grow, nor hold the run's end: kUiLogBudget bytes of log lines, kMaxUiEvents
//   events and kMaxFolderChecks folder checks per run; past them each is dropped (a folder
//   check answered as unusable), with one log line.
// - A UI process that dies, closes the link, sends garbage or stops answering (kHangBound) is
//   the window closed by the person: the quit path (the stop, then "cancel_install", the
//   rollback when asked for, the app hand-off given to the store again when it was under way).
//   Only the link's real end is a close (ui_link.h); a read that fails otherwise is left to the
//   hang bound. The stop comes first and is waited for (InstallWrapper): an install the task
//   completed meanwhile gets no "cancel_install" and no take-back, and the window's own
//   "uninstall" and "cancel_install" asked while the task runs wait for the stop the same way.
//   After the completion they are done only once the app hand-off or the environment check
//   began (whose failure takes the product back when the caller asked for that): a quit's
//   ask then (the rollback flag) does not take a completed install back.
// - The last registration step (the desktop link, which clears "RegistrationPending") is the
//   window's when it shows the install complete; when the window ended without it, root makes
//   it, so a run that ends with "Installed" and 0 is registered.
//
// Threads: Exec on the main thread, where every record is handled; the posts from any thread
// (sends never block: a UI process that stopped reading misses them); the stop from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "installer/frontend/install_ui.h"
#include "installer/frontend/install_wrapper.h"
#include "installer/services/ui_process.h"

// Once it has opened the display, the UI process's UI thread says "alive" every kAlivePeriod,
// also while the folder dialog is open; one silent for longer than kHangBound is hung.
inline constexpr std::chrono::milliseconds kAlivePeriod{2'000};
inline constexpr std::chrono::milliseconds kHangBound{15'000};

// What root takes from its UI process in one run. A full run's window sends about 60 events
// (its cards' exposures and ends, a few clicks, a box) and far less log text than the budget; a
// person picks a folder a handful of times.
inline constexpr std::size_t kUiLogBudget = 1 << 20;
inline constexpr int kMaxUiEvents = 300;
inline constexpr int kMaxFolderChecks = 100;

class UiWindowFrontEnd final : public InstallWrapper {
 public:
  // Takes a UI process that has opened the display and read the skin.
  static std::shared_ptr<UiWindowFrontEnd> Create(std::unique_ptr<UiProcess> ui, WindowServices services = {});
  ~UiWindowFrontEnd() override;

  void PostInstallCtrl(const InstallNotice& notice) override;
  void PostAppInstallCtrl(const InstallerAppInstallState& state) override;
  void OnInstallCtrl(InstallNotice notice) override { PostInstallCtrl(notice); }
  void OnAppInstallCtrl(InstallerAppInstallState state) override { PostAppInstallCtrl(state); }
  // Shows the window and serves it until the UI process ends; the run is ended then.
  void Exec() override;
  // A caller's stop: the window is closed and the run ended here.
  void StopInstallTaskOnce() override;

  // Tests: how long a UI process told to close may take before it is killed.
  void set_close_bound(std::chrono::milliseconds bound) { close_bound_ = bound; }
  // Tests: how long the UI process may say nothing before it counts as hung.
  void set_hang_bound(std::chrono::milliseconds bound) { hang_bound_ = bound; }
  // Tests: the steady clock (nanoseconds) the hang and close bounds are measured on.
  void set_steady_clock(std::function<int64_t()> now_ns) { steady_now_ns_ = std::move(now_ns); }

 private:
  explicit UiWindowFrontEnd(std::unique_ptr<UiProcess> ui);

  // A stop signal: the window is closed and the run ends as when the window went (the quit
  // path), unless the window's exit or the caller's stop already ends it.
  void QuitBySignal() override;

  bool Send(const nlohmann::json& record);
  // One record of the UI process; false when it is garbage.
  bool Handle(const nlohmann::json& record);
  bool HandleService(const nlohmann::json& record);
  // The install is over as the window sees it: the flow completed it, or there is none to run.
  bool InstallOver() const;
  // A known service the window does not ask for at this point of the run: not done, logged once
  // per name.
  bool NotAskedNow(const std::string& service);
  bool HandleStart(const nlohmann::json& record);
  bool HandleCheckFolder(const nlohmann::json& record);
  // A record after the window's exit that asks for something: ignored, logged once.
  bool IgnoreAfterExit();
  // The window went without its exit; after the stop, `completed` when the install completed.
  void QuitPath(bool completed);
  // The desktop link step of an install whose registration is still pending after the window.
  void FinishRegistration();
  void EndRunOnce();
  void StartHelpers();
  void EndHelpers();

  std::unique_ptr<UiProcess> ui_;
  std::shared_ptr<EnvWatcher> env_watcher_;
  WindowServices services_;
  std::once_flag end_once_;
  std::atomic<bool> handoff_pending_{false};  // the store holds the app hand-off (as the window)
  std::atomic<bool> cancel_asked_{false};     // the window said "cancel_install" while the task ran
  std::atomic<bool> after_install_step_{false};  // the app hand-off or the environment check began
  std::chrono::milliseconds close_bound_{5000};
  std::chrono::milliseconds hang_bound_{kHangBound};
  std::function<int64_t()> steady_now_ns_;
  bool started_ = false;
  bool env_watcher_started_ = false;  // main thread
  bool closed_ = false;               // main thread: the window said it has closed
  bool exit_asked_ = false;           // main thread: the window sent its exit
  bool ignoring_logged_ = false;      // main thread
  int folder_checks_ = 0;             // main thread
  std::set<std::string> checked_folders_;  // main thread
  std::set<std::string> not_asked_logged_;  // main thread
  std::string shown_icon_;
  std::string shown_title_;

  std::atomic<bool> carousel_cancel_{false};
  std::thread carousel_;
  struct FetchGate;
  std::shared_ptr<FetchGate> fetch_gate_;
  std::thread feedback_fetch_;
};

// Root's handling of two records any UI process sends, false when the record is garbage: "log",
// a line for root's log (marked as the UI process's, one line), and "event", one of the window's
// analytics events (card exposures and clicks, the install error, the start card's stage), given
// the run's own common parameters. Both within the run's budgets (kUiLogBudget, kMaxUiEvents):
// past them a well-formed record is dropped, with one log line.
bool WriteUiLog(const nlohmann::json& record);
bool ReportWindowEvent(const nlohmann::json& record);
