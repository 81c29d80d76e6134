// A host without a display, for tests: windows exist only as records, time is a manual clock,
// and a modal loop runs scripted steps whenever it would otherwise wait. Clicks go through the
// window's real pointer handling (press and release at the control's centre).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/uikit/host.h"
#include "kits/uikit/window.h"

namespace uikit {

class FakeHostWindow;

class FakeHost : public Host {
 public:
  FakeHost() = default;
  ~FakeHost() override;

  // Makes a fake host the process's host and returns it.
  static FakeHost& Install();

  std::unique_ptr<HostWindow> CreateWindow(const HostWindowParams& attrs, HostWindow* owner,
                                           HostWindowEvents* events) override;
  int64_t NowMs() override { return now_ms_; }
  bool Iterate(int64_t timeout_ms) override;
  void Wake() override {}
  Size ScreenSize() override { return {1920, 1080}; }
  std::optional<std::filesystem::path> PickFolder(HostWindow* owner, const std::string& title) override;
  // Raises an open fake window of that class.
  bool RaiseWindowOfClass(const std::string& class_name) override;
  // Keeps the notice's title and text (notices()).
  void ShowNotice(const std::string& title, const std::string& text) override;

  // The X11 id that windows made from now on report; nothing stands for a Wayland display.
  void set_x11_window_id(std::optional<uint32_t> id) { x11_window_id_ = id; }

  // Moves the clock on, firing each timer at its due time on the way.
  void Advance(int64_t ms);
  // Queues a step that a waiting loop runs (one step per wait).
  void Then(std::function<void()> step);
  std::size_t pending_steps() const { return steps_.size(); }
  // True once a loop found nothing to do and no step left.
  bool stalled() const { return stalled_; }

  // Presses and releases the left button at the centre of a named control (or at a point).
  bool Click(Window& window, std::string_view control_name);
  void ClickAt(Window& window, int x, int y);
  // The window manager's close (the title bar's close, Alt+F4).
  void RequestClose(Window& window);

  // The answer of the next folder dialogs (nothing: cancelled).
  void SetFolderAnswer(std::optional<std::filesystem::path> answer) { folder_answer_ = std::move(answer); }

  // The notices shown, oldest first: "title|text".
  const std::vector<std::string>& notices() const { return notices_; }

  // Open native windows, oldest first, and the newest one's kit window.
  const std::vector<FakeHostWindow*>& windows() const { return windows_; }
  Window* TopWindow() const;

 private:
  friend class FakeHostWindow;
  int64_t now_ms_ = 1000;
  std::deque<std::function<void()>> steps_;
  bool stalled_ = false;
  std::optional<std::filesystem::path> folder_answer_;
  std::vector<FakeHostWindow*> windows_;
  std::vector<std::string> notices_;
  std::optional<uint32_t> x11_window_id_;
};

class FakeHostWindow : public HostWindow {
 public:
  FakeHostWindow(FakeHost& host, HostWindowParams attrs, HostWindow* owner, HostWindowEvents* events);
  ~FakeHostWindow() override;

  void Show(bool visible) override { shown_ = visible; }
  bool IsShown() const override { return shown_; }
  void SetTitle(const std::string& title) override { attrs_.title = title; }
  void SetIcon(std::span<const unsigned char> png) override { icon_bytes_ = png.size(); }
  void Resize(Size size) override { frame_.right = frame_.left + size.cx; frame_.bottom = frame_.top + size.cy; }
  void Move(int x, int y) override;
  Rect Frame() const override { return frame_; }
  void SetModalFor(HostWindow* owner) override { modal_for_ = owner; }
  void Invalidate() override { ++invalidations_; }
  void BeginMoveDrag(int x, int y) override { ++drags_; (void)x, (void)y; }
  void Minimize() override { minimized_ = true; }
  void Raise() override { shown_ = true; minimized_ = false; ++raises_; }
  std::optional<uint32_t> X11WindowId() override { return x11_window_id_; }

  const HostWindowParams& attrs() const { return attrs_; }
  HostWindowEvents* events() const { return events_; }
  HostWindow* owner() const { return owner_; }
  HostWindow* modal_for() const { return modal_for_; }
  std::size_t icon_bytes() const { return icon_bytes_; }
  int drags() const { return drags_; }
  bool minimized() const { return minimized_; }
  int raises() const { return raises_; }

 private:
  FakeHost& host_;
  HostWindowParams attrs_;
  HostWindow* owner_;
  HostWindowEvents* events_;
  HostWindow* modal_for_ = nullptr;
  Rect frame_;
  bool shown_ = false;
  bool minimized_ = false;
  std::size_t icon_bytes_ = 0;
  int invalidations_ = 0;
  int drags_ = 0;
  int raises_ = 0;
  std::optional<uint32_t> x11_window_id_;
};

}  // namespace uikit
