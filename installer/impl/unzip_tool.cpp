#include "installer/impl/unzip_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/system/resource_file.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/load_guard.h"
#include "platform/resources.h"

namespace installer {
namespace {

constexpr const char* kResourceType = "CUSTOM";
constexpr int kResourceId = 103;

// The folder may belong to us or to the interactive user (it lies in that user's space), but no
// one else may write into it.
int CheckFolder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
  struct stat st {};
  int error = ::fstat(dir, &st) == 0 ? 0 : errno;
  ::close(dir);
  if (error != 0) return error;
  if (!platform::OwnedAndWriteProtected(st, {::geteuid(), platform::GetInteractiveUser().uid})) return EPERM;
  return 0;
}

}  // namespace

UnzipTool::~UnzipTool() {
  if (fd_ >= 0) ::close(fd_);
}

int UnzipTool::Release(const std::filesystem::path& path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return EINVAL;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) platform::EnsureUserFolder(folder, 0755);
  if (const int error = CheckFolder(folder); error != 0) return error;
  // Without the resource the writer writes nothing and answers 0.
  if (!platform::FindResource(kResourceType, kResourceId)) return ENOENT;
  int fd = -1;
  const int error = base::ExtractResourceToFile(kResourceType, kResourceId, path, &fd);
  if (error != 0) return error;
  if (fd < 0) return ENOENT;
  fd_ = fd;
  return 0;
}

std::string UnzipTool::LoadPath(const std::filesystem::path& fallback) const {
  if (fd_ < 0) return fallback.string();
  return platform::DescriptorPath(fd_);
}

}  // namespace installer
