// The two namespaces of named objects (mutexes, IPC channels, presence files): Global, one per
// machine, and Local, the interactive user's session.
//
// Global is made by root as a machine-wide folder with mode 0755 (files in it 0644), so other
// users can probe and connect but not hold or squat a name. It lies in root's runtime tree and
// is held by that tree's rule (platform::HoldRuntimeFolder): a step from "/" down that is a
// link or that anyone but root may change refuses the whole namespace.
//
// Local lies in the user's runtime folder, which is the user's space: it is held itself (a
// folder the interactive user owns, never a link) and every name below it is reached from held
// descriptors without following a link; folders root makes there are handed to the user, whose
// unelevated processes share the namespace. Any thread may call these.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file/user_space.h"

namespace platform {

// The Global or Local namespace folder (below the sandbox root when one is set).
std::filesystem::path NamespaceFolder(bool global);

// The namespace folder, or the folder `inside` it (plain names, no way up), held by its
// descriptor; missing folders are made when `create` is set: in Global with mode 0755, in Local
// with `local_mode`, handed to the interactive user. Invalid with errno on failure: ENOTDIR (or
// ELOOP) for a link on the way, EPERM for a runtime folder that is not the user's or a Global
// step the rule refuses, ENOENT when missing; `refused` then says, for Global, which step failed.
HeldFolder HoldNamespaceFolder(bool global, const std::filesystem::path& inside = {}, bool create = false,
                               unsigned local_mode = 0755, std::string* refused = nullptr);

}  // namespace platform
