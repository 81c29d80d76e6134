// The environment of a program started for the interactive user from a root process.
//
// pkexec and sudo strip the display and session variables, so they are taken from this process
// when it still has them, else from a running process of the user's session (its
// /proc/<pid>/environ). Only the session's variables are copied; the rest is built fresh.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity.h"

namespace platform::process {

// "NAME=value" entries for a child running as `user`. `proc_root` is /proc outside tests.
std::vector<std::string> UserSessionEnvironment(const InteractiveUser& user,
                                                const std::filesystem::path& proc_root = "/proc");

// The variables of this process that name a display.
struct DisplayNames {
  std::string display;          // DISPLAY
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string runtime_dir;      // XDG_RUNTIME_DIR
  std::string xauthority;       // XAUTHORITY

  static DisplayNames FromEnvironment();
};

// The ordinary user (uid not 0) who owns the display `names` point at: the owner of the Wayland
// socket ($XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or WAYLAND_DISPLAY when it is a path), else of the
// X server's socket (<x_sockets>/X<n> for DISPLAY ":n" or "unix:n", a screen number allowed),
// else of the XAUTHORITY file; the first of them that exists as what it should be (a socket, a
// regular file; never through a link) and is not root's. Nothing when none is: root, the
// display's owner or nobody, cannot be told from another user then.
std::optional<uid_t> DisplayOwner(const DisplayNames& names,
                                  const std::filesystem::path& x_sockets = "/tmp/.X11-unix");

// The whole environment of a UI process drawing for `user`: the display and session variables a
// window needs (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS),
// LANG and the user's HOME; nothing else of ours (no library path, no settings) reaches it.
// The variables come from this process when it runs as `user`, else from the user's session.
std::vector<std::string> UiEnvironment(const InteractiveUser& user, const std::filesystem::path& proc_root = "/proc");

}  // namespace platform::process
