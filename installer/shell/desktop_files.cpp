/*
 * Gives the desktop side of the shell integration its places and guards: the launcher path, each
 * hive's applications folder and mimeapps.list, a check that an entry's program passes the
 * root-only rule, and setting a MIME default. The hive only chooses between the user's folders and
 * the machine-wide ones.
 */
#include "installer/shell/desktop_files.h"

#include "base/paths/product_paths.h"
#include "base/log/logger.h"
#include "platform/desktop/mime_apps.h"
#include "platform/file/root_tree.h"
#include "platform/folders.h"

namespace installer::shell {

std::filesystem::path LauncherPath() {
  return base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true) / "KestrimLauncher.exe";
}

bool EntryProgramPasses(const std::filesystem::path& program, const std::string& entry) {
  std::string why;
  const platform::RootFolder folder = platform::RootFolder::Open(program.parent_path());
  // The folder is opened first; the log gives the folder's reason when that open failed, otherwise
  // the reason OpenProgram left in `why`.
  if (folder && folder.OpenProgram(program.filename(), &why)) return true;
  base::WriteLogLine("{} not written, its program fails the root-only rule: {}", entry,
                     folder ? why : folder.why());
  return false;
}

std::filesystem::path ApplicationsFolder(base::Hive hive) {
  return platform::FolderPath(hive == base::Hive::kCurrentUser ? platform::Folder::kUserStartMenu
                                                               : platform::Folder::kCommonStartMenu);
}

std::filesystem::path MimeAppsList(base::Hive hive) {
  if (hive == base::Hive::kCurrentUser) return platform::FolderPath(platform::Folder::kUserConfig) / "mimeapps.list";
  // The machine-wide list sits in the machine-wide applications folder, beside the entries it
  // names.
  return platform::FolderPath(platform::Folder::kCommonStartMenu) / "mimeapps.list";
}

bool MakeDefaultHandler(base::Hive hive, const std::string& mime_type, const std::string& desktop_id) {
  const std::filesystem::path list = MimeAppsList(hive);
  switch (platform::desktop::SetDefaultApplication(list, {mime_type}, desktop_id)) {
    case platform::desktop::DefaultsResult::kSet: return true;
    case platform::desktop::DefaultsResult::kListUnreadable:
      base::WriteLogLine("mimeapps.list not readable, left as it is; {} rests on {} only: {}", mime_type, desktop_id,
                         list.string());
      return true;
    // A write failure leaves the switch and reaches the log and false below.
    case platform::desktop::DefaultsResult::kWriteFailed: break;
  }
  base::WriteLogLine("mimeapps.list not written: {}", list.string());
  return false;
}

}  // namespace installer::shell
