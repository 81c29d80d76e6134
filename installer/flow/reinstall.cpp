/*
 * Reinstall::Main reads the install configuration, turns it into SwitchModeOptions and runs
 * SwitchToNormalMode. That method restores the store's UI library first and stops if this fails.
 * Otherwise it creates the chosen shortcuts, registers the association, context menus and
 * uninstall entry, tells the store over IPC and waits on the AI assistant query. Success goes
 * through Settle to the completion notifications, while a failed switch records a registry failure
 * and ends through BadExit.
 */
#include "installer/flow/reinstall.h"

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/query.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/launch.h"
#include "installer/global_config.h"
#include "installer/flow/store_ui_support.h"
#include "installer/flow/uninstall_entry.h"
#include "installer/shell/apk_association.h"
#include "installer/shell/shortcut.h"

namespace {

// The query's answer is ignored, so this bound only limits how long the switch can block on it.
constexpr uint64_t kAiAssistantTimeoutMs = 2000;

}  // namespace

SwitchModeOptions MakeSwitchModeOptions(const InstallConfig& config) {
  SwitchModeOptions options;
  // Only the value 1 asks for a link; a missing or any other value gives none.
  options.desktop_link = config.create_desktop_link.value_or(0) == 1;
  options.start_menu_link = config.create_start_menu_link.value_or(0) == 1;
  // A missing pullup_type counts as 1. The value 1 shows both the tray and the main window, 3
  // shows neither, and any other value, for example 2, shows the main window without the tray.
  const int32_t pullup = config.pullup_type.value_or(1);
  options.show_tray = pullup == 1;
  options.show_main_window = pullup != 3;
  return options;
}

nlohmann::json SwitchModeMessage(const SwitchModeOptions& options) {
  nlohmann::json data = nlohmann::json::object();
  // An option left empty is left out of the message. Options made by MakeSwitchModeOptions always
  // hold both values, so both keys are sent.
  if (options.show_tray) data["show_tray"] = *options.show_tray;
  if (options.show_main_window) data["show_main_window"] = *options.show_main_window;
  return data;
}

bool RegisterContextMenus() {
  // The Windows 11 context-menu package and the "regsvr32" registration of context_menu_ext.dll
  // depend on the Windows version; on Linux the version checks answer "not that Windows".
  const std::filesystem::path ai_menu =
      base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, false) /
      "KestrimAiAssistantContextMenu.dll";
  std::error_code ec;
  const auto status = std::filesystem::status(ai_menu, ec);
  // A status that cannot be read (ec set) counts as absent, so it skips the registration instead
  // of failing the switch.
  if (!ec && status.type() != std::filesystem::file_type::not_found && ai_menu.has_parent_path()) {
    base::RegisterComServer(ai_menu.string());
  }
  return true;
}

bool Reinstall::SwitchToNormalMode(const std::string& version, const SwitchModeOptions& options) {
  // The library must be in place before anything is registered. On failure nothing else runs, and
  // Main records the failure.
  if (!store_ui::support::RestoreStoreUiDll(retry_sleep_)) return false;
  if (options.desktop_link) installer::shell::CreateDesktopShortcutAndMark();
  if (options.start_menu_link) {
    installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutInCommonPrograms, 4);
  }
  installer::shell::RegisterApkAssociation();
  RegisterContextMenus();
  // False selects the client's entry, not the engine's.
  installer::WriteUninstallEntry(version, false);

  IpcSend(MakeIpcPacket(ipc::kAppStore, ipc::kMsgSwitchMode, SwitchModeMessage(options), true), true);
  // The answer does not matter, but the query is waited for.
  ipc::IpcQuerier::Query(ipc::kREvUdaridazi, ipc::kQueryAiAssistant, nlohmann::json(), kAiAssistantTimeoutMs).wait();
  return true;
}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  GlobalConfig& config = GetGlobalConfig();
  const SwitchModeOptions options = MakeSwitchModeOptions(config.install_config);
  const std::string version = config.install_config.kestrim_main_version.value_or("1.0.0.0");
  if (SwitchToNormalMode(version, options)) {
    // If Settle fails after a successful switch, the run ends as abandoned without the end
    // notifications.
    if (!Settle()) return EndAbandoned();
    NotifyInstallEnd();
    NotifyComplete();
    return kInstSuccess;
  }
  // The Windows build left the exit code at 0 here, reporting a failed switch as success.
  config.RecordResult(kInstRegistryFailed, {}, {kInstSuccess});
  return BadExit("switch to normal mode fail");
}
