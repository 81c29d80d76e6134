// The machine-id profile ("GlobalMgr.db") as the id generator reads it, and its hexadecimal id:
// any text gives values; an id written by us reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sysinfo/machine_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto values = ZVMacID::ProfileValues(text);
  for (const auto& [key, value] : values) {
    if (const auto id = ZVMacID::ParseIdHex(value)) {
      // A stored id reads as its bytes: written back it is the same text, ignoring case.
      const std::string again = ZVMacID::MachineIdHex(*id);
      for (std::size_t i = 0; i < again.size(); ++i) {
        if (again[i] != (value[i] >= 'A' && value[i] <= 'F' ? value[i] - 'A' + 'a' : value[i])) __builtin_trap();
      }
    }
  }
  (void)ZVMacID::ParseIdHex(text);
  // A profile written from the input's first bytes reads back to the same id.
  ZVMacID::MachineId id{};
  std::memcpy(id.data(), data, std::min(size, id.size()));
  const auto back = ZVMacID::ProfileValues(ZVMacID::ProfileText(id, "m", "d", "c"));
  const auto it = back.find("config1");
  if (it == back.end() || ZVMacID::ParseIdHex(it->second) != id) __builtin_trap();
  return 0;
}
