#include "installer/shell/desktop_files.h"

#include "base/paths/product_paths.h"
#include "platform/folders.h"

namespace installer::shell {

std::filesystem::path LauncherPath() {
  return base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true) / "KestrimLauncher.exe";
}

std::filesystem::path ApplicationsFolder(base::Hive hive) {
  return platform::FolderPath(hive == base::Hive::kCurrentUser ? platform::Folder::kUserStartMenu
                                                               : platform::Folder::kCommonStartMenu);
}

std::filesystem::path MimeAppsList(base::Hive hive) {
  if (hive == base::Hive::kCurrentUser) return platform::FolderPath(platform::Folder::kUserConfig) / "mimeapps.list";
  return platform::FolderPath(platform::Folder::kCommonStartMenu) / "mimeapps.list";
}

}  // namespace installer::shell
