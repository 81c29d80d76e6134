// The install state of a package as the product family exchanges it: every state change of a
// flow is stored (in a resumable form) for programs that start later and broadcast as IPC
// message 80001 to the calling product's SDK ("RuzidEzo") in the Global and the Local namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct InstallProgress {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> zmgamead_id;
  std::optional<std::string> zmgamead_pos_id;
  std::optional<std::string> zmgamead_scene_id;
  std::optional<std::string> zmgamead_card_id;
  std::optional<int32_t> is_zmgamead;
  std::optional<std::string> appname;
};

struct PackageStateRecord {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<InstallProgress> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};

void to_json(nlohmann::json& j, const InstallProgress& progress);
void to_json(nlohmann::json& j, const AppletReportInfo& info);
void to_json(nlohmann::json& j, const PackageStateRecord& record);

// The form to store in the install-state table, or nothing for states that are not stored.
std::optional<PackageStateRecord> ParseInstallStatus(const PackageStateRecord& record);

// Replaces the install-state table as the place of the stored form (tests); an empty function
// restores the table.
using InstallStateSaver = std::function<bool(const PackageStateRecord&)>;
void SetInstallStateSaver(InstallStateSaver saver);

// Stores the normalised form, then broadcasts the record as it is (80001, Global then Local).
void SendInstallState(const PackageStateRecord& record);

// Fills a record from the step's values and sends it. `progress` 0 gives an empty "percent".
void PublishInstallState(const std::string& state, bool downloader, const std::string& sdk_product,
                         const std::string& app_id, const std::string& rid, float progress,
                         const std::string& completed, const std::string& total);

// The message number and target of the broadcast.
