/*
 * Runs the kit's message loop and the Window class. Requests from any thread are posted through a
 * Mailbox, shared by a Window and its WindowRefs, into one queue guarded by the loop's mutex. On
 * the UI thread, DispatchPending delivers them and then fires due timers. RunLoopUntil alternates
 * that with the host's Iterate, waiting no longer than the next timer. Create builds a Window from
 * its skin plus a native host window. Destroy closes its owned windows, purges its queued entries
 * and timers, drops the native window and closes the mailbox so later posts are refused. Mouse
 * events go through HitButton to track the hot and pressed buttons and send "click".
 */
#include "kits/uikit/window.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <mutex>
#include <thread>

#include "kits/uikit/drawing_libraries.h"
#include "kits/uikit/painter.h"
#include "kits/uikit/resources.h"
#include "platform/resources.h"

namespace uikit {

namespace detail {
// Held by shared_ptr in the window, its refs and queued entries, so a post after the window is
// gone finds open false instead of a dangling window.
struct Mailbox {
  Window* window = nullptr;  // UI thread only
  bool open = false;         // guarded by the loop's mutex
};
}  // namespace detail

namespace {

// msg holds the message id, the close code, or 1/0 for show, depending on kind.
struct Posted {
  enum class Kind { kMessage, kClose, kShow };
  std::shared_ptr<detail::Mailbox> box;
  Kind kind = Kind::kMessage;
  uint32_t msg = 0;
  uint64_t wparam = 0;
  std::unique_ptr<MessageData> data;
};

// seq grows by one per SetTimer, so it identifies one timer across replacements and orders timers
// that fall due together; period and due are in the host's milliseconds.
struct Timer {
  Window* window;
  Control* control;
  int id;
  int64_t period;
  int64_t due;
  uint64_t seq;
};

struct LoopState {
  std::mutex mutex;
  std::deque<Posted> queue;
  std::unique_ptr<Host> host;
  // Mirrors host so any thread can reach it for Wake without taking the mutex.
  std::atomic<Host*> host_ptr{nullptr};
  std::atomic<std::thread::id> ui_thread{};
  // UI thread only.
  std::vector<Timer> timers;
  uint64_t timer_seq = 0;
};

LoopState& Loop() {
  static LoopState* state = new LoopState;  // lives for the process: other threads may post late
  return *state;
}

// The thread that set the host runs the loop; before a host there is none to be on.
bool OnUiThread() {
  // Before SetHost the id is the default one, so every thread passes.
  const std::thread::id ui = Loop().ui_thread.load();
  return ui == std::thread::id{} || ui == std::this_thread::get_id();
}

// Windows, controls and timers hold no lock: a debug build stops at a call made off the UI
// thread instead of letting it race the loop.
void AssertOnUiThread() { assert(OnUiThread() && "window kit call off the UI thread"); }

// The open check and the push happen under one lock; Destroy closes and purges under the same
// lock, so no entry can be left queued for a closed window.
bool Enqueue(const std::shared_ptr<detail::Mailbox>& box, Posted posted) {
  if (!box) return false;
  LoopState& loop = Loop();
  {
    std::unique_lock lock(loop.mutex);
    if (!box->open) {
      lock.unlock();
      return false;  // the payload is freed here, outside the lock
    }
    posted.box = box;
    loop.queue.push_back(std::move(posted));
  }
  // Woken after the lock is released, so a host that dispatches at once does not contend for it.
  if (Host* host = loop.host_ptr.load()) host->Wake();
  return true;
}


}  // namespace

// The calling thread becomes the UI thread that the asserts check against.
void SetHost(std::unique_ptr<Host> host) {
  LoopState& loop = Loop();
  loop.host_ptr.store(host.get());
  loop.host = std::move(host);
  loop.ui_thread.store(std::this_thread::get_id());
}

Host* GetHost() { return Loop().host_ptr.load(); }

bool RaiseWindowOfClass(const std::string& class_name) {
  Host* host = GetHost();
  return host != nullptr && host->RaiseWindowOfClass(class_name);
}

bool WindowRef::PostMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<MessageData> data) const {
  Posted posted;
  posted.msg = msg;
  posted.wparam = wparam;
  posted.data = std::move(data);
  return Enqueue(box_, std::move(posted));
}

bool WindowRef::Close(uint32_t code) const {
  Posted posted;
  posted.kind = Posted::Kind::kClose;
  posted.msg = code;
  return Enqueue(box_, std::move(posted));
}

