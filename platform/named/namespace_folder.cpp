#include "platform/named/namespace_folder.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/file/create_folders.h"
#include "platform/folders.h"
#include "platform/named/local_requests.h"

namespace platform {

std::filesystem::path NamespaceFolder(bool global) {
  return FolderPath(global ? Folder::kGlobalNamespace : Folder::kLocalNamespace);
}

HeldFolder HoldNamespaceFolder(bool global, const std::filesystem::path& inside, bool create, unsigned local_mode,
                               std::string* refused) {
  const std::filesystem::path folder = NamespaceFolder(global);
  bool plain = !inside.has_root_path();
  for (const std::filesystem::path& step : inside) plain = plain && step != "." && step != "..";
  if (!plain) {
    errno = EINVAL;
    return {};
  }
  if (global) {
    const RootFolder held = HoldRuntimeFolder(Folder::kGlobalNamespace, inside, create, 0755);
    if (!held) {
      const int error = errno;
      if (refused != nullptr) *refused = held.why();
      errno = error;
      return {};
    }
    return HeldFolder::OfMachineFolder(UniqueFd(::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0)));
  }
  // The person's runtime folder: reached only by a process that is the person, with its own
  // rights; a root run for another user asks the person's process (local_requests.h).
  if (named::LocalThroughThePerson()) {
    errno = EACCES;
    return {};
  }
  const std::filesystem::path target = inside.empty() ? folder : folder / inside;
  if (create && !CreateMachineFolders(target, local_mode)) return {};
  return HeldFolder::OfMachineFolder(UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

}  // namespace platform
