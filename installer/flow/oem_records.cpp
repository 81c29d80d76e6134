#include "installer/flow/oem_records.h"

#include "installer/db/oem_table.h"

namespace installer {

void RemoveOemClientUpdateInfo(uint64_t channel_id) { oem::OemTable().Remove(oem::ClientUpdateInfoKey(channel_id)); }

bool MarkOemChannel(const std::string& channel_name) { return UpdateOemCounter(channel_name); }

}  // namespace installer
