#include "sysinfo/env/uninstall_values.h"

#include <fmt/format.h>

#include "base/registry/registry_access.h"

namespace sysinfo {

bool WriteUninstallValues(std::string_view entry, std::string_view uninstall_string, std::string_view display_icon,
                          std::string_view display_name, std::string_view display_version,
                          std::string_view publisher) {
  const std::string key = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", entry);
  const auto write = [&](std::string_view name, std::string_view text) {
    return base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, name, text);
  };
  bool ok = write("DisplayIcon", display_icon);
  ok = write("DisplayName", display_name) && ok;
  ok = write("DisplayVersion", display_version) && ok;
  ok = write("Publisher", publisher) && ok;
  ok = write("UninstallString", uninstall_string) && ok;
  return ok;
}

}  // namespace sysinfo
