// Creating machine-wide folders (namespaces, hives, the install tree). They are trusted: missing
// ones are made with exactly the mode asked for, whatever the umask. Folders in the interactive
// user's space are made by platform/file/user_space.h. Nothing here throws; any thread may call it.
#pragma once

#include <filesystem>

namespace platform {

// Creates the folder and its missing parents, each with `mode` exactly. False (errno set) when
// a step fails or the path is not a folder in the end.
bool CreateMachineFolders(const std::filesystem::path& folder, unsigned mode = 0755);

}  // namespace platform
