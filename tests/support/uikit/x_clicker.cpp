// Clicks into another client's window through XTest, by its window role and a point in it.
#include "tests/support/uikit/x_clicker.h"

#include "tests/support/time_limit.h"
#include "tests/support/uikit/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

// A window can close between listing the windows and asking about one of them. Xlib's default
// handler ends the whole test process on that BadWindow; here it only makes the call fail.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

Display* OpenDisplay() {
  XSetErrorHandler(IgnoreXError);
  return XOpenDisplay(nullptr);
}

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

struct Found {
  Window window;
  int first;   // x on the screen
  int second;  // y
};

// The mapped top-level window with this role and its screen position.
std::optional<Found> FindWindowOrigin(Display* d, const std::string& role) {
  Window root = DefaultRootWindow(d);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<Found> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (Role(d, children[i]) != role) continue;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    found = Found{children[i], x, y};
  }
  if (children != nullptr) XFree(children);
  return found;
}


// How long a wait for a window gives it: the program that opens it may start slowly on a machine
// busy with other work, so the rest of the test's time (the bound only keeps a missing window
// from hanging the test).
std::chrono::milliseconds WindowWait() { return testing_support::TimeLeft(); }

}  // namespace

bool ClickWindowAt(const std::string& role, int dx, int dy) {
  Display* d = OpenDisplay();
  if (d == nullptr) return false;
  bool clicked = false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    const auto deadline = std::chrono::steady_clock::now() + WindowWait();
    while (!clicked && std::chrono::steady_clock::now() < deadline) {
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

namespace {

// Waits for the window, then runs `act` with it.
template <typename F>
bool WithWindow(const std::string& role, F act) {
  Display* d = OpenDisplay();
  if (d == nullptr) return false;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + WindowWait();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (auto found = FindWindowOrigin(d, role)) {
      done = act(d, *found);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  XCloseDisplay(d);
  return done;
}

void PressKey(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return;
  const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// Control with the key `sym` (a shortcut of the focused field).
void PressWithControl(Display* d, KeySym sym) {
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (control == 0 || code == 0) return;
  XTestFakeKeyEvent(d, control, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XTestFakeKeyEvent(d, control, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

void TypeKeys(Display* d, const std::string& text) {
  for (char c : text) {
    if (c == '\n') {
      PressKey(d, XK_Return);
      continue;
    }
    const char name[2] = {c, 0};
    KeySym sym = XStringToKeysym(name);
    if (c == '/') sym = XK_slash;
    else if (c == '.') sym = XK_period;
    else if (c == '_') sym = XK_underscore;
    else if (c == '-') sym = XK_minus;
    if (sym != NoSymbol) PressKey(d, sym);
  }
}

void Focus(Display* d, const Found& w) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it draw and settle
  XSetInputFocus(d, w.window, RevertToParent, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

bool TypeIntoWindow(const std::string& role, const std::string& text) {
  return WithWindow(role, [&](Display* d, const Found& w) {
    Focus(d, w);
    TypeKeys(d, text);
    return true;
  });
}

bool SetTextInWindow(const std::string& role, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + WindowWait();
  return WithWindow(role, [&](Display* d, const Found& w) {
    Focus(d, w);
    for (;;) {
      PressWithControl(d, XK_a);
      TypeKeys(d, text);
      // The copy is taken in the order of the keys: what it reads is the field after them all.
      PressWithControl(d, XK_a);
      PressWithControl(d, XK_c);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      if (ReadClipboardText(static_cast<int>(left)) == text) return true;
    }
  });
}

std::optional<unsigned long> WindowPixel(const std::string& role, int dx, int dy) {
  std::optional<unsigned long> pixel;
  WithWindow(role, [&](Display* d, const Found& w) {
    XImage* image = XGetImage(d, w.window, dx, dy, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return true;
    pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return true;
  });
  return pixel;
}

std::optional<unsigned long> WindowIdOf(const std::string& role) {
  std::optional<unsigned long> id;
  WithWindow(role, [&](Display*, const Found& w) {
    id = w.window;
    return true;
  });
  return id;
}

bool WaitWindowGone(const std::string& role, int timeout_ms) {
  Display* d = OpenDisplay();
  if (d == nullptr) return false;
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    gone = !FindWindowOrigin(d, role);
    if (gone || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  return gone;
}
