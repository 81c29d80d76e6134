// "OTable.db": the cache of the client-update info of a channel, and the "OemCounter" bit
// mask of the channels through which the product was installed.
//
// The cached list decides what the install downloads and runs. A run of the user's own keeps it
// in the user's data folder; a root run keeps its own copy in a machine folder only root
// writes and never reads the user's, which the user can fill with anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/data/client_update_info.h"
#include "installer/db/config_table.h"

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  OemTable();  // the cache of this process: OemCacheFile(platform::IsElevated())
  explicit OemTable(const std::filesystem::path& file,
                    config_table::CipherKey key = config_table::DeviceCipherKey);

  // Nothing when there is no row or its value does not read as a ClientUpdateInfo.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(std::uint64_t channel_id);
  void SetClientUpdateInfo(std::uint64_t channel_id, const data::ClientUpdateInfo& info);
};

// "OTable.db" in the user data folder's "db"; for a root run (`elevated`) the one in the
// machine tables folder instead.
std::filesystem::path OemCacheFile(bool elevated);

// "oem.channel.client_update_info.<channel id>"
std::string ClientUpdateInfoKey(std::uint64_t channel_id);

}  // namespace oem

// Channel name -> bit: "rjf" 1, "pendra" 2, "lumvex" 4, "pellowgame" 8.
const std::map<std::string, std::uint64_t>& GetOemChannelMap();

// Merges the channel's bit into the machine hive's "OemCounter" of the product key. Only the
// first call of a process does anything; unknown names change nothing. False only when the
// counter had to be written and the write failed (logged with its key).
bool UpdateOemCounter(std::string_view channel_name);
