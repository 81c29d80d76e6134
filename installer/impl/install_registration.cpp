// The registration steps after the components are installed: client type, experiment id, main
// version, the uninstall entry with the URL scheme, and the auto-start switch.
#include <chrono>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/retry.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "installer/impl/install_impl.h"
#include "installer/impl/uninstall_entry.h"
#include "sysinfo/env/store_switches.h"

// Sets the client type and experiment id, then writes the main version and checks it by reading it
// back. Only that version write decides the result: after the last failed attempt the run's result
// becomes kInstRegistryFailed and the caller gets false.
bool InstallImpl::SetPostRegistry() {
  GlobalConfig& config = GetGlobalConfig();
  const int32_t client_type = config.install_config.client_type.value_or(-1);
  // With no client type from the install JSON (the default -1), it comes from the component list:
  // 0 only when both an engine and an Android subsystem component are present, else 1. For
  // example, a list holding only an engine gives 1.
  if (client_type == -1) {
    bool has_engine = false, has_image = false;
    for (const auto& component : components_) {
      has_engine = has_engine || component.type == ComponentType::kEngine;
      has_image = has_image || component.type == ComponentType::kAndroidSubsystem;
    }
    base::SetClientType(!has_engine || !has_image ? 1 : 0);
  } else if (base::GetClientType() == -1) {
    base::SetClientType(client_type);
  }

  const auto& paths = base::ProductPaths::Instance();
  paths.SetExperimentId(config.GetExperimentId());

  const std::string version = config.install_config.kestrim_main_version.value_or("1.0.0.0");
  // Waits both inside WriteAndVerifyMainVersion and between retries go through StageSleep, not a
  // plain sleep.
  const auto sleep = [this](std::chrono::milliseconds span) { StageSleep(span); };
  const bool written = base::RetryWithInterval(
      [&] { return base::WriteAndVerifyMainVersion(paths, version, sleep); }, 3, 500,
      [&](std::chrono::steady_clock::time_point until) {
        // Sleeps the time left until `until`, rounded up to whole milliseconds so the wait never
        // ends early; nothing when that moment has passed.
        const auto left = until - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
          StageSleep(std::chrono::ceil<std::chrono::milliseconds>(left));
        }
      });
  if (!written) config.RecordResult(kInstRegistryFailed);
  return written;
}

void InstallImpl::SetUninstallEntry() {
  GlobalConfig& config = GetGlobalConfig();
  installer::WriteUninstallEntry(config.install_config.kestrim_main_version.value_or("1.0.0.0"),
                                 base::HasFlag(config.flags, base::kFlagRelateEngine));
}

void InstallImpl::SetAutoStartSwitch() {
  // An unset setting counts as enabled, and any nonzero value as on. The machine value gets 0 or
  // 1, then SetAutoStartSwitchOnce is given the same choice.
  const bool enabled = GetGlobalConfig().install_config.auto_start_market.value_or(1) != 0;
  base::RegWriteQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().StoreSettingsRegistryKey(),
                            "KestrimAutoStartSwitch", enabled ? 1 : 0);
  sysinfo::SetAutoStartSwitchOnce(enabled);
}
