// The store client's switches: REG_QWORD values under the store's settings key
// ("SOFTWARE\Quorvix\Kestrim\Settings\KestrimStore"), each with a built-in default.
//
// The installer reads two of them ("AppStoreAutoStartSwitch" from the machine hive,
// "PreDownloadSwitch" from the user hive) and writes the store's auto-start switch when it
// registers the product.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sysinfo {

using SwitchDefaults = std::map<std::string, uint64_t, std::less<>>;

// The store's settings with their defaults ("PreDownloadSwitch" 1, ...).
const SwitchDefaults& StoreSettingDefaults();
// "AppStoreAutoStartSwitch" 1 and "KestrimAutoStartSwitch" 1.
const SwitchDefaults& AutoStartSwitchDefaults();

// The switch's low 32 bits, or its default when the value is missing or not REG_QWORD.
// "AppStoreAutoStartSwitch" is read from the machine hive, "PreDownloadSwitch" from the user
// hive; a name outside both tables reads the machine hive with default 0.
int32_t GetSwitchValue(std::string_view name);

// Sets the one-time mark "bugfix.switch.autostart.mark" when it is not set yet, then writes
// "AppStoreAutoStartSwitch" in the machine hive: 1 when value is 1, otherwise 0 (every call).
// True when the mark and the switch were stored; a failed write is logged with its hive and key.
bool SetAppStoreAutoStartSwitch(int value);

// The same for a truth value: 1 when enabled.
bool SetAutoStartSwitchOnce(bool enabled);

}  // namespace sysinfo
