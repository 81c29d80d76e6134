// The GTK3 host: each kit window is an undecorated GTK window holding one drawing area (RGBA
// where the screen is composited); the loop is GLib's main context.
//
// GTK is not linked: the first entry that needs a display opens "libgtk-3.so.0" with the kit's
// drawing libraries (once per process, from any thread, never closed), and only when a display
// could be reached at all (DisplayMayOpen). A library that cannot be opened, or lacks a function
// the host calls, counts as no display; GtkLoadFailure tells why, for the caller's log. The host and its windows run on
// the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kits/uikit/host.h"

namespace uikit {

// Opens the display; nothing when there is none (the caller then runs without a window).
std::unique_ptr<Host> CreateGtkHost();

// The primary screen, read without a host or a window (a run that shows none still reports
// it); nothing when no display can be opened. GTK is set up without touching the process's
// locale. Main thread, like CreateGtkHost.
std::optional<ScreenMetrics> ReadScreenWithoutWindow();

// False when GTK could not find a display with this environment, decided as its X11 and
// Wayland back ends decide before they connect: no non-empty DISPLAY, and no Wayland socket
// (XDG_RUNTIME_DIR unset, or no socket where WAYLAND_DISPLAY points). True does not promise
// that the display opens. Reads the environment and the file system only; any thread.
bool DisplayMayOpen();

// Why GTK, or a drawing library, could not be used (the loader's message, or the function it
// lacks); "" when they were loaded, or when nothing has needed them yet. Any thread.
std::string GtkLoadFailure();

}  // namespace uikit
