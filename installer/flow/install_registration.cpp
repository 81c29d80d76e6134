// The registration steps: the install folders with the pending mark before anything is extracted
// (SetPreRegistry), and after the components are installed the client type, experiment id, main
// version, the uninstall entry with the URL scheme, and the auto-start switch. Every failed
// write, to either hive, is logged with its hive and key; the install stage fails the run on any
// of them.
#include <chrono>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/retry.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "installer/flow/install_impl.h"
#include "installer/flow/uninstall_entry.h"
#include "sysinfo/env/store_switches.h"

bool InstallImpl::SetPostRegistry() {
  GlobalConfig& config = GetGlobalConfig();
  const int32_t client_type = config.install_config.client_type.value_or(-1);
  bool client_written = true;
  if (client_type == -1) {
    bool has_engine = false, has_image = false;
    for (const auto& component : components_) {
      has_engine = has_engine || component.type == ComponentType::kEngine;
      has_image = has_image || component.type == ComponentType::kAndroidSubsystem;
    }
    client_written = base::SetClientType(!has_engine || !has_image ? 1 : 0);
  } else if (base::GetClientType() == -1) {
    client_written = base::SetClientType(client_type);
  }
  const auto& paths = base::ProductPaths::Instance();
  const bool experiment_written = paths.SetExperimentId(config.GetExperimentId());
  if (!experiment_written) base::LogRegWriteFail(base::Hive::kLocalMachine, paths.product_key, "ExperimentId");

  const std::string version = config.install_config.kestrim_main_version.value_or("1.0.0.0");
  const auto sleep = [this](std::chrono::milliseconds span) { StageSleep(span); };
  const bool written = base::RetryWithInterval(
      [&] { return base::WriteAndVerifyMainVersion(paths, version, sleep); }, 3, 500,
      [&](std::chrono::steady_clock::time_point until) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
          StageSleep(std::chrono::ceil<std::chrono::milliseconds>(left));
        }
      });
  if (!written) base::WriteLogLine("product version {} not stored", version);
  const bool ok = client_written && experiment_written && written;
  if (!ok) config.RecordResult(kInstRegistryFailed);
  return ok;
}

bool InstallImpl::SetUninstallEntry() {
  GlobalConfig& config = GetGlobalConfig();
  return installer::WriteUninstallEntry(config.install_config.kestrim_main_version.value_or("1.0.0.0"),
                                 base::HasFlag(config.flags, base::kFlagRelateEngine));
}

bool InstallImpl::SetAutoStartSwitch() {
  const bool enabled = GetGlobalConfig().install_config.auto_start_market.value_or(1) != 0;
  const std::string key = base::ProductPaths::Instance().StoreSettingsRegistryKey();
  const bool written = base::RegWriteQwordAsUser(base::Hive::kLocalMachine, key, "KestrimAutoStartSwitch", enabled ? 1 : 0);
  if (!written) base::LogRegWriteFail(base::Hive::kLocalMachine, key, "KestrimAutoStartSwitch");
  // Both switches are attempted whatever the first gave.
  return sysinfo::SetAutoStartSwitchOnce(enabled) && written;
}

bool InstallImpl::SetPreRegistry() {
  GlobalConfig& config = GetGlobalConfig();
  const auto& paths = base::ProductPaths::Instance();
  const std::string product_key = paths.ComponentRegistryKey(base::ComponentKind::kOther);
  // The two machine folders are stored together, before the user-hive value, and with them the
  // mark that the registration is still to come: from here on a killed run may leave the
  // product's files and version without its registration, and the mark makes the next run
  // install again instead of taking the product as installed.
  base::RegWriteBatch folders(base::Hive::kLocalMachine);
  folders.WriteString(product_key, "InstallPath", config.install_dir.Get().string());
  folders.WriteString(product_key, "KestrimData", config.data_dir.string());
  folders.WriteQword(product_key, base::kRegistrationPendingValue, 1);
  const bool ok = folders.Commit() &&
                  base::RegWriteQwordAsUser(base::Hive::kCurrentUser,
                                            paths.ComponentRegistryKey(base::ComponentKind::kKestrim), "BrandCode", 0);
  if (!ok) config.RecordResult(kInstRegistryFailed);
  return ok;
}
