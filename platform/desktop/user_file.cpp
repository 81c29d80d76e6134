/*
 * Replaces and reads small files for the desktop layer. ReplaceFile checks lexically whether the
 * target lies in the interactive user's home, creates missing folders on that basis, and passes
 * the write to platform::ReplaceFile, which hands the file to that user only in that case.
 */
#include "platform/desktop/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file/create_folders.h"
#include "platform/file/replace_file.h"
#include "platform/file/unique_fd.h"
#include "platform/identity.h"

namespace platform::desktop {
namespace fs = std::filesystem;
namespace {

bool InsideHome(const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(GetInteractiveUser().home.lexically_normal());
  // The home itself gives ".", which counts as inside; a path outside starts with "..".
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool ReplaceFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (!path.has_filename()) return false;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const bool user_space = InsideHome(path);
  if (!CreateUserFolders(folder, user_space ? GetInteractiveUser().home : fs::path())) {
    return false;
  }
  return platform::ReplaceFile(path, bytes, {.mode = mode, .hand_to_user = user_space}) == 0;
}

std::optional<std::string> ReadSmallFile(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps open from hanging on a FIFO, and O_NOFOLLOW makes a link at the final name
  // fail; fstat then admits only regular files up to max_bytes.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  return ReadAll(fd.get(), max_bytes);
}

}  // namespace platform::desktop
