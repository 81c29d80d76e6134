/*
 * Removes trees depth first. Each entry is unlinked first, and only when that fails with EISDIR or
 * EPERM (how unlink refuses a folder) is it opened as a folder without following links, emptied
 * recursively, then removed with AT_REMOVEDIR. An error never stops the walk; the first one is
 * kept and returned.
 */
#include "platform/file/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int RemoveFolderContents(int dir) {
  int first_error = 0;
  // On success the stream owns dir and closedir closes it; on failure it is closed here, since the
  // caller gave it up.
  DIR* stream = fdopendir(dir);
  if (stream == nullptr) {
    first_error = errno;
    close(dir);
    return first_error;
  }
  while (dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (unlinkat(dirfd(stream), name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    const int child = openat(dirfd(stream), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    const int error = RemoveFolderContents(child);
    if (error != 0 && first_error == 0) first_error = error;
    if (unlinkat(dirfd(stream), name, AT_REMOVEDIR) != 0 && first_error == 0) first_error = errno;
  }
  closedir(stream);
  return first_error;
}

int RemoveEntryAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // An entry gone meanwhile counts as removed.
  if (dir < 0) return errno == ENOENT ? 0 : errno;
  const int error = RemoveFolderContents(dir);
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return error != 0 ? error : errno;
}

}  // namespace platform
