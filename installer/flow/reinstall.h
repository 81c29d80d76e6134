// The re-install flow: an installed store client that is not installed fully is switched to
// normal mode instead of installing anything: its user-interface library is restored, the
// shortcuts are made, the ".apk" association, the context menus and the uninstall entry are
// registered, and the store and the AI assistant are told.
#pragma once

#include <optional>

#include "base/process/retry.h"
#include "installer/flow/install_impl.h"
#include "installer/install_config.h"

struct SwitchModeOptions {
  bool desktop_link = false;
  bool start_menu_link = false;
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};

SwitchModeOptions MakeSwitchModeOptions(const InstallConfig& config);

// The data of message 10011: "show_tray" and "show_main_window" when present.
nlohmann::json SwitchModeMessage(const SwitchModeOptions& options);

// The context-menu registrations. The Windows 10/11 registrations answer "not that Windows" on
// Linux and never run; the AI assistant's library is registered when it is there. Always true.
bool RegisterContextMenus();

class Reinstall : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;

  // A failed switch ends through BadExit with error code 4, so the caller sees the failure.
  InstErrorCode Main() override;
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}

  bool SwitchToNormalMode(const std::string& version, const SwitchModeOptions& options);

  // Tests pass a sleep that does not wait for the copy retries.
  void set_retry_sleep(base::SleepUntil sleep) { retry_sleep_ = std::move(sleep); }

 private:
  base::SleepUntil retry_sleep_;
};
