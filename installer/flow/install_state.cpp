/*
 * Turns a package's install state into JSON and passes it on. SendInstallState first maps the
 * status through ParseInstallStatus to the form kept for later runs. It hands that form to the
 * saver set by SetInstallStateSaver or, when none is set, to the install-state table kept for the
 * process. It then broadcasts the record unchanged over IPC. PublishInstallState builds such a
 * record from a flow step's values, and the saver pointer is shared across threads under one
 * mutex.
 */
#include "installer/flow/install_state.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/packet.h"
#include "installer/db/install_state_table.h"
#include "installer/global_config.h"

namespace {

std::mutex g_saver_mutex;
// Null means saves go to the kept table. It points to const and is shared so that a caller holding
// a copy keeps the function alive even if SetInstallStateSaver replaces it during the call.
std::shared_ptr<const InstallStateSaver> g_saver;

// The table is set up once for the run (folder, schema); each save opens its own connection.
// It is set up anew when the data folder has moved or the last set-up failed.
void SaveInKeptTable(const PackageStateRecord& stored) {
  struct Kept {
    std::mutex mutex;
    std::filesystem::path file;
    std::unique_ptr<InstallStateTable> table;
  };
  static Kept kept;
  const std::filesystem::path file = InstallStateTable::DefaultFile();
  std::lock_guard lock(kept.mutex);
  // The table is rebuilt when none exists, when it converts to false because its set-up failed, or
  // when DefaultFile now names another file. The old table is reset before the new one is made, so
  // both never exist at once.
  if (!kept.table || !*kept.table || kept.file != file) {
    kept.table.reset();
    kept.table = std::make_unique<InstallStateTable>(file);
    kept.file = file;
  }
  kept.table->Save(stored);
}

// Writes the key only when the optional holds a value, so absent fields are left out of the object
// instead of being written as null.
template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

void to_json(nlohmann::json& j, const InstallProgress& progress) {
  // Replaces whatever j held with an empty object, so no key from an earlier value of j survives.
  j = nlohmann::json::object();
  j["percent"] = progress.percent;
  j["completed_length"] = progress.completed_length;
  j["total_length"] = progress.total_length;
  j["download_speed"] = progress.download_speed;
}

void to_json(nlohmann::json& j, const AppletReportInfo& info) {
  j = nlohmann::json::object();
  PutOptional(j, "from_source", info.from_source);
  PutOptional(j, "zmgamead_id", info.zmgamead_id);
  PutOptional(j, "zmgamead_pos_id", info.zmgamead_pos_id);
  PutOptional(j, "zmgamead_scene_id", info.zmgamead_scene_id);
  PutOptional(j, "zmgamead_card_id", info.zmgamead_card_id);
  PutOptional(j, "is_zmgamead", info.is_zmgamead);
  PutOptional(j, "appname", info.appname);
}

void to_json(nlohmann::json& j, const PackageStateRecord& r) {
  j = nlohmann::json::object();
  j["pkgname"] = r.pkgname;
  j["actualPkgname"] = r.actualPkgname;
  j["percent"] = r.percent;
  j["status"] = r.status;
  j["completedLength"] = r.completedLength;
  j["totalLength"] = r.totalLength;
  j["downloadSpeed"] = r.downloadSpeed;
  j["engineProgress"] = r.engineProgress;
  PutOptional(j, "engine_name", r.engine_name);
  PutOptional(j, "gameType", r.gameType);
  PutOptional(j, "installing_market", r.installing_market);
  PutOptional(j, "last_modify_utc_ms", r.last_modify_utc_ms);
  PutOptional(j, "source", r.source);
  PutOptional(j, "code", r.code);
  PutOptional(j, "notify_source", r.notify_source);
  PutOptional(j, "recommend_id", r.recommend_id);
  PutOptional(j, "progress_info", r.progress_info);
  PutOptional(j, "first_launch", r.first_launch);
  PutOptional(j, "applet_report_info", r.applet_report_info);
  PutOptional(j, "from_source", r.from_source);
}

// Example: "Installed" and "paused" come back as given, and "LaunchError" comes back as
// "Installed". "Installing" becomes "paused", so a later run sees an interrupted install as
// resumable. Any status not listed, such as "Downloading", gives nothing and is not stored.
std::optional<PackageStateRecord> ParseInstallStatus(const PackageStateRecord& record) {
  const std::string& s = record.status;
  if (s == "Installed" || s == "paused") return record;
  PackageStateRecord copy = record;
  if (s == "NeedUpdate" || s == "BeginLaunch" || s == "CompleteLaunch" || s == "LaunchError") {
    copy.status = "Installed";
    return copy;
  }
  if (s == "BeginInstall" || s == "InstallError" || s == "Installing" || s == "BeginUninstall" ||
      s == "UnInstalling" || s == "UnInstallError" || s == "active" || s == "error" || s == "complete") {
    copy.status = "paused";
    return copy;
  }
  return std::nullopt;
}

void SetInstallStateSaver(InstallStateSaver saver) {
  // Built before the lock is taken, so the allocation happens outside it. An empty function stores
  // null, which sends later saves back to the table.
  auto next = saver ? std::make_shared<const InstallStateSaver>(std::move(saver)) : nullptr;
  std::lock_guard lock(g_saver_mutex);
  g_saver = std::move(next);
}

void SendInstallState(const PackageStateRecord& record) {
  // A status that is not stored skips the save but is still broadcast below.
  if (auto stored = ParseInstallStatus(record)) {
    std::shared_ptr<const InstallStateSaver> saver;
    {
      std::lock_guard lock(g_saver_mutex);
      // The pointer is copied under the lock and called outside it. A slow saver, or one that
      // calls SetInstallStateSaver itself, therefore neither blocks other senders nor deadlocks.
      saver = g_saver;
    }
    if (saver) {
      (*saver)(*stored);
    } else {
      SaveInKeptTable(*stored);
    }
  }
  // The broadcast carries the record as given, not the normalised copy. Receivers see, for
  // example, "LaunchError" while the table holds "Installed".
  const nlohmann::json data = record;
  auto packet = MakeIpcPacket(ipc::kRuzidEzo, ipc::kMsgInstallState, data, false);
  // The same packet is sent twice, and the boolean picks the namespace of each send.
  IpcSend(packet, true);
  IpcSend(packet, false);
}

void PublishInstallState(const std::string& state, bool downloader, const std::string& sdk_product,
                         const std::string& app_id, const std::string& rid, float progress,
                         const std::string& completed, const std::string& total) {
  PackageStateRecord record;
  // The downloader reports under kSelfInstallIdPrefix followed by the SDK product name; otherwise
  // the app id is the package name.
  record.pkgname = downloader ? kSelfInstallIdPrefix + sdk_product : app_id;
  record.source = sdk_product;
  record.status = state;
  record.completedLength = completed;
  record.totalLength = total;
  // A zero progress leaves percent empty. Any other value is written with %f, which gives six
  // decimals: 12.5 becomes "12.500000".
  if (progress != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(progress));
    record.percent = text;
  }
  record.installing_market = true;
  record.notify_source = 2;
  record.recommend_id = rid;
  SendInstallState(record);
}
