// The install stage's two OEM records, behind a header of their own so that the flows need not
// see the local tables: the cached component list of a channel and the OEM counter.
#pragma once

#include <cstdint>
#include <string>

namespace installer {

// Removes the row "oem.channel.client_update_info.<channel>" of the OEM table.
void RemoveOemClientUpdateInfo(uint64_t channel_id);

// Marks the channel ("rjf") in the machine hive's "OemCounter"; false when that write failed.
bool MarkOemChannel(const std::string& channel_name);

}  // namespace installer
