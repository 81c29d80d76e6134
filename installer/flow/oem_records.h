// The install stage's OEM counter, behind a header of its own so that the flows need not see the
// local tables.
#pragma once

#include <cstdint>
#include <string>

namespace installer {

// Marks the channel ("rjf") in the machine hive's "OemCounter"; false when that write failed.
bool MarkOemChannel(const std::string& channel_name);

}  // namespace installer
