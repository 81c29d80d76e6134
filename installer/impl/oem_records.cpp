/*
 * Removes a channel's client-update record from the OEM table, and counts a channel name through
 * UpdateOemCounter.
 */
#include "installer/impl/oem_records.h"

#include "installer/db/oem_table.h"

namespace installer {

void RemoveOemClientUpdateInfo(uint64_t channel_id) { oem::OemTable().Remove(oem::ClientUpdateInfoKey(channel_id)); }

void MarkOemChannel(const std::string& channel_name) { UpdateOemCounter(channel_name); }

}  // namespace installer