bool WindowRef::Show(bool show) const {
  Posted posted;
  posted.kind = Posted::Kind::kShow;
  posted.msg = show ? 1 : 0;
  return Enqueue(box_, std::move(posted));
}

// open is written by Destroy on the UI thread, so other threads read it under the mutex.
bool WindowRef::IsOpen() const {
  if (!box_) return false;
  std::lock_guard lock(Loop().mutex);
  return box_->open;
}

// Linear scan of the UI-thread-only timer list; nothing when no timer runs.
std::optional<int64_t> NextTimerDue() {
  std::optional<int64_t> due;
  for (const Timer& t : Loop().timers) {
    if (!due || t.due < *due) due = t.due;
  }
  return due;
}

void DispatchPending() {
  AssertOnUiThread();
  LoopState& loop = Loop();
  Host* host = GetHost();
  // Messages first, only those queued now: a handler that posts again waits for the next round.
  std::size_t count = 0;
  {
    std::lock_guard lock(loop.mutex);
    count = loop.queue.size();
  }
  // count is a snapshot, so messages posted by handlers during this round wait for the next.
  for (std::size_t i = 0; i < count; ++i) {
    Posted posted;
    {
      std::lock_guard lock(loop.mutex);
      // A handler may have destroyed a window, purging its entries, so the queue can run out
      // before count.
      if (loop.queue.empty()) break;
      posted = std::move(loop.queue.front());
      loop.queue.pop_front();
      // posted lives outside this block, so a skipped entry's payload is freed after the lock is
      // released.
      if (!posted.box->open) continue;
    }
    Window* window = posted.box->window;
    if (window == nullptr) continue;
    switch (posted.kind) {
      case Posted::Kind::kClose: window->DeliverClose(posted.msg); break;
      case Posted::Kind::kShow: window->ShowWindow(posted.msg != 0); break;
      // data goes by reference so the handler can take the payload; otherwise it is freed when
      // posted leaves scope.
      case Posted::Kind::kMessage: window->DeliverMessage(posted.msg, posted.wparam, posted.data); break;
    }
  }
  if (host == nullptr) return;
  const int64_t now = host->NowMs();
  // Due timers are copied first because ticks may set or kill timers, changing loop.timers while
  // this runs.
  std::vector<Timer> due;
  for (const Timer& t : loop.timers) {
    if (t.due <= now) due.push_back(t);
  }
  // Earliest due first; timers due at the same time fire in the order they were set.
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  for (const Timer& t : due) {
    // A tick may have killed or replaced this timer, or closed its window.
    auto it = std::find_if(loop.timers.begin(), loop.timers.end(), [&](const Timer& x) { return x.seq == t.seq; });
    if (it == loop.timers.end()) continue;
    // Rescheduled before the tick so a handler that kills or replaces the timer acts on the new
    // entry. Missed ticks are not caught up: period 100, due 1000, now 1350 gives 1100, still
    // past, so 1450.
    it->due += it->period;
    if (it->due <= now) it->due = now + it->period;
    // Uses the copy, since the tick may erase the live entry.
    t.window->SendNotify(t.control, "timer", static_cast<uint64_t>(t.id));
  }
}

bool RunLoopUntil(const std::function<bool()>& done) {
  AssertOnUiThread();
  Host* host = GetHost();
  // Without a host no event can arrive, so done() is answered at once.
  if (host == nullptr) return done();
  LoopState& loop = Loop();
  while (!done()) {
    DispatchPending();
    if (done()) return true;
    int64_t timeout = -1;
    {
      std::lock_guard lock(loop.mutex);
      // Queued messages mean Iterate must not wait; -1 is passed only when no message and no timer
      // is pending.
      if (!loop.queue.empty()) timeout = 0;
    }
    if (timeout != 0) {
      // An overdue timer gives a negative gap, clamped to 0.
      if (auto due = NextTimerDue()) timeout = std::max<int64_t>(0, *due - host->NowMs());
    }
    if (!host->Iterate(timeout)) return done();
  }
  return true;
}

// ---- Window

Window::Window() : mailbox_(std::make_shared<detail::Mailbox>()) { mailbox_->window = this; }

