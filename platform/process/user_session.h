// The environment of a program started for the interactive user from a root process.
//
// pkexec and sudo strip the display and session variables, so they are taken from this process
// when it still has them, else from a running process of the user's session (its
// /proc/<pid>/environ). Only the session's variables are copied; the rest is built fresh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/identity.h"

namespace platform::process {

// "NAME=value" entries for a child running as `user`. `proc_root` is /proc outside tests.
std::vector<std::string> UserSessionEnvironment(const InteractiveUser& user,
                                                const std::filesystem::path& proc_root = "/proc");

// The whole environment of a UI process drawing for `user`: the display and session variables a
// window needs (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS),
// LANG and the user's HOME; nothing else of ours (no library path, no settings) reaches it.
// The variables come from this process when it runs as `user`, else from the user's session.
std::vector<std::string> UiEnvironment(const InteractiveUser& user, const std::filesystem::path& proc_root = "/proc");

}  // namespace platform::process
