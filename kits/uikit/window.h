// A window of the kit: built from a skin file, it finds its controls by name, sends the
// controls' notifications ("click", "selectchanged", "timer") to Notify, runs control timers
// and posted messages, and shows itself modally in a nested loop. Derived windows override the
// class name, the skin file, InitWindow, Notify, OnClose and HandleCustomMessage.
//
// Closing: Close(code) queues a close request; OnClose may refuse it. A window-manager close
// (or Alt+F4) is a request with the kit's own code 0. A window that closes first closes the
// windows it owns (its modal children) with 0, so their loops end before its own.
//
// Threads: every call runs on the UI thread (the one that set the host), except ShowWindow,
// Close and ref(), which any thread may use; debug builds assert it at the kit's entries.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/uikit/controls.h"
#include "kits/uikit/host.h"
#include "kits/uikit/message.h"
#include "kits/uikit/skin.h"

namespace uikit {

// The result code of a window closed by the window manager or by its owner.
inline constexpr uint32_t kKitCloseCode = 0;

struct Notification {
  std::string type;  // "click", "selectchanged", "timer"
  Control* sender = nullptr;
  uint64_t wparam = 0;  // the timer id for "timer"
};

class Window : public HostWindowEvents {
 public:
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  virtual std::string GetWindowClassName() const = 0;
  virtual std::string GetSkinFile() const = 0;
  // Called once the controls exist, before Create returns.
  virtual void InitWindow() {}
  virtual void Notify(Notification& msg) { (void)msg; }
  // A close request; set handled to keep the window open.
  virtual void OnClose(bool& handled) { (void)handled; }
  // A posted message; set handled when it was this window's. The payload is freed afterwards
  // unless the handler takes it.
  virtual void HandleCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<MessageData>& data,
                                   bool& handled) {
    (void)msg, (void)wparam, (void)data, (void)handled;
  }

  // Loads the skin, builds the controls, makes the native window (hidden) and calls InitWindow.
  // `owner` (may be null) owns the new window. False when the skin is missing or bad, or there
  // is no host.
  bool Create(Window* owner, const std::string& title);
  // Shows the window and runs a nested loop until it closes; returns its result code. Its owner
  // takes no input meanwhile.
  uint32_t ShowModal();
  // Shows or hides the window; from another thread the request is queued for the UI thread.
  void ShowWindow(bool show = true);
  // Queues a close request with a result code; callable from any thread.
  void Close(uint32_t code);
  // Centres the window on its owner, or on the screen without one.
  void CenterWindow();
  // Sets the client size and lays the controls out again.
  void ResizeClient(int width, int height);
  // The window icon from the program's resource 101 (type "ICON"); false when it has none.
  bool SetIconFromResource(int id = 101);
  void Minimize();
  void Raise();
  std::optional<std::filesystem::path> PickFolder(const std::string& title);

  bool IsOpen() const { return open_; }
  uint32_t result() const { return result_; }
  WindowRef ref() const;
  Window* owner() const { return owner_; }
  HostWindow* host_window() const { return host_window_.get(); }

  Control* root() const { return root_.get(); }
  const WindowAttributes& attrs() const { return attrs_; }
  Size client_size() const { return client_size_; }
  Control* FindControl(std::string_view name) const;
  // The named control when it is of type T; a control of another type counts as absent.
  template <typename T>
  T* FindControl(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }

  // A repeating timer owned by a control; a timer with the same control and id is replaced.
  // Each tick sends "timer" with the id. Timers end with KillTimer or when the window closes.
  bool SetTimer(Control* control, int id, int elapse_ms);
  void KillTimer(Control* control, int id);

  // Sends a notification to Notify now.
  void SendNotify(Control* sender, std::string_view type, uint64_t wparam = 0);

  // Whether `text` in the control's font, wrapped when the control wraps, keeps within the
  // control's text area (its place less its text padding) after a layout.
  bool TextFits(const Control& control, std::string_view text);

  // Lays the controls out when something changed since the last layout.
  void UpdateLayout();
  void NeedLayout();
  void NeedPaint();
  // Draws the window (client area) into a Cairo context.
  void Paint(cairo_t* cr);
  // Draws the window into an image and writes it as PNG; no display needed. False when the
  // drawing libraries cannot be used.
  bool RenderToPng(const std::filesystem::path& file);

  // HostWindowEvents
  void OnPaint(cairo_t* cr) override;
  void OnMouseMove(int x, int y) override;
  void OnMouseDown(int x, int y) override;
  void OnMouseUp(int x, int y) override;
  void OnMouseLeave() override;
  void OnCloseRequest() override;

  // Internal: called by the loop for a queued close request or message.
  void DeliverClose(uint32_t code);
  void DeliverMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<MessageData>& data);

 private:
  void Destroy(uint32_t code);
  Button* HitButton(int x, int y);
  void SetHotButton(Button* button);

  std::shared_ptr<detail::Mailbox> mailbox_;
  std::unique_ptr<HostWindow> host_window_;
  std::unique_ptr<Control> root_;
  WindowAttributes attrs_;
  Size client_size_;
  Window* owner_ = nullptr;
  std::vector<Window*> owned_;
  bool open_ = false;
  uint32_t result_ = kKitCloseCode;
  bool layout_dirty_ = true;
  Button* hot_ = nullptr;
  Button* pressed_ = nullptr;
};

// Runs the loop until done() is true; false when the host could make no more progress first.
bool RunLoopUntil(const std::function<bool()>& done);
// Delivers what is due now (posted messages, then due timers) without waiting.
void DispatchPending();
// The earliest due time of a running timer, on the host's clock.
std::optional<int64_t> NextTimerDue();

}  // namespace uikit
