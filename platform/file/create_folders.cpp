#include "platform/file/create_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/identity.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The path of `target` below `space`, or nothing when it does not lie below it.
std::optional<fs::path> BelowSpace(const fs::path& target, const fs::path& space) {
  const fs::path rel = target.lexically_relative(space);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// The user's space itself may be reached through links; below it nothing is followed.
UniqueFd OpenSpace(const fs::path& space) {
  return UniqueFd(::open(space.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool CreateMachineFolders(const fs::path& folder, unsigned mode) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = folder; !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
    if (errno != ENOENT) return false;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) {
      // Readable as asked whatever the umask, so that other users can list and probe.
      ::chmod(it->c_str(), mode);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool CreateUserFolders(const fs::path& folder, const fs::path& user_space, unsigned mode) {
  const fs::path target = folder.lexically_normal();
  const fs::path space = user_space.lexically_normal();
  const std::optional<fs::path> rel = BelowSpace(target, space);
  // Outside the user's space every folder is trusted.
  if (!rel) return CreateMachineFolders(target, mode);
  std::error_code ec;
  if (!fs::is_directory(space, ec) && !CreateUserFolders(space, space.parent_path(), 0755)) return false;
  UniqueFd dir = OpenSpace(space);
  if (!dir) return false;
  for (const fs::path& part : *rel) {
    if (part == ".") continue;
    bool created = false;
    if (::mkdirat(dir.get(), part.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return false;
    }
    if (created && ::geteuid() == 0) {
      const InteractiveUser user = GetInteractiveUser();
      if (user.uid != 0) ::fchownat(dir.get(), part.c_str(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW);
    }
    dir.reset(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
  }
  return true;
}

UniqueFd OpenUserSpaceFile(const fs::path& path, const fs::path& user_space, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  const fs::path target = path.lexically_normal();
  const std::optional<fs::path> rel = BelowSpace(target, user_space.lexically_normal());
  if (!rel) return UniqueFd(::open(target.c_str(), flags));
  UniqueFd dir = OpenSpace(user_space.lexically_normal());
  if (!dir) return {};
  const fs::path leaf = rel->filename();
  for (const fs::path& part : rel->parent_path()) {
    if (part == ".") continue;
    dir.reset(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return {};
  }
  return UniqueFd(::openat(dir.get(), leaf.c_str(), flags));
}

}  // namespace platform
