// The host shows the kit's windows and gives the kit its event loop. The GTK3 host does it on a
// display; the fake host (tests) does it without one, with a manual clock. Everything above the
// host is the same code in both.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kits/uikit/geometry.h"

namespace uikit {

// What a native window tells the kit (UI thread).
class HostWindowEvents {
 public:
  virtual ~HostWindowEvents() = default;
  virtual void OnPaint(cairo_t* cr) = 0;
  virtual void OnMouseMove(int x, int y) = 0;
  virtual void OnMouseDown(int x, int y) = 0;  // left button
  virtual void OnMouseUp(int x, int y) = 0;
  virtual void OnMouseLeave() = 0;
  // The window manager (or Alt+F4) asks the window to close.
  virtual void OnCloseRequest() = 0;
};

// The window role of the folder dialog on a display.
inline constexpr char kFolderPickerRole[] = "kestrim_folder_picker";
// The window role of a plain notice on a display.
inline constexpr char kNoticeRole[] = "kestrim_notice";

struct HostWindowParams {
  std::string class_name;
  std::string title;
  Size size;
  bool transparent = false;
};

class HostWindow {
 public:
  virtual ~HostWindow() = default;  // destroys the native window
  virtual void Show(bool visible) = 0;
  virtual bool IsShown() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // The window icon from PNG bytes.
  virtual void SetIcon(std::span<const unsigned char> png) = 0;
  virtual void Resize(Size size) = 0;
  virtual void Move(int x, int y) = 0;
  // Position on the screen and client size.
  virtual Rect Frame() const = 0;
  // While a modal child runs, its owner takes no input.
  virtual void SetModalFor(HostWindow* owner) = 0;
  virtual void Invalidate() = 0;
  // Starts moving the window with the pointer (caption band), from a press at x, y.
  virtual void BeginMoveDrag(int x, int y) = 0;
  virtual void Minimize() = 0;
  // Shows the window above the others and gives it the focus.
  virtual void Raise() = 0;
  // The native window's X11 id (XID, a 32-bit value) when it lives on an X11 display; nothing
  // on Wayland or without a native window.
  virtual std::optional<uint32_t> X11WindowId() { return std::nullopt; }
};

// The primary screen: size in device pixels, logical pixels per inch (96 at scale 1) and
// physical size as the monitor reports it (0 when it does not).
struct ScreenMetrics {
  int width = 0;
  int height = 0;
  double dpi_x = 0;
  int width_mm = 0;
  int height_mm = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::unique_ptr<HostWindow> CreateWindow(const HostWindowParams& attrs, HostWindow* owner,
                                                   HostWindowEvents* events) = 0;
  // Steady clock in milliseconds.
  virtual int64_t NowMs() = 0;
  // Waits up to timeout_ms (-1: no limit, 0: do not wait) for native events and dispatches
  // them. False when the loop can make no more progress (a fake host with nothing to do).
  virtual bool Iterate(int64_t timeout_ms) = 0;
  // Ends a wait in Iterate; callable from any thread.
  virtual void Wake() = 0;
  virtual Size ScreenSize() = 0;
  // The primary screen; nothing without a display (UI thread).
  virtual std::optional<ScreenMetrics> PrimaryScreen() { return std::nullopt; }
  // The folder dialog (its window role is kFolderPickerRole); nothing when it was cancelled or
  // the selection has no local path.
  virtual std::optional<std::filesystem::path> PickFolder(HostWindow* owner, const std::string& title) = 0;
  // Shows and raises a top-level window of any process on the display whose window class (its
  // role) is class_name; false when there is none.
  virtual bool RaiseWindowOfClass(const std::string& class_name) = 0;
  // A plain notice with one button (its window role is kNoticeRole), drawn without the skins;
  // returns once the user closed it (UI thread).
  virtual void ShowNotice(const std::string& title, const std::string& text) = 0;
  // Runs `tick` on the UI thread every `period_ms` for the rest of the host's life, also while a
  // native dialog (the folder dialog, the notice) holds the thread; a stuck UI thread runs none.
  // A host without a native loop runs none either.
  virtual void RepeatOnUiThread(int64_t period_ms, std::function<void()> tick) {
    (void)period_ms;
    (void)tick;
  }
};

// The process's host; set once on the UI thread before the first window.
void SetHost(std::unique_ptr<Host> host);
Host* GetHost();

// Host::RaiseWindowOfClass of the process's host; false without one.
bool RaiseWindowOfClass(const std::string& class_name);

}  // namespace uikit
