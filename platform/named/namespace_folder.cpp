#include "platform/named/namespace_folder.h"

#include "platform/file/create_folders.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"

namespace platform {

std::filesystem::path NamespaceFolder(bool global) {
  return FolderPath(global ? Folder::kGlobalNamespace : Folder::kLocalNamespace);
}

bool CreateNamespaceFolders(const std::filesystem::path& folder, bool global, unsigned local_mode) {
  if (global) return CreateMachineFolders(folder, 0755);
  // The session namespace belongs to the interactive user, also when root creates it.
  return EnsureUserFolder(folder, local_mode, NamespaceFolder(false).parent_path());
}

}  // namespace platform
