/*
 * Forwards the channel name to the OEM table's counter update and returns its result unchanged.
 */
#include "installer/flow/oem_records.h"

#include "installer/db/oem_table.h"

namespace installer {

bool MarkOemChannel(const std::string& channel_name) { return UpdateOemCounter(channel_name); }

}  // namespace installer
