// Test helper: the settings daemon's part that GTK listens to, an XSETTINGS manager of screen 0
// of an X display, publishing one string setting (as "Gtk/Modules" names modules GTK loads).
// Kept apart from GoogleTest because Xlib's macros clash with it.
#pragma once

#include <string>

struct _XDisplay;

namespace testing_support {

class XSettingsManager {
 public:
  // Opens `display_name` (DISPLAY's form), takes the screen's manager selection and publishes
  // `name` = `value`; the setting stays published while this object lives.
  XSettingsManager(const std::string& display_name, const std::string& name, const std::string& value);
  ~XSettingsManager();
  XSettingsManager(const XSettingsManager&) = delete;
  XSettingsManager& operator=(const XSettingsManager&) = delete;

  // False when the display could not be opened or another manager kept the screen.
  bool ok() const { return ok_; }

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  bool ok_ = false;
};

}  // namespace testing_support
