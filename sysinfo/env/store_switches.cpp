/*
 * Reads and writes the store's registry switches under the product's store settings key. Two
 * default tables supply the fallback for a missing value. GetSwitchValue chooses the hive and the
 * table from the switch's name. The auto-start writer first makes sure a one-time registry mark is
 * set, then writes the switch in the machine hive.
 */
#include "sysinfo/env/store_switches.h"

#include "base/paths/product_paths.h"
#include "base/process/registry_mark.h"
#include "base/registry/registry_access.h"

namespace sysinfo {
namespace {

constexpr std::string_view kAppStoreAutoStartSwitch = "AppStoreAutoStartSwitch";
constexpr std::string_view kPreDownloadSwitch = "PreDownloadSwitch";

// Built during static initialisation, read-only afterwards.
const SwitchDefaults kStoreSettingDefaults = {
    {"KestrimUpgradeOption", 1},
    {"NotificationOption", 1},
    {"AppStoreCloseOption", 0},
    {"BossKey", 0},
    {"AiHotKeyOption", 1},
    {"AiDocSeekerHotKeyOption", 0},
    {"BossKeyHideTaskbarTray", 0},
    {"CreateAppShortcut", 1},
    {"AutoSilentUpdate", 1},
    {"AppNotification", 1},
    {"DefaultReplaceLocalApk", 1},
    {"PreDownloadSwitch", 1},
    {"PermanentlyQuitAiAssistant", 0},
    {"EnableOpenVfsOnMarketStart", 0},
    {"AiDocSeekerEnableAiSearch", 0},
};

const SwitchDefaults kAutoStartSwitchDefaults = {
    {"AppStoreAutoStartSwitch", 1},
    {"KestrimAutoStartSwitch", 1},
};

// Returns 0 for a name the table lacks. The std::less<> comparator lets a string_view be looked up
// without building a std::string.
uint64_t DefaultOf(const SwitchDefaults& table, std::string_view name) {
  const auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

const SwitchDefaults& StoreSettingDefaults() { return kStoreSettingDefaults; }
const SwitchDefaults& AutoStartSwitchDefaults() { return kAutoStartSwitchDefaults; }

int32_t GetSwitchValue(std::string_view name) {
  // Only this exact name reads the user hive and the settings table. Every other name reads the
  // machine hive with the auto-start table.
  const bool user_hive = name == kPreDownloadSwitch;
  const uint64_t fallback =
      user_hive ? DefaultOf(StoreSettingDefaults(), name) : DefaultOf(AutoStartSwitchDefaults(), name);
  const uint64_t value = base::RegReadQwordAsUser(user_hive ? base::Hive::kCurrentUser : base::Hive::kLocalMachine,
                                                  base::ProductPaths::Instance().StoreSettingsRegistryKey(), name,
                                                  fallback);
  // Keeps the low 32 bits and reads them as signed, so a stored 0x1FFFFFFFF comes back as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

bool SetAppStoreAutoStartSwitch(int value) {
  const base::RegistryMark mark("bugfix.switch.autostart.mark");
  // Set runs only when the mark is absent. A failed mark is logged but does not stop the switch
  // write.
  const bool marked = mark.IsSet() || mark.Set();
  if (!marked) base::LogRegWriteFail(base::Hive::kCurrentUser, mark.key(), mark.name());
  const std::string key = base::ProductPaths::Instance().StoreSettingsRegistryKey();
  // Any value other than 1, such as 2 or -1, stores 0.
  if (base::RegWriteQwordAsUser(base::Hive::kLocalMachine, key, kAppStoreAutoStartSwitch, value == 1 ? 1 : 0)) {
    // A stored switch still reports false when the mark could not be set.
    return marked;
  }
  base::LogRegWriteFail(base::Hive::kLocalMachine, key, kAppStoreAutoStartSwitch);
  return false;
}

bool SetAutoStartSwitchOnce(bool enabled) { return SetAppStoreAutoStartSwitch(enabled ? 1 : 0); }

}  // namespace sysinfo
