#include "installer/flow/unzip_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/system/resource_file.h"
#include "platform/file/sealed_memory_file.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/load_guard.h"
#include "platform/person/person.h"
#include "platform/resources.h"

namespace installer {
namespace {

constexpr const char* kResourceType = "CUSTOM";
constexpr int kResourceId = 103;

// Opens the folder and checks it: it may belong to us or to the interactive user (it lies in
// that user's space), but no one else may write into it. The open folder is what gets written.
// Missing folders are made on the way, each step from the one above (see user_space.h); the
// folder itself is never a link, wherever it lies.
int OpenCheckedFolder(const std::filesystem::path& folder, platform::HeldFolder* out) {
  platform::HeldFolder dir =
      platform::HeldFolder::Open(folder.parent_path(), true, 0755).Sub(folder.filename().native(), true, 0755);
  if (!dir) return errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return errno;
  if (!platform::OwnedAndWriteProtected(st, {::geteuid(), platform::GetInteractiveUser().uid})) return EPERM;
  *out = std::move(dir);
  return 0;
}

// The plugin as a memory file of this process's own: nobody else can name, change or swap it,
// and the seals keep its bytes as written for as long as it is loaded.
int ReleaseIntoMemory(platform::UniqueFd* out) {
  const auto resource = platform::FindResource(kResourceType, kResourceId);
  if (!resource || resource->empty()) return ENOENT;
  platform::UniqueFd memory = platform::SealedMemoryFile("7za.dll", resource->data(), resource->size());
  if (!memory) return errno;
  *out = std::move(memory);
  return 0;
}

}  // namespace

UnzipTool::~UnzipTool() { RemoveName(); }

int UnzipTool::Release(const std::filesystem::path& path, const std::function<void()>& after_check) {
  RemoveName();
  fd_.reset();
  in_memory_ = false;
  // Root for another person: nothing of the plugin in the person's space, no code from there.
  if (platform::person::RouteToPersonsSpace() != platform::person::Route::kDirect) {
    const int error = ReleaseIntoMemory(&fd_);
    in_memory_ = error == 0;
    return error;
  }
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return EINVAL;
  platform::HeldFolder dir;
  if (const int error = OpenCheckedFolder(folder, &dir); error != 0) return error;
  if (after_check) after_check();
  // Without the resource the writer writes nothing and answers 0.
  if (!platform::FindResource(kResourceType, kResourceId)) return ENOENT;
  int fd = -1;
  // Written and renamed relative to the checked folder, whatever its path names by now. Not
  // flushed to disk: the plugin serves this run only (the next start removes it) and is loaded
  // through the descriptor that wrote it; flushing its megabytes cost the install milliseconds.
  const int error = base::ExtractResourceToFolder(kResourceType, kResourceId, dir.fd(), path.filename().native(),
                                                  &fd, /*sync=*/false);
  if (error != 0) return error;
  if (fd < 0) return ENOENT;
  fd_.reset(fd);
  folder_.reset(fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0));
  name_ = path.filename().native();
  return 0;
}

std::unique_ptr<bit7z::Bit7zLibrary> UnzipTool::Load(const std::filesystem::path& fallback) {
  auto library = std::make_unique<bit7z::Bit7zLibrary>(LoadPath(fallback));
  RemoveName();
  return library;
}

// Only the file this tool wrote: a file someone put under the name since is theirs.
void UnzipTool::RemoveName() {
  if (folder_ && fd_ && !name_.empty()) {
    struct stat written {}, named {};
    if (::fstat(fd_.get(), &written) == 0 && ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        written.st_dev == named.st_dev && written.st_ino == named.st_ino) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
  }
  folder_.reset();
  name_.clear();
}

int UnzipTool::DuplicateDescriptor() const { return fd_ ? fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0) : -1; }

std::string UnzipTool::LoadPath(const std::filesystem::path& fallback) const {
  if (!fd_) return fallback.string();
  return platform::DescriptorPath(fd_.get());
}

}  // namespace installer
