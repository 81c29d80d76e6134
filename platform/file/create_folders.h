// Creating folders, machine-wide and in the interactive user's space, and opening files that
// lie in the user's space.
//
// Machine-wide folders (namespaces, hives, the install tree) are trusted: missing ones are made
// with exactly the mode asked for, whatever the umask. Below the user's space the user could
// plant a link at any step, so each step is taken from the descriptor of the folder above with
// O_NOFOLLOW and folders root makes there are handed to the user. Nothing here throws; any
// thread may call it.
#pragma once

#include <filesystem>

#include "platform/file/unique_fd.h"

namespace platform {

// Creates the folder and its missing parents, each with `mode` exactly. False (errno set) when
// a step fails or the path is not a folder in the end.
bool CreateMachineFolders(const std::filesystem::path& folder, unsigned mode = 0755);

// Creates the folder and its missing parents; every folder it creates below `user_space` (a
// folder of the interactive user) is handed to that user. A folder outside `user_space` is made
// as a machine-wide one. False on failure.
bool CreateUserFolders(const std::filesystem::path& folder, const std::filesystem::path& user_space,
                       unsigned mode = 0755);

// Opens the file `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added). Below `user_space`
// every folder is reached from the descriptor of the one above, so a link planted on the way
// fails the call (ELOOP or ENOTDIR); outside it only the file itself must not be a link.
UniqueFd OpenUserSpaceFile(const std::filesystem::path& path, const std::filesystem::path& user_space, int flags);

}  // namespace platform
