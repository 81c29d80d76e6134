// The display for the installer's windows: the window kit's GTK3 host, opened once at start-up
// on the main thread when the run may show a window. Without a display (neither DISPLAY nor
// WAYLAND_DISPLAY set, or the connection refused) the kit has no host: the entry then runs the
// silent front end and no box is shown, so a window that cannot appear never holds the run up.
#pragma once

#include <string>

// True when DISPLAY or WAYLAND_DISPLAY names a display (set and not empty).
bool DisplayNamed();

// Opens the display and makes it the kit's host; false (and a log line) when there is none.
bool OpenWindowHost();

// True when a window can be built: the kit has a host and the skin archive holds the install
// window's skin.
bool InstallWindowAvailable();

// Shows the text in the host's plain notice when a display can be opened, and returns once it was
// closed; nothing without a display. Needs no skin and starts nothing else (no analytics, no IPC),
// so it serves before start-up.
void ShowNoticeOnDisplay(const std::string& title, const std::string& text);
