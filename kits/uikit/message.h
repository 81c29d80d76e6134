// Window messages posted from any thread. A message carries an owned payload; it is delivered
// in posting order on the UI thread, and a message posted to a window that has closed (or
// still queued when it closes) is dropped with its payload freed.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace uikit {

// The user range of window messages starts here.
inline constexpr uint32_t kUserMessage = 1024;

class MessageData {
 public:
  virtual ~MessageData() = default;
};

template <typename T>
class Payload : public MessageData {
 public:
  explicit Payload(T value) : value(std::move(value)) {}
  T value;
};

template <typename T>
std::unique_ptr<MessageData> MakePayload(T value) {
  return std::make_unique<Payload<T>>(std::move(value));
}

// The value of a payload of type T, or null for another type or no payload.
template <typename T>
T* PayloadValue(const std::unique_ptr<MessageData>& data) {
  auto* p = dynamic_cast<Payload<T>*>(data.get());
  return p == nullptr ? nullptr : &p->value;
}

namespace detail {
struct Mailbox;
}

class Window;

// A handle to a window that other threads may keep and use; it outlives the window.
class WindowRef {
 public:
  WindowRef() = default;
  // Queues a message for the window's HandleCustomMessage. False (and the payload freed) when
  // the window has closed.
  bool PostMessage(uint32_t msg, uint64_t wparam = 0, std::unique_ptr<MessageData> data = nullptr) const;
  // Asks the window to close with a result code (its OnClose may refuse). False when closed.
  bool Close(uint32_t code) const;
  // Shows or hides the window on the UI thread. False when closed.
  bool Show(bool show) const;
  bool IsOpen() const;

 private:
  friend class Window;
  explicit WindowRef(std::shared_ptr<detail::Mailbox> box) : box_(std::move(box)) {}
  std::shared_ptr<detail::Mailbox> box_;
};

}  // namespace uikit
