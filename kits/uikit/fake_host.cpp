/*
 * Runs the kit without a display. Each FakeHostWindow adds itself to the host's windows_ when
 * built and removes itself when destroyed, so windows() and TopWindow() follow live windows in
 * creation order. Iterate runs one queued Then step per wait, Advance moves a manual clock through
 * due timers, and Click and ClickAt send pointer events to a kit Window.
 */
#include "kits/uikit/fake_host.h"

#include <algorithm>

namespace uikit {

FakeHost::~FakeHost() = default;

FakeHost& FakeHost::Install() {
  // The reference is taken before ownership moves into SetHost.
  auto host = std::make_unique<FakeHost>();
  FakeHost& ref = *host;
  SetHost(std::move(host));
  return ref;
}

std::unique_ptr<HostWindow> FakeHost::CreateWindow(const HostWindowParams& attrs, HostWindow* owner,
                                                   HostWindowEvents* events) {
  return std::make_unique<FakeHostWindow>(*this, attrs, owner, events);
}

bool FakeHost::Iterate(int64_t timeout_ms) {
  // Zero is a poll: it returns at once without using a step.
  if (timeout_ms == 0) return true;
  if (!steps_.empty()) {
    // The step is taken off the queue before it runs, so a step that queues more steps or waits
    // again sees only the rest of the queue.
    auto step = std::move(steps_.front());
    steps_.pop_front();
    step();
    return true;
  }
  stalled_ = true;
  return false;
}

std::optional<std::filesystem::path> FakeHost::PickFolder(HostWindow* owner, const std::string& title) {
  (void)owner, (void)title;
  return folder_answer_;
}

bool FakeHost::RaiseWindowOfClass(const std::string& class_name) {
  for (FakeHostWindow* w : windows_) {
    if (w->attrs().class_name == class_name) {
      w->Raise();
      return true;
    }
  }
  return false;
}

void FakeHost::ShowNotice(const std::string& title, const std::string& text) {
  notices_.push_back(title + "|" + text);
}

void FakeHost::Advance(int64_t ms) {
  const int64_t target = now_ms_ + ms;
  while (true) {
    auto due = NextTimerDue();
    // Dispatches in due order up to the target. From 1000, Advance(500) with timers due at 1200
    // and 1700 dispatches at 1200, then sets the clock to 1500. std::max keeps an overdue timer
    // from moving the clock back.
    if (!due || *due > target) break;
    now_ms_ = std::max(now_ms_, *due);
    DispatchPending();
  }
  now_ms_ = target;
  DispatchPending();
}

void FakeHost::Then(std::function<void()> step) { steps_.push_back(std::move(step)); }

bool FakeHost::Click(Window& window, std::string_view control_name) {
  // Layout runs first so that pos() is current. A control at {10,20,110,60} is clicked at (60,40).
  window.UpdateLayout();
  Control* control = window.FindControl(control_name);
  if (control == nullptr || !control->IsVisible()) return false;
  const Rect& r = control->pos();
  ClickAt(window, r.left + r.width() / 2, r.top + r.height() / 2);
  return true;
}

void FakeHost::ClickAt(Window& window, int x, int y) {
  window.OnMouseMove(x, y);
  window.OnMouseDown(x, y);
  window.OnMouseUp(x, y);
}

void FakeHost::RequestClose(Window& window) { window.OnCloseRequest(); }

Window* FakeHost::TopWindow() const {
  if (windows_.empty()) return nullptr;
  return dynamic_cast<Window*>(windows_.back()->events());
}

FakeHostWindow::FakeHostWindow(FakeHost& host, HostWindowParams attrs, HostWindow* owner, HostWindowEvents* events)
    : host_(host), attrs_(std::move(attrs)), owner_(owner), events_(events) {
  frame_ = {0, 0, attrs_.size.cx, attrs_.size.cy};
  // The id is copied now, so set_x11_window_id affects only windows made later.
  x11_window_id_ = host_.x11_window_id_;
  host_.windows_.push_back(this);
}

FakeHostWindow::~FakeHostWindow() { std::erase(host_.windows_, this); }

void FakeHostWindow::Move(int x, int y) {
  frame_ = {x, y, x + frame_.width(), y + frame_.height()};
}

}  // namespace uikit
