#include "base/system/resource_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/folders.h"
#include "platform/resources.h"

namespace base {
namespace {

int WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

int ExtractResourceToFile(std::string_view type, int id, const std::filesystem::path& path, int* written_fd) {
  if (written_fd != nullptr) *written_fd = -1;
  if (type.empty() || path.empty() || !path.has_filename()) return 0;

  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) platform::EnsureUserFolder(folder);

  const auto resource = platform::FindResource(type, id);
  if (!resource || resource->empty()) return 0;

  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = WriteAll(fd, resource->data(), resource->size());
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    ::close(fd);
    return error;
  }
  if (written_fd != nullptr) {
    *written_fd = fd;
  } else {
    ::close(fd);
  }
  return 0;
}

}  // namespace base
