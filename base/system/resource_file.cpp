#include "base/system/resource_file.h"

#include <cerrno>

#include "platform/file/replace_file.h"
#include "platform/file/user_space.h"
#include "platform/resources.h"

namespace base {

int ExtractResourceToFolder(std::string_view type, int id, int dir_fd, std::string_view name, int* written_fd,
                            bool sync) {
  if (written_fd != nullptr) *written_fd = -1;
  if (type.empty() || name.empty()) return 0;
  const auto resource = platform::FindResource(type, id);
  if (!resource || resource->empty()) return 0;
  platform::UniqueFd written;
  const std::string_view bytes(reinterpret_cast<const char*>(resource->data()), resource->size());
  const int error = platform::ReplaceFileAt(dir_fd, name, bytes, {.mode = 0644, .sync = sync}, &written);
  if (error == 0 && written_fd != nullptr) *written_fd = written.release();
  return error;
}

int ExtractResourceToFile(std::string_view type, int id, const std::filesystem::path& path, int* written_fd) {
  if (written_fd != nullptr) *written_fd = -1;
  if (type.empty() || path.empty() || !path.has_filename()) return 0;

  const auto resource = platform::FindResource(type, id);
  if (!resource || resource->empty()) return 0;
  // The folder is held from the walk on (in the user's space no link is followed); the file
  // stays this process's own, it is code that will be loaded.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const platform::HeldFolder dir = platform::HeldFolder::Open(folder, true);
  if (!dir) return errno;
  return ExtractResourceToFolder(type, id, dir.fd(), path.filename().native(), written_fd);
}

}  // namespace base
