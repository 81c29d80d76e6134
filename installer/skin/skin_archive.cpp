/*
 * Points the window kit at the program's own folder, resolved through /proc/self/exe, and hands it
 * the embedded skin archive. Returns false when the archive is missing, empty or rejected by the
 * kit.
 */
#include "installer/skin/skin_archive.h"

#include <filesystem>

#include "base/log/logger.h"
#include "kits/uikit/resources.h"
#include "platform/resources.h"

namespace skin {

bool LoadSkinArchive() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the kit's resource path is left as it was, and the archive is
  // still loaded.
  if (!ec) uikit::SetResourcePath(exe.parent_path());
  auto zip = platform::FindResource("ZIPRES", 102);
  if (!zip || zip->empty()) return false;
  if (!uikit::SetResourceZip(*zip)) {
    const std::string why = uikit::ZipReaderFailure();
    // The kit may give no reason, in which case the log line drops the suffix.
    if (why.empty()) base::WriteLogLine("skin archive cannot be read");
    else base::WriteLogLine("skin archive cannot be read: {}", why);
    return false;
  }
  return true;
}

}  // namespace skin
