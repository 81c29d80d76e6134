#include "installer/services/cancel_install.h"

#include <map>
#include <string>
#include <system_error>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/process/launch.h"

void Uninstall() {
  const std::map<std::string, std::string> options{{"cancel-install", "1"}, {"force-uninstall", "1"}};
  const std::filesystem::path folder =
      base::ProductPaths::Instance().ComponentInstallDir(base::ComponentKind::kKestrim, false);
  const std::filesystem::path path = folder / "Uninstall.exe";
  std::error_code ec;
  if (!folder.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    base::WriteLogLine("start uninstaller {}", base::BuildCommandLine(options));
    base::ShellExecuteAndWait(path.string(), base::BuildArgv(options), false, folder, base::kShowNormal,
                              base::kWaitInfinite);
    return;
  }
  base::WriteLogLine("uninstaller not exist.");
}
