// Who the installer runs as and for whom: elevation, the interactive user and the sandbox root.
//
// Elevated means effective uid 0. The interactive user (owner of HKCU, the user's data, temporary
// folder and desktop) is PKEXEC_UID, else SUDO_UID, else the real uid. Under a sandbox root
// (KESTRIM_SYSROOT) the interactive user is the current user and every location lives below it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The sandbox root from KESTRIM_SYSROOT, when set.
std::optional<std::filesystem::path> SandboxRoot();

bool IsElevated();

struct InteractiveUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // empty when the user database has no entry for the uid
  // Empty when the user has none (no account, and not this process's own user with HOME set):
  // then the user has no per-user location at all (folders.h), never one below "/".
  std::filesystem::path home;

  bool has_account() const { return !name.empty(); }
};

// The ids and HOME are looked up on every call (tests change the sandbox between cases); the
// user's entry in the user database is read once per user for the process.
InteractiveUser GetInteractiveUser();

// The user `uid` as its entry in the user database has it (primary group, name, home); nothing
// when there is no entry.
std::optional<InteractiveUser> AccountUser(uid_t uid);

// The user's groups as a login gives them: the primary group and the supplementary groups of
// the user database (the primary group alone when the user has no entry).
std::vector<gid_t> UserGroups(const InteractiveUser& user);

// The folder of the person's space that `path` (absolute, taken lexically) is or lies below, when
// this process acts for another user: the person's home or runtime folder ("/run/user/<uid>").
// Root makes no call there, not even a look: that is the person's own process's work
// (platform/person/), and a lookup there may wait on a server of the person's. Nothing otherwise.
std::optional<std::filesystem::path> PersonsSpaceOf(const std::filesystem::path& path);

}  // namespace platform
