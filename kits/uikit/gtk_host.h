// The GTK3 host: each kit window is an undecorated GTK window holding one drawing area (RGBA
// where the screen is composited); the loop is GLib's main context.
#pragma once

#include <memory>
#include <optional>

#include "kits/uikit/host.h"

namespace uikit {

// Opens the display; nothing when there is none (the caller then runs without a window).
std::unique_ptr<Host> CreateGtkHost();

// The primary screen, read without a host or a window (a run that shows none still reports
// it); nothing when no display can be opened. GTK is set up without touching the process's
// locale. Main thread, like CreateGtkHost.
std::optional<ScreenMetrics> ReadScreenWithoutWindow();

}  // namespace uikit
