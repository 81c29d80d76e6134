/*
 * Finds the store UI library in the client component folder and its backup in the user data root,
 * and puts the backup back in the library's place. When the copy keeps failing, an empty file is
 * made at the library's path instead.
 */
#include "installer/impl/store_ui_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/paths/product_paths.h"

namespace store_ui::support {
namespace fs = std::filesystem;

fs::path GetStoreUiDllPath() {
  return base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, false) / "store_ui_dll.dll";
}

fs::path GetStoreUiBackupPath() {
  return base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kRoot, false) / "kestrim.bak";
}

bool RestoreStoreUiDll(const base::SleepUntil& sleep_until) {
  const fs::path library = GetStoreUiDllPath();
  // No client folder (its version is not a folder name): nowhere to restore to.
  if (!library.has_parent_path()) return false;
  const fs::path backup = GetStoreUiBackupPath();
  const auto copy = [&] {
    std::error_code ec;
    return fs::copy_file(backup, library, fs::copy_options::overwrite_existing, ec) && !ec;
  };
  // The copy is tried with the arguments 3 and 1000; a caller's sleep_until does the waiting when
  // given, else the default wait.
  const bool copied = sleep_until ? base::RetryWithInterval(copy, 3, 1000, sleep_until)
                                  : base::RetryWithInterval(copy, 3, 1000);
  if (copied) return true;

  // The copy failed: the folder is made if missing and an empty library file is created or
  // truncated. True here means a file stands at the path, not that the backup's content was
  // restored.
  std::error_code ec;
  const fs::path folder = library.parent_path();
  if (!fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
  // The client folder is root's: no link there is followed.
  const int fd = ::open(library.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace store_ui::support
