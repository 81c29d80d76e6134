#include "platform/desktop/user_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/identity.h"

namespace platform::desktop {
namespace fs = std::filesystem;
namespace {

bool InsideHome(const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(GetInteractiveUser().home.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool ReplaceFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (!path.has_filename()) return false;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const bool user_space = InsideHome(path);
  if (!CreateUserFolders(folder, user_space ? GetInteractiveUser().home : fs::path())) {
    return false;
  }
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes) && ::fchmod(fd, mode) == 0;
  if (ok && user_space && MustHandToUser()) {
    const InteractiveUser user = GetInteractiveUser();
    ok = ::fchown(fd, user.uid, user.gid) == 0;
  }
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::optional<std::string> ReadSmallFile(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= max_bytes) {
    std::string bytes;
    char buffer[8192];
    bool ok = true;
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > max_bytes) {
        ok = false;
        break;
      }
    }
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

}  // namespace platform::desktop
