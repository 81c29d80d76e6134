/*
 * Keeps each channel's client-update info as a JSON row in a config table opened with a cipher
 * key, and records once per process which known channels installed the product. Rows are keyed by
 * ClientUpdateInfoKey, written as nlohmann JSON text and read back through a bounded parser. Any
 * parse or conversion error reads as no row. The cache file depends on whether the process is
 * elevated, so root and user runs use separate files. UpdateOemCounter ORs the channel's bit into
 * a machine-hive QWORD, so bits set by earlier runs stay set.
 */
#include "installer/db/oem_table.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "kits/jsonio/bounded_parse.h"
#include "platform/folders.h"
#include "platform/identity.h"

namespace oem {

std::filesystem::path OemCacheFile(bool elevated) {
  if (elevated) return platform::FolderPath(platform::Folder::kMachineTables) / "OTable.db";
  return base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, true) / "OTable.db";
}

// Picks the file by the current process's elevation and uses the header's default device cipher
// key.
OemTable::OemTable() : OemTable(OemCacheFile(platform::IsElevated())) {}

OemTable::OemTable(const std::filesystem::path& file, config_table::CipherKey key)
    : config_table::ConfigTable(file, std::move(key)) {}

std::string ClientUpdateInfoKey(std::uint64_t channel_id) {
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(std::uint64_t channel_id) {
  const auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  try {
    // Both the bounded parse and the conversion to ClientUpdateInfo throw on bad text, so a
    // damaged or foreign row comes back as nothing rather than as an error.
    return jsonio::ParseBounded(row->value).get<data::ClientUpdateInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void OemTable::SetClientUpdateInfo(std::uint64_t channel_id, const data::ClientUpdateInfo& info) {
  try {
    ConfigRow row;
    row.key = ClientUpdateInfoKey(channel_id);
    row.value = nlohmann::json(info).dump();
    // The result of Set is not looked at here.
    Set(row);
  } catch (const std::exception&) {
    // A text that is not UTF-8 cannot be dumped; the cache simply stays without the row.
  }
}

}  // namespace oem

const std::map<std::string, std::uint64_t>& GetOemChannelMap() {
  static const std::map<std::string, std::uint64_t> map = {
      {"rjf", 1}, {"pendra", 2}, {"lumvex", 4}, {"pellowgame", 8}};
  return map;
}

bool UpdateOemCounter(std::string_view channel_name) {
  // The first caller sets this however its call ends, so every later call returns true at once,
  // even after a failed write.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return true;
  const auto& map = GetOemChannelMap();
  const auto it = map.find(std::string(channel_name));
  // A name outside the map is not an error.
  if (it == map.end()) return true;
  const std::string key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther);
  const std::uint64_t counter = base::RegReadQwordAsUser(base::Hive::kLocalMachine, key, "OemCounter", 0);
  // Example: a counter of 5 (bits 1 and 4) with "pendra" (2) gives 5 & 2 = 0, so 7 is written.
  // With "lumvex" (4) the bit is already set and nothing is written.
  if ((counter & it->second) != 0) return true;
  if (base::RegWriteQwordAsUser(base::Hive::kLocalMachine, key, "OemCounter", counter | it->second)) return true;
  base::LogRegWriteFail(base::Hive::kLocalMachine, key, "OemCounter");
  return false;
}
