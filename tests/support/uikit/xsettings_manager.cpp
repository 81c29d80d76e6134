#include "tests/support/uikit/xsettings_manager.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <cstring>

namespace testing_support {
namespace {

// The XSETTINGS wire format, in this machine's byte order (its first byte says which).
class SettingsData {
 public:
  void Card8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void Card16(std::uint16_t v) { Raw(&v, sizeof v); }
  void Card32(std::uint32_t v) { Raw(&v, sizeof v); }
  // The bytes, then zeros up to a multiple of 4.
  void Padded(const std::string& text) {
    bytes_ += text;
    bytes_.append((4 - text.size() % 4) % 4, '\0');
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void Raw(const void* v, std::size_t size) { bytes_.append(static_cast<const char*>(v), size); }
  std::string bytes_;
};

std::string OneStringSetting(const std::string& name, const std::string& value) {
  const std::uint16_t probe = 1;
  std::uint8_t first_byte = 0;
  std::memcpy(&first_byte, &probe, 1);
  SettingsData data;
  data.Card8(first_byte == 1 ? LSBFirst : MSBFirst);
  data.Card8(0);
  data.Card16(0);
  data.Card32(1);  // serial
  data.Card32(1);  // number of settings
  data.Card8(1);   // a string
  data.Card8(0);
  data.Card16(static_cast<std::uint16_t>(name.size()));
  data.Padded(name);
  data.Card32(0);  // serial of the last change
  data.Card32(static_cast<std::uint32_t>(value.size()));
  data.Padded(value);
  return data.bytes();
}

}  // namespace

XSettingsManager::XSettingsManager(const std::string& display_name, const std::string& name,
                                   const std::string& value) {
  display_ = XOpenDisplay(display_name.c_str());
  if (display_ == nullptr) return;
  const Window root = RootWindow(display_, 0);
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display_, "_XSETTINGS_S0", False);
  const Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);

  // The settings are in place before the manager shows, so a client that finds it reads them.
  const std::string data = OneStringSetting(name, value);
  XChangeProperty(display_, window_, settings, settings, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  XSetSelectionOwner(display_, selection, window_, CurrentTime);
  if (XGetSelectionOwner(display_, selection) != window_) return;

  // Clients that wait for a manager hear of it on the root window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = root;
  event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = static_cast<long>(selection);
  event.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(display_, root, False, StructureNotifyMask, &event);
  XSync(display_, False);
  ok_ = true;
}

XSettingsManager::~XSettingsManager() {
  if (display_ == nullptr) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

}  // namespace testing_support
