#include "platform/file/folder_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file/trusted_file_system.h"
#include "platform/file/unique_fd.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// A walk up never passes this many folders (PATH_MAX allows fewer).
constexpr int kMaxDepth = 4096;

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const MountEntry* Entry(const std::vector<MountEntry>& table, uint64_t id) {
  for (const MountEntry& entry : table) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The folder `fd` as a path inside its file system: its mount's root there and its place below
// the mount point (the kernel's name for the descriptor).
std::optional<fs::path> InFileSystem(int fd, const MountEntry& mount) {
  std::error_code ec;
  const fs::path named = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !named.is_absolute() || named.string().ends_with(" (deleted)")) return std::nullopt;
  const fs::path below = named.lexically_relative(mount.mount_point);
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  return (mount.root / below).lexically_normal();
}

// True when `inner` is `outer` or lies below it, by their names.
bool AtOrBelow(const fs::path& inner, const fs::path& outer) {
  const fs::path rest = inner.lexically_relative(outer);
  return !rest.empty() && *rest.begin() != "..";
}

}  // namespace

bool SameOrBelow(int fd, int above) {
  struct stat target {};
  if (::fstat(above, &target) != 0) return false;
  UniqueFd dir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  std::optional<std::vector<MountEntry>> table;
  for (int depth = 0; dir && depth < kMaxDepth; ++depth) {
    struct stat here {};
    if (::fstat(dir.get(), &here) != 0) return false;
    if (Same(here, target)) return true;
    UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent {};
    if (!up || ::fstat(up.get(), &parent) != 0) return false;
    const std::optional<uint64_t> mount = MountIdOf(dir.get());
    const bool top = Same(parent, here);
    if (top || MountIdOf(up.get()) != mount) {
      // The root of its mount: which folder of its file system that is, the table says.
      if (!mount) return false;
      if (!table) table = ReadMountTable();
      const MountEntry* entry = Entry(*table, *mount);
      const std::optional<uint64_t> above_mount = MountIdOf(above);
      const MountEntry* above_entry = above_mount ? Entry(*table, *above_mount) : nullptr;
      if (entry != nullptr && above_entry != nullptr && entry->dev == above_entry->dev) {
        const std::optional<fs::path> above_in_fs = InFileSystem(above, *above_entry);
        if (above_in_fs && AtOrBelow(entry->root, *above_in_fs)) return true;
      }
      if (top) return false;
    }
    dir = std::move(up);
  }
  return false;
}

}  // namespace platform
