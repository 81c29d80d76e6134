// Default applications in a mimeapps.list file (freedesktop.org MIME applications associations).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::desktop {

// Makes `desktop_id` the default of each MIME type ("[Default Applications]") and puts it first
// among the type's added associations ("[Added Associations]"); every other line of the file is
// kept. The file is replaced as a whole (see ReplaceFile). False when it cannot be written.
bool SetDefaultApplication(const std::filesystem::path& list, const std::vector<std::string>& mime_types,
                           const std::string& desktop_id);

// The default application of a MIME type in the file, or "" when it names none.
std::string DefaultApplication(const std::filesystem::path& list, const std::string& mime_type);

}  // namespace platform::desktop
