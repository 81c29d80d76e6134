// The two namespaces of named objects (mutexes, IPC channels, presence files): Global, one per
// machine, and Local, the interactive user's session.
//
// Global is made by root as a machine-wide folder with mode 0755 (files in it 0644), so other
// users can probe and connect but not hold or squat a name. It lies in root's runtime tree and
// is held by that tree's rule (platform::HoldRuntimeFolder): a step from "/" down that is a
// link or that anyone but root may change refuses the whole namespace.
//
// Local lies in the person's runtime folder, the person's space: only a process that is the
// person opens it, with its own rights, so the kernel decides what it may do there (links are
// the person's own). A root run for another user reaches it only through the person's process
// (platform/named/local_requests.h) and is refused it here. Any thread may call these.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file/user_space.h"

namespace platform {

// The Global or Local namespace folder (below the sandbox root when one is set).
std::filesystem::path NamespaceFolder(bool global);

// The namespace folder, or the folder `inside` it (plain names, no way up), held by its
// descriptor; missing folders are made when `create` is set: in Global with mode 0755, in Local
// with `local_mode`. Invalid with errno on failure: in Global ENOTDIR (or ELOOP) for a link on
// the way and EPERM for a step the rule refuses (`refused` then says which), in Local EACCES
// when this process is not the person; ENOENT when missing.
HeldFolder HoldNamespaceFolder(bool global, const std::filesystem::path& inside = {}, bool create = false,
                               unsigned local_mode = 0755, std::string* refused = nullptr);

}  // namespace platform
