// The records between the root process and the install window in its UI process
// (ui_window_front_end.h, ui_window_client.h), each a JSON object naming its "kind" (ui_link.h).
//
// Root → UI: "window" (what the window shows, below), "notice", "app_state", "feedback_group",
// "carousel", "clipboard", "folder_checked", "close".
// UI → root: "start", "exit", "service", "check_folder", "event", "log".
//
// What root reads is checked here, each field against its type and bound; a record that fails is
// garbage. What the UI process reads comes from root and is taken as it stands.
//
// "window" carries every value of the configuration that the window (InstallWindow, InstallUI,
// the custom card, the boxes' dialog context and the window's own events) reads, since the UI
// process computes none of them itself:
// - "install_config", the settings' JSON: display_name, install_mode, app_id, app_type,
//   app_pullup_type, source_trace, channel_id, create_desktop_link, create_start_menu_link,
//   auto_start_market, pullup_type (and the rest, which the window does not read);
// - "auto_authorize", its own field: the settings' JSON never holds it (only the command line
//   sets it), yet the start card ticks the agreement by it;
// - flags, continue_count, from, sdk_product, install_ui, install_action, engine_type,
//   merged_install_source, resume_or_app_source, install_dir, error_code and the carousel;
// - "rjf_installed" and "installed_fully", which the UI process cannot compute (IsRjfInstalled,
//   IsInstalledFully, IsReinstall).
// Later records bring what changes during the run: the result and duration ("notice"), the
// carousel pictures, the support group. Not carried: what the window sets itself (the agreement,
// the options, desktop_link_checked) and what only root's services read (the volumes, the data
// folder, install_source, rid, window_config).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/data/pellow_group_cfg.h"
#include "installer/flow/install_notify.h"
#include "installer/frontend/install_ui.h"
#include "installer/global_config.h"

namespace window_records {

// The longest path and text root takes from the UI process.
inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::size_t kMaxText = 4096;

// What the window needs of the run before it is built.
struct WindowFacts {
  std::string title;      // the app's name; empty: the installer's
  std::string app_icon;   // the app's icon file
  bool has_flow = false;
  bool lite_client = false;
  bool env_check_supported = false;
  data::PellowGroupCfg feedback_group;
};

// Root: "window", the configuration the window reads and the facts.
nlohmann::json WindowRecord(GlobalConfig& config, const WindowFacts& facts);
// UI: the configuration taken into `config`, the facts returned.
WindowFacts AdoptWindowRecord(const nlohmann::json& record, GlobalConfig& config);

// Root: a notice, with the run's result and duration and the flow's component count.
nlohmann::json NoticeRecord(const InstallNotice& notice, const GlobalConfig& config, std::size_t components);
// UI: the notice; the result, duration and count taken into `config` and `components`.
InstallNotice AdoptNoticeRecord(const nlohmann::json& record, GlobalConfig& config, std::size_t& components);

nlohmann::json AppStateRecord(const InstallerAppInstallState& state);
InstallerAppInstallState AppStateFromRecord(const nlohmann::json& record);

nlohmann::json GroupRecord(const data::PellowGroupCfg& group);
data::PellowGroupCfg GroupFromRecord(const nlohmann::json& record);

nlohmann::json CarouselRecord(const std::vector<CarouselImage>& images);
std::vector<CarouselImage> CarouselFromRecord(const nlohmann::json& record);

nlohmann::json FolderCheckRecord(const std::optional<FolderCheck>& check);
std::optional<FolderCheck> FolderCheckFromRecord(const nlohmann::json& record);

// UI: "start"; root: the choices, nothing when a field is missing or out of bounds.
nlohmann::json StartRecord(const WindowChoices& choices);
std::optional<WindowChoices> ChoicesFromRecord(const nlohmann::json& record);

}  // namespace window_records
