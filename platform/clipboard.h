// The desktop clipboard. The window kit's host that owns the display installs the writer when it
// starts (the GTK host: the text is stored with the clipboard manager so that it outlives the
// process); without one, writing fails with ENODEV. Call on the UI thread, where the writer
// runs; installing the writer is done once by the host, also on that thread.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Puts the text on the clipboard as plain text; 0 on success, else an error number.
using ClipboardWriter = std::function<int(const std::string& text)>;

void SetClipboardWriter(ClipboardWriter writer);
int SetClipboardText(const std::string& text);

}  // namespace platform