// Destroy runs first while the mailbox still points here. Owned windows that outlive this one lose
// their owner, and this one leaves its owner's list in case Destroy did not run.
Window::~Window() {
  Destroy(kKitCloseCode);
  mailbox_->window = nullptr;
  for (Window* w : owned_) w->owner_ = nullptr;
  if (owner_ != nullptr) std::erase(owner_->owned_, this);
}

bool Window::Create(Window* owner, const std::string& title) {
  AssertOnUiThread();
  Host* host = GetHost();
  // A window is built once: a closed window keeps root_ and cannot be created again.
  if (host == nullptr || open_ || root_) return false;
  auto xml = LoadResource(GetSkinFile());
  if (!xml) return false;
  std::string error;
  auto skin = ParseSkin(std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size()), &error);
  if (!skin) return false;
  attrs_ = std::move(skin->window);
  root_ = std::move(skin->root);
  // The root control is attached with no parent.
  root_->AttachTo(nullptr, this);
  client_size_ = attrs_.size;
  {
    std::lock_guard lock(Loop().mutex);
    // Opened under the mutex so Enqueue and IsOpen on other threads see it.
    mailbox_->open = true;
  }
  open_ = true;
  owner_ = owner;
  if (owner_ != nullptr) owner_->owned_.push_back(this);
  HostWindowParams native{GetWindowClassName(), title, client_size_, attrs_.transparent};
  host_window_ = host->CreateWindow(native, owner_ != nullptr ? owner_->host_window_.get() : nullptr, this);
  if (!host_window_) {
    // Undoes the mailbox and ownership set above; the controls stay.
    Destroy(kKitCloseCode);
    return false;
  }
  UpdateLayout();
  InitWindow();
  return true;
}

uint32_t Window::ShowModal() {
  AssertOnUiThread();
  // A window never opened, or already closed, just gives its stored result.
  if (!open_) return result_;
  if (owner_ != nullptr && owner_->host_window_) host_window_->SetModalFor(owner_->host_window_.get());
  host_window_->Show(true);
  // The nested loop ends when Destroy sets open_ false.
  RunLoopUntil([this] { return !open_; });
  // A loop that cannot go on (no events will ever come) must not leave the window up.
  if (open_) Destroy(kKitCloseCode);
  return result_;
}

void Window::ShowWindow(bool show) {
  if (!OnUiThread()) {
    // Becomes a kShow entry that DispatchPending turns into this call on the UI thread.
    ref().Show(show);  // another thread: the UI thread does it
    return;
  }
  if (host_window_) host_window_->Show(show);
}

// Always queued, even on the UI thread, so OnClose runs from the loop rather than inside the
// caller.
void Window::Close(uint32_t code) { ref().Close(code); }

WindowRef Window::ref() const { return WindowRef(mailbox_); }

void Window::DeliverClose(uint32_t code) {
  if (!open_) return;
  bool handled = false;
  OnClose(handled);
  // A handler that refused, or closed the window itself, leaves this code unused.
  if (handled || !open_) return;
  Destroy(code);
}

void Window::DeliverMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<MessageData>& data) {
  if (!open_) return;
  bool handled = false;
  HandleCustomMessage(msg, wparam, data, handled);
}

