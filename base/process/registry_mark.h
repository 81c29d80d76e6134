// One-time actions marked by a REG_QWORD value under "SOFTWARE\Quorvix\Kestrim\Mark" in the
// user hive; a mark is set when its value is not 0, and nothing here clears it.
#pragma once

#include <string>

namespace base {

class RegistryMark {
 public:
  // Marks in use: "devav.sdk.desktop_link.mark", "devav.sdk.mark", "bugfix.switch.autostart.mark".
  explicit RegistryMark(std::string name);

  bool IsSet() const;
  // True when the value 1 was written.
  bool Set() const;

  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }

 private:
  std::string name_;
  std::string key_;
};

}  // namespace base
