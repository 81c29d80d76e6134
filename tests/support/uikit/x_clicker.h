// Test helper: a real pointer click on an X display (XTest), kept apart from GoogleTest
// because Xlib's macros clash with it.
#pragma once

#include <string>

// Waits (up to about 10 s) for a mapped top-level window with this WM_WINDOW_ROLE, then presses
// and releases the left button at (dx, dy) inside it. False when it found none.
bool ClickWindowAt(const std::string& role, int dx, int dy);
