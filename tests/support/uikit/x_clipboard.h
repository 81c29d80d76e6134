// Test helper: reads the text on the CLIPBOARD selection of the X display (DISPLAY) as a paste
// would, by asking its owner for UTF-8 text. Kept apart from GoogleTest because Xlib's macros
// clash with it. The owner must be serving its event loop while this waits.
#pragma once

#include <optional>
#include <string>

// The clipboard's text; nothing when no client owns it, the owner refused, or no answer came
// within about timeout_ms.
std::optional<std::string> ReadClipboardText(int timeout_ms = 5000);
