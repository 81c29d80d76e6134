/*
 * Finds the running executable through /proc/self/exe and, once per process, opens its folder, but
 * only after checking that the name in that folder still denotes the running file.
 */
#include "base/system/module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/file/unique_fd.h"
#include "platform/identity.h"

namespace base {

std::filesystem::path GetModuleFilePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

int HeldModuleFolder() {
  // Worked out once and kept: the descriptor stays open for the life of the process, and later
  // calls return the same number.
  static const int held = [] {
    // The running file itself, whatever its name now: the kernel holds it.
    const platform::UniqueFd running(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
    struct stat own {};
    // An st_nlink of 0 means the running file has no name left anywhere.
    if (!running || ::fstat(running.get(), &own) != 0 || own.st_nlink == 0) return -1;
    // The kernel marks a name that went; the folder may have gone with it.
    const std::filesystem::path path = GetModuleFilePath();
    const std::string text = path.string();
    constexpr std::string_view kGone = " (deleted)";
    if (!path.is_absolute() || !path.has_parent_path() ||
        (text.size() > kGone.size() && text.compare(text.size() - kGone.size(), kGone.size(), kGone) == 0)) {
      return -1;
    }
    platform::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    // The name is looked at without following links and compared by device and inode with the
    // running file, so a link or another file standing under that name is refused.
    if (!folder || ::fstatat(folder.get(), path.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
      return -1;
    }
    return folder.release();
  }();
  return held;
}

std::string GetModuleFileNameOnly() { return GetModuleFilePath().filename().string(); }

bool IsProcessElevated() { return platform::IsElevated(); }

}  // namespace base
