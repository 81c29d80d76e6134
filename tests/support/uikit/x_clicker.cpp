// Clicks into another client's window through XTest, by its window role and a point in it.
#include "tests/support/uikit/x_clicker.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

std::string Role(Display* d, Window w) {
  Atom role = XInternAtom(d, "WM_WINDOW_ROLE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, role, 0, 64, False, XA_STRING, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// The screen position of the mapped top-level window with this role.
std::optional<std::pair<int, int>> FindWindowOrigin(Display* d, const std::string& role) {
  Window root = DefaultRootWindow(d);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<std::pair<int, int>> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (Role(d, children[i]) != role) continue;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    found = std::make_pair(x, y);
  }
  if (children != nullptr) XFree(children);
  return found;
}


}  // namespace

bool ClickWindowAt(const std::string& role, int dx, int dy) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  bool clicked = false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    for (int i = 0; i < 200 && !clicked; ++i) {
      if (auto origin = FindWindowOrigin(d, role)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it draw once
        XTestFakeMotionEvent(d, -1, origin->first + dx, origin->second + dy, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
        clicked = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  XCloseDisplay(d);
  return clicked;
}
