/*
 * Opens a path so that no component below a trusted anchor is followed as a symbolic link; without
 * an anchor, only the last component is guarded. RelativeParts splits the path into the components
 * below the anchor. OpenNoFollow then walks them with O_PATH directory descriptors, each opened
 * relative to the one before, and opens the last one with the caller's flags.
 */
#include "platform/fs/open_nofollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// The components of `path` below `anchor`, or nothing when it does not lie below it.
bool RelativeParts(const std::filesystem::path& path, const std::filesystem::path& anchor,
                   std::vector<std::filesystem::path>* parts) {
  if (anchor.empty()) return false;
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path a = anchor.lexically_normal();
  auto pi = p.begin();
  // Each anchor component must match the path's; anchor /home/a with path /home/a/x/y leaves parts
  // x and y.
  for (auto ai = a.begin(); ai != a.end(); ++ai, ++pi) {
    if (ai->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ai) return false;
  }
  for (; pi != p.end(); ++pi) {
    if (pi->empty() || *pi == ".") continue;
    // A ".." left after normalising would climb out of the anchor, so the path is treated as not
    // below it.
    if (*pi == "..") return false;
    parts->push_back(*pi);
  }
  // The anchor itself yields no parts and takes the fallback.
  return !parts->empty();
}

}  // namespace

int OpenNoFollow(const std::filesystem::path& path, int flags, const std::filesystem::path& anchor) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::filesystem::path> parts;
  std::filesystem::path start;
  if (RelativeParts(path, anchor, &parts)) {
    start = anchor;
  } else {
    const std::filesystem::path p = path.lexically_normal();
    if (!p.has_filename()) return ::open(p.c_str(), flags);
    start = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    parts.push_back(p.filename());
  }
  int dir = ::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is kept across close, so a failed openat reports its own error.
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir < 0) return -1;
  const int fd = ::openat(dir, parts.back().c_str(), flags);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

}  // namespace platform
