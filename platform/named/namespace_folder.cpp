#include "platform/named/namespace_folder.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/folders.h"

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
  HeldFolder held = HeldFolder::OpenOwnedSpace(folder.parent_path(), create).Sub(folder.filename().native(), create,
                                                                                  local_mode);
  for (const std::filesystem::path& step : inside) held = held.Sub(step.native(), create, local_mode);
  return held;
}

}  // namespace platform