void Window::Destroy(uint32_t code) {
  if (!open_) return;
  // Owned windows go first, with the kit's own code, so a modal child's loop ends before ours.
  std::vector<Window*> owned = owned_;
  for (Window* w : owned) w->Destroy(kKitCloseCode);
  // Cleared before the rest so re-entry through an owned window or a handler returns at once.
  open_ = false;
  result_ = code;
  std::vector<Posted> dropped;
  LoopState& loop = Loop();
  {
    std::lock_guard lock(loop.mutex);
    mailbox_->open = false;
    for (auto it = loop.queue.begin(); it != loop.queue.end();) {
      if (it->box == mailbox_) {
        dropped.push_back(std::move(*it));
        it = loop.queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();  // frees the payloads of messages that will never be delivered
  std::erase_if(loop.timers, [this](const Timer& t) { return t.window == this; });
  hot_ = nullptr;
  pressed_ = nullptr;
  host_window_.reset();
  if (owner_ != nullptr) {
    std::erase(owner_->owned_, this);
    owner_ = nullptr;
  }
  // Wakes a loop blocked in Iterate so it re-checks its done(), as ShowModal's loop does.
  if (Host* host = GetHost()) host->Wake();
}

void Window::CenterWindow() {
  AssertOnUiThread();
  if (!host_window_) return;
  Rect area;
  if (owner_ != nullptr && owner_->host_window_) {
    area = owner_->host_window_->Frame();
  } else if (Host* host = GetHost()) {
    const Size screen = host->ScreenSize();
    area = {0, 0, screen.cx, screen.cy};
  }
  // Centres the client size in the area: on a 1920x1080 screen a 400x300 window moves to (760,
  // 390).
  host_window_->Move(area.left + (area.width() - client_size_.cx) / 2, area.top + (area.height() - client_size_.cy) / 2);
}

void Window::ResizeClient(int width, int height) {
  AssertOnUiThread();
  client_size_ = {width, height};
  if (host_window_) host_window_->Resize(client_size_);
  NeedLayout();
}

bool Window::SetIconFromResource(int id) {
  AssertOnUiThread();
  auto icon = platform::FindResource("ICON", id);
  if (!icon || icon->empty() || !host_window_) return false;
  host_window_->SetIcon(*icon);
  return true;
}

void Window::Minimize() {
  AssertOnUiThread();
  if (host_window_) host_window_->Minimize();
}

void Window::Raise() {
  AssertOnUiThread();
  if (host_window_) host_window_->Raise();
}

std::optional<std::filesystem::path> Window::PickFolder(const std::string& title) {
  AssertOnUiThread();
  Host* host = GetHost();
  if (host == nullptr || !host_window_) return std::nullopt;
  return host->PickFolder(host_window_.get(), title);
}

namespace {
// Depth-first, parent before children, so with duplicate names the first in document order wins.
Control* FindByName(Control* control, std::string_view name) {
  if (control == nullptr) return nullptr;
  if (control->name() == name) return control;
  if (auto* container = dynamic_cast<Container*>(control)) {
    for (auto& child : container->children()) {
      if (Control* found = FindByName(child.get(), name)) return found;
    }
  }
  return nullptr;
}
}  // namespace

Control* Window::FindControl(std::string_view name) const {
  // An empty name returns nothing, so unnamed controls never match.
  if (name.empty()) return nullptr;
  return FindByName(root_.get(), name);
}

bool Window::SetTimer(Control* control, int id, int elapse_ms) {
  AssertOnUiThread();
  // Refused for a closed window, a null control, one belonging to another window, or a period of
  // zero or less.
  if (!open_ || control == nullptr || control->window() != this || elapse_ms <= 0) return false;
  Host* host = GetHost();
  if (host == nullptr) return false;
  KillTimer(control, id);
  LoopState& loop = Loop();
  // seq is pre-incremented, so the first timer gets 1.
  loop.timers.push_back({this, control, id, elapse_ms, host->NowMs() + elapse_ms, ++loop.timer_seq});
  // Wakes the loop so a wait computed before this timer existed is cut short.
  host->Wake();
  return true;
}

void Window::KillTimer(Control* control, int id) {
  AssertOnUiThread();
  std::erase_if(Loop().timers, [&](const Timer& t) { return t.window == this && t.control == control && t.id == id; });
}

void Window::SendNotify(Control* sender, std::string_view type, uint64_t wparam) {
  AssertOnUiThread();
  Notification msg{std::string(type), sender, wparam};
  Notify(msg);
}

void Window::UpdateLayout() {
  AssertOnUiThread();
  // Runs only when dirty. The root's padding insets it from the client area: 400x300 with padding
  // 10 on each side gives {10, 10, 390, 290}.
  if (!layout_dirty_ || !root_) return;
  layout_dirty_ = false;
  PangoMeasurer measurer(attrs_.fonts);
  const Rect& p = root_->padding();
  root_->SetPos({p.left, p.top, client_size_.cx - p.right, client_size_.cy - p.bottom}, measurer);
}

bool Window::TextFits(const Control& control, std::string_view text) {
  UpdateLayout();
  const Rect& pos = control.pos();
  const Rect& pad = control.text_padding();
  // The text area is the control's place less its text padding: width 100 with 5 each side leaves
  // 90.
  const int width = pos.width() - pad.left - pad.right;
  const int height = pos.height() - pad.top - pad.bottom;
  // The wrap width is passed only when the control wraps; otherwise 0.
  const Size size = PangoMeasurer(attrs_.fonts).MeasureText(text, control.font(), control.text_align().wrap ? width : 0);
  return size.cx <= width && size.cy <= height;
}

void Window::NeedLayout() {
  layout_dirty_ = true;
  NeedPaint();
}

void Window::NeedPaint() {
  if (host_window_) host_window_->Invalidate();
}

void Window::Paint(cairo_t* cr) {
  UpdateLayout();
  Cairo().cairo_save(cr);
  // SOURCE replaces every pixel with full transparency; OVER is restored so controls blend onto
  // it.
  if (attrs_.transparent) {
    Cairo().cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    Cairo().cairo_set_source_rgba(cr, 0, 0, 0, 0);
    Cairo().cairo_paint(cr);
    Cairo().cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  Painter painter(cr, attrs_.fonts);
  // Everything is clipped to the client area with the skin's rounded corners.
  painter.PushClip({0, 0, client_size_.cx, client_size_.cy}, attrs_.round_corner);
  if (root_ && root_->IsVisible()) root_->Paint(painter);
  painter.PopClip();
  Cairo().cairo_restore(cr);
}

bool Window::RenderToPng(const std::filesystem::path& file) {
  if (!root_ || !LoadDrawingLibraries()) return false;
  // Uses only the client size and Cairo, so no host or native window is needed.
  cairo_surface_t* surface = Cairo().cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client_size_.cx, client_size_.cy);
  cairo_t* cr = Cairo().cairo_create(surface);
  Paint(cr);
  Cairo().cairo_destroy(cr);
  const bool ok = Cairo().cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  Cairo().cairo_surface_destroy(surface);
  return ok;
}

void Window::OnPaint(cairo_t* cr) { Paint(cr); }

Button* Window::HitButton(int x, int y) {
  if (!root_) return nullptr;
  UpdateLayout();
  // Walks from the deepest control up its parents, skipping those with mouse input off. The first
  // clickable one decides; if it is disabled the hit is nothing rather than an ancestor.
  for (Control* c = root_->FindAt(x, y); c != nullptr; c = c->parent()) {
    if (!c->IsMouseEnabled()) continue;
    if (c->IsClickable()) {
      auto* button = static_cast<Button*>(c);
      return button->IsEnabled() ? button : nullptr;
    }
  }
  return nullptr;
}

void Window::SetHotButton(Button* button) {
  if (hot_ == button) return;
  if (hot_ != nullptr) hot_->SetHot(false);
  hot_ = button;
  if (hot_ != nullptr) hot_->SetHot(true);
}

void Window::OnMouseMove(int x, int y) {
  if (!open_) return;
  Button* hit = HitButton(x, y);
  // While a button is pressed only it can be hot, and it shows pushed only while the pointer is
  // over it.
  if (pressed_ != nullptr) {
    pressed_->SetPushed(hit == pressed_);
    SetHotButton(hit == pressed_ ? hit : nullptr);
    return;
  }
  SetHotButton(hit);
}

void Window::OnMouseDown(int x, int y) {
  if (!open_) return;
  if (Button* hit = HitButton(x, y)) {
    pressed_ = hit;
    hit->SetPushed(true);
    SetHotButton(hit);
    return;
  }
  const Rect& c = attrs_.caption;
  // The caption spans x from left up to client width less the right inset, and y from top up to
  // bottom: caption 0,0,0,30 on a 400-wide window covers x 0..399, y 0..29.
  const bool in_caption = x >= c.left && x < client_size_.cx - c.right && y >= c.top && y < c.bottom;
  if (in_caption && host_window_) host_window_->BeginMoveDrag(x, y);
}

void Window::OnMouseUp(int x, int y) {
  if (!open_) return;
  Button* button = pressed_;
  pressed_ = nullptr;
  if (button == nullptr) return;
  button->SetPushed(false);
  // A click needs release over the same button it was pressed on.
  if (HitButton(x, y) != button) return;
  // "click" first; an option then toggles itself and sends "selectchanged".
  SendNotify(button, "click");
  // A Notify handler may have destroyed the window, so an option is not toggled afterwards.
  if (!open_) return;
  if (auto* option = dynamic_cast<Option*>(button)) option->Selected(!option->IsSelected());
}

void Window::OnMouseLeave() {
  // While a button is pressed, leaving keeps its state until the mouse is released.
  if (pressed_ == nullptr) SetHotButton(nullptr);
}

// A window-manager close goes through the queue with code 0, so OnClose can refuse it.
void Window::OnCloseRequest() { Close(kKitCloseCode); }

}  // namespace uikit
