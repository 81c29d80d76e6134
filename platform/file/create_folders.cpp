/*
 * Creates a folder and its missing parents. It walks up with lstat to the first existing path,
 * then makes the missing ones top-down with mkdir, and chmod sets each mode exactly despite the
 * umask.
 */
#include "platform/file/create_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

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
  // stat follows links, so a link to a folder passes; any other existing non-folder fails with
  // ENOTDIR.
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace platform
