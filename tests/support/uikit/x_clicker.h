// Test helper: a real pointer click on an X display (XTest), kept apart from GoogleTest
// because Xlib's macros clash with it.
#pragma once

#include <optional>
#include <string>

// Waits (within the test's time: tests/support/time_limit.h) for a mapped top-level window with
// this WM_WINDOW_ROLE, then presses and releases the left button at (dx, dy) inside it. False
// when it found none.
bool ClickWindowAt(const std::string& role, int dx, int dy);
// Gives the window with this role the keyboard focus and types `text` into it ('\n' presses
// Return). False when there is no such window.
bool TypeIntoWindow(const std::string& role, const std::string& text);
// Sets the text of the focused field of the window with this role to `text`: selects all of it
// and types `text` over it, then reads it back (select all, copy, the clipboard) and types it
// again until it reads back alike, so that a key the window missed (one typed while it was still
// busy with the last) cannot go unseen. False when there is no such window or the field never
// read back alike within the test's time (tests/support/time_limit.h).
bool SetTextInWindow(const std::string& role, const std::string& text);
// The colour (0xRRGGBB) at (dx, dy) inside the window with this role; nothing without one.
std::optional<unsigned long> WindowPixel(const std::string& role, int dx, int dy);
// The X11 id of the mapped window with this role (waits as ClickWindowAt); nothing without one.
std::optional<unsigned long> WindowIdOf(const std::string& role);
// True once no mapped window with this role is left (waits up to timeout_ms).
bool WaitWindowGone(const std::string& role, int timeout_ms);
