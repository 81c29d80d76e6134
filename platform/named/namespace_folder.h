// The two namespaces of named objects (mutexes, IPC channels, presence files): Global, one per
// machine, and Local, the interactive user's session.
//
// Global is made by root as a machine-wide folder with mode 0755 (files in it 0644), so other
// users can probe and connect but not hold or squat a name. Local lies in the user's runtime
// folder; folders root makes there are handed to the user, whose unelevated processes share
// the namespace. Any thread may call these.
#pragma once

#include <filesystem>

namespace platform {

// The Global or Local namespace folder (below the sandbox root when one is set).
std::filesystem::path NamespaceFolder(bool global);

// Creates `folder` (the namespace folder or one inside it) and its missing parents: in Global
// with mode 0755; in Local with `local_mode`, handed to the interactive user. False on failure.
bool CreateNamespaceFolders(const std::filesystem::path& folder, bool global, unsigned local_mode);

}  // namespace platform
