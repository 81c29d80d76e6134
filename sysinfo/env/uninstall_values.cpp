/*
 * Builds an uninstall entry's key in the machine hive and writes the entry's five display values
 * through a single registry batch.
 */
#include "sysinfo/env/uninstall_values.h"

#include <fmt/format.h>

#include "base/registry/registry_access.h"

namespace sysinfo {

// The entry name is inserted verbatim, so backslashes in it lead to a deeper key.
std::string UninstallEntryKey(std::string_view entry) {
  return fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", entry);
}

bool WriteUninstallValues(std::string_view entry, std::string_view uninstall_string, std::string_view display_icon,
                          std::string_view display_name, std::string_view display_version,
                          std::string_view publisher) {
  const std::string key = UninstallEntryKey(entry);
  // One entry: its values are stored together or not at all.
  base::RegWriteBatch batch(base::Hive::kLocalMachine);
  batch.WriteString(key, "DisplayIcon", display_icon);
  batch.WriteString(key, "DisplayName", display_name);
  batch.WriteString(key, "DisplayVersion", display_version);
  batch.WriteString(key, "Publisher", publisher);
  batch.WriteString(key, "UninstallString", uninstall_string);
  // The WriteString calls report nothing here, so the result is Commit's alone.
  return batch.Commit();
}

}  // namespace sysinfo
