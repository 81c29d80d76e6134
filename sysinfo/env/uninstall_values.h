// The values of an uninstall entry under HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<entry>".
#pragma once

#include <string>
#include <string_view>

namespace sysinfo {

// The entry's key in the machine hive.
std::string UninstallEntryKey(std::string_view entry);

// Writes "DisplayIcon", "DisplayName", "DisplayVersion", "Publisher" and "UninstallString" (REG_SZ,
// in that order; the key is created when missing). Every write is attempted; true only when all
// five succeeded.
bool WriteUninstallValues(std::string_view entry, std::string_view uninstall_string, std::string_view display_icon,
                          std::string_view display_name, std::string_view display_version,
                          std::string_view publisher);

}  // namespace sysinfo
