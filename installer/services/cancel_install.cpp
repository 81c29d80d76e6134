#include "installer/services/cancel_install.h"

#include <map>
#include <string>
#include <system_error>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "platform/process/launch.h"

void Uninstall() {
  const std::map<std::string, std::string> options{{"cancel-install", "1"}, {"force-uninstall", "1"}};
  // The install folder the machine hive names. The take-back follows the install task's stop,
  // whose failure may have taken the product key back already: then the folder this run
  // installed to.
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  const std::filesystem::path install_dir = base::RegReadStringAsUser(
      base::Hive::kLocalMachine, paths.product_key, "InstallPath", GetGlobalConfig().install_dir.Get().string());
  const std::filesystem::path folder =
      install_dir.empty() ? std::filesystem::path() : install_dir / base::ComponentFolderName(base::ComponentKind::kKestrim);
  const std::filesystem::path path = folder / "Uninstall.exe";
  std::error_code ec;
  if (!folder.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    base::WriteLogLine("start uninstaller {}", base::BuildCommandLine(options));
    // Root runs it, so only from a tree no other user can change, by the path it checked there,
    // with /dev/null as its standard streams; not waited for (the reaper takes it).
    platform::process::LaunchOptions launch;
    launch.args = base::BuildArgv(options);
    launch.directory = folder;
    std::string why;
    platform::process::LaunchFromRootFolder(folder, "Uninstall.exe", std::move(launch), &why);
    if (!why.empty()) base::WriteLogLine("uninstaller {} not run: {}", path.string(), why);
    return;
  }
  base::WriteLogLine("uninstaller not exist.");
}
