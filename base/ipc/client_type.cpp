/*
 * Names a client-type number by binary search over the table, which a compile-time check keeps
 * ascending.
 */
#include "base/ipc/client_type.h"

#include <algorithm>

std::string ClientTypeName(ipc::ClientType type) {
  const auto& table = ipc::kClientTypes;
  const auto it = std::lower_bound(table.begin(), table.end(), type,
                                   [](const ipc::ClientTypeEntry& e, ipc::ClientType t) { return e.type < t; });
  // A number that falls between entries, such as 10012, lands on the next entry's type and gives
  // "UNKNOWN".
  return it != table.end() && it->type == type ? std::string(it->name) : "UNKNOWN";
}

static_assert(std::is_sorted(ipc::kClientTypes.begin(), ipc::kClientTypes.end(),
                             [](const ipc::ClientTypeEntry& a, const ipc::ClientTypeEntry& b) { return a.type < b.type; }),
              "ClientTypeName searches the table by number");
