/*
 * Reads the CLIPBOARD selection as UTF-8 text. It asks the owner to convert the selection onto a
 * property of a throwaway 1x1 window, then waits for the SelectionNotify reply. Queued events are
 * drained first; when none are left, it blocks in poll on the display's socket for the time
 * remaining. It returns after the first clipboard reply, or with nothing once timeout_ms has
 * passed.
 */
#include "tests/support/uikit/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

std::optional<std::string> ReadClipboardText(int timeout_ms) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom property = XInternAtom(d, "KESTRIM_TEST_PASTE", False);
  XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
  XFlush(d);

  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (bool answered = false; !answered;) {
    while (!answered && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Other events for the private window are skipped; only the clipboard's reply ends the wait.
      if (event.type != SelectionNotify || event.xselection.selection != clipboard) continue;
      answered = true;
      if (event.xselection.property == None) break;  // no owner, or it refused
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      // Reads up to 1 << 20 32-bit units (4 MiB) and deletes the property as it reads. The text is
      // kept only when it arrives as 8-bit UTF8_STRING.
      if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr && format == 8 && type == utf8) {
        text.emplace(reinterpret_cast<char*>(data), count);
      }
      if (data != nullptr) XFree(data);
    }
    if (answered) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}
