/*
 * WriteUninstallEntry takes the uninstaller from the client's install folder, builds its command
 * with BuildUninstallString and writes the entry's values, logging the key when that write fails.
 * It then registers the URL protocol for the launcher in the same folder. Both steps run even when
 * the first fails, and the result is true only when both succeed.
 */
#include "installer/flow/uninstall_entry.h"

#include <fmt/format.h>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/shell/url_protocol.h"
#include "sysinfo/env/uninstall_values.h"

namespace installer {
namespace {

constexpr const char* kPublisher = "澄岚科技(深圳)有限公司";

std::filesystem::path ClientInstallDir() {
  return base::ProductPaths::Instance().ComponentInstallDir(base::ComponentKind::kKestrim, true);
}

}  // namespace

std::string UninstallerPath() { return (ClientInstallDir() / "Uninstall.exe").string(); }

std::string BuildUninstallString(const std::string& uninstaller, bool for_engine) {
  // The path is quoted so that a folder name with spaces stays one argument. A for_engine of false
  // gives --uninstall-entry=2.
  return fmt::format("\"{}\" --{}={} --{}={}", uninstaller, "oem-uninstall", 0, "uninstall-entry", for_engine ? 1 : 2);
}

bool WriteUninstallEntry(const std::string& version, bool for_engine) {
  const std::string uninstaller = UninstallerPath();
  const std::string entry = for_engine ? "Kestrim-ms" : "Kestrim";
  const bool values = sysinfo::WriteUninstallValues(entry, BuildUninstallString(uninstaller, for_engine), uninstaller,
                                                    for_engine ? "澄岚软件坊-星屿引擎" : "澄岚软件坊", version,
                                                    kPublisher);
  if (!values) base::LogRegWriteFail(base::Hive::kLocalMachine, sysinfo::UninstallEntryKey(entry), "");
  const bool scheme = installer::shell::RegisterUrlProtocol(
      "Kestrim", "Kestrim class", (ClientInstallDir() / "KestrimLauncher.exe").string());
  return values && scheme;
}

}  // namespace installer
