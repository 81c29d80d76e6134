#include "installer/flow/store_ui_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "platform/file/root_tree.h"
#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"

namespace store_ui::support {
namespace fs = std::filesystem;

namespace {

// Far above any real library; a larger "backup" is not one.
constexpr std::size_t kMaxLibraryBytes = 256u << 20;

// The backup becomes the library every user's store loads, so it is taken only as root would
// take a program: from a tree nobody else can change, itself root's (or this process's) and
// writable by nobody else. The user's own backup is left alone. Nothing with `why` set
// otherwise.
std::optional<std::string> ReadBackup(const fs::path& backup, std::string* why) {
  const platform::RootFolder folder = platform::RootFolder::Open(backup.parent_path());
  if (!folder) {
    *why = folder.why();
    return std::nullopt;
  }
  const platform::UniqueFd fd = folder.OpenProgram(backup.filename(), why);
  if (!fd) return std::nullopt;
  std::optional<std::string> bytes = platform::ReadAll(fd.get(), kMaxLibraryBytes);
  if (!bytes) *why = backup.string() + ": cannot be read";
  return bytes;
}

}  // namespace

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
  // A backup in a tree another user can change is never taken, now or after a pause: the
  // empty library stands in for it at once.
  std::string why = platform::CheckRootTree(backup.parent_path());
  if (why.empty()) {
    const auto copy = [&] {
      const std::optional<std::string> bytes = ReadBackup(backup, &why);
      if (!bytes) return false;
      // The library gets its own fixed mode, never the backup's.
      const int error = platform::ReplaceFile(library, *bytes, 0644);
      if (error != 0) why = library.string() + ": " + std::strerror(error);
      return error == 0;
    };
    const bool copied = sleep_until ? base::RetryWithInterval(copy, 3, 1000, sleep_until)
                                    : base::RetryWithInterval(copy, 3, 1000);
    if (copied) return true;
  }
  base::WriteLogLine("store library backup not taken ({}); an empty library stands in", why);

  // The client folder is root's: made and written only below parents nobody else can change,
  // no link there followed.
  const platform::RootFolder folder = platform::RootFolder::Make(library.parent_path(), 0755);
  if (!folder) {
    base::WriteLogLine("folder {} refused: {}", library.parent_path().string(), folder.why());
    return false;
  }
  const platform::UniqueFd fd(::openat(folder.fd(), library.filename().c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  return fd.valid();
}

}  // namespace store_ui::support
