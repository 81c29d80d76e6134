// The environment of a program started for the interactive user from a root process.
//
// pkexec and sudo strip the display and session variables, so they are taken from this process
// when it still has them, else from a running process of the user's session (its
// /proc/<pid>/environ). Only the session's variables are copied; the rest is built fresh. Without
// a session's XDG_RUNTIME_DIR or DBUS_SESSION_BUS_ADDRESS, the standard places are named
// (/run/user/<uid>, its "bus"), unlooked at: they are the person's.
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

  static DisplayNames FromEnvironment();
};

// The ordinary user (uid not 0) who serves the display `names` point at: the peer (SO_PEERCRED)
// of a connection to the address a window's client library takes. Wayland first
// ($XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or WAYLAND_DISPLAY when it is a path): the first address
// where something listens decides, a name there that is no socket (a link, a file) decides too,
// for nobody. Then the X server of DISPLAY, read as the client library reads it (ParseXDisplay:
// ":n", "unix:n", a screen number, a leading zero; a value it would not take, or a host that is
// not this machine's, leaves nobody, and so does a library that cannot be opened), at its
// abstract socket "\0<x_sockets>/X<n>", which a client tries first, and its socket file
// <x_sockets>/X<n>: root listening at either is root's display; else the display is the user's
// only when one listener holds both (same uid and pid: one server listens on both), so that the
// address a client reaches first stays that server's while it runs, and the X server that holds
// the display's lock file (".X<n>-lock" in the parent of <x_sockets>, its process id as text)
// runs as that same user: both names are free to bind beside a server on TCP only, and the
// lock is what such a server holds. Either address alone leaves nobody: the abstract name is
// anyone's to bind, beside a server on TCP only, or, beside one on its socket file only, after
// this look and before the client's; so does a file with nobody listening, a link or no socket
// there, or another listener than the abstract name's; and so does a lock that is missing, a
// link, not a regular file, writable by others than its owner, not written by its process's
// user, naming no process, a process that has ended or one of root's (root's server).
// Who made a socket's file never counts: <x_sockets> is a folder anyone may write in. TCP is
// never asked: its peer cannot be told; but a socket of root's listening on the display's TCP
// port (6000 + n, RootListensOnTcp) is root's server, which the same DISPLAY reaches, whoever
// holds the names and the lock (its server need not take the lock).
// Nothing when the peer is root or nobody can be trusted (a remote display among them): `why`
// then says what was found. The connections are closed at once; nothing is said on them.
std::optional<uid_t> DisplayOwner(const DisplayNames& names,
                                  const std::filesystem::path& x_sockets = "/tmp/.X11-unix",
                                  std::string* why = nullptr);

// The user whom programs started for the person at the desk run as (a UI process, xdg-open, the
// store client, notifications): the interactive user, except that root is never started for on
// a display: when the interactive user is root (no PKEXEC_UID or SUDO_UID), it is the display's
// owner (DisplayOwner) with an account. Nothing, and why in `why`, when there is no such user:
// then nothing is started for the user. Under a sandbox root, the interactive user as it is.
std::optional<InteractiveUser> UserForPrograms(std::string* why = nullptr);

// The whole environment of a program root runs for itself (a component's Setup.exe or
// Uninstall.exe): root's own values only, never one carried from the person (their session,
// locale, search path, preloads) and nothing else of ours. PATH is kRootProgramPath, LANG
// kRootProgramLocale, HOME the home of our effective user's account ("/root" for root without
// one). Under a sandbox root also the kSandboxCarriedVariables that are set. The list is in
// docs/person-side-values.md.
inline constexpr char kRootProgramPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr char kRootProgramLocale[] = "C.UTF-8";
inline constexpr const char* kSandboxCarriedVariables[] = {
    "KESTRIM_SYSROOT", "KESTRIM_DEMO_SETUP_GATE", "KESTRIM_DEMO_BREAK_HIVE", "LD_LIBRARY_PATH",
    "ASAN_OPTIONS",    "LSAN_OPTIONS",            "UBSAN_OPTIONS",           "TSAN_OPTIONS"};
std::vector<std::string> RootProgramEnvironment();

// The whole environment of a UI process drawing for `user`: the display and session variables a
// window needs (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS),
// LANG and the user's HOME; nothing else of ours (no library path, no settings) reaches it.
// The variables come from this process when it runs as `user`, else from the user's session.
std::vector<std::string> UiEnvironment(const InteractiveUser& user, const std::filesystem::path& proc_root = "/proc");

}  // namespace platform::process
