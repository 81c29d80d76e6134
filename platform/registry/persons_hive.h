// HKCU when root acts for another user: the user hive lies in the person's space, so each of its
// operations is asked of the person's process (hive_request.h) and the answer checked before it
// is taken (kRegistryCorrupt for one that breaks the records' rules; kBusy for the person's space
// unavailable, as for a hive the person keeps locked). A handle there is the key's id in the
// person's hive. The store (store.h) picks this backend by the route to the person's space; the
// person's side of it is ServeHiveRequest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"

namespace platform::registry::persons_hive {

// `path` and names are cut at their first NUL already, as the store keeps them.
long Open(std::string_view path, bool write, int64_t* key);
long Create(std::string_view path, int64_t* key);
long GetValue(int64_t key, bool write, std::string_view name, Value* out);
long SetValue(int64_t key, std::string_view name, uint32_t type, const uint8_t* data, uint32_t size);
long DeleteValue(int64_t key, std::string_view name);
long EnumKey(int64_t key, bool write, uint32_t index, std::string* name);
long EnumValue(int64_t key, bool write, uint32_t index, std::string* name, Value* value);
long ReadValue(std::string_view path, std::string_view name, Value* out);
long Commit(std::vector<BatchWrite> writes);
long DeleteKey(std::string_view path);

}  // namespace platform::registry::persons_hive
