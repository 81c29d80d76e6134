// Default applications in a mimeapps.list file (freedesktop.org MIME applications associations).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

enum class DefaultsResult {
  kSet,             // the list now names `desktop_id`
  kListUnreadable,  // the list exists but is no regular file of readable size: left as it was
  kWriteFailed,     // the new list could not be written: the old one stays
};

// Makes `desktop_id` the default of each MIME type ("[Default Applications]") and puts it first
// among the type's added associations ("[Added Associations]"), making a group that is missing;
// every other line of the file is kept. The file is read and replaced as a whole through
// platform/file/user_space.h; a missing file is made.
DefaultsResult SetDefaultApplication(const std::filesystem::path& list, const std::vector<std::string>& mime_types,
                                    const std::string& desktop_id);

// The default application of a MIME type in the file, or "" when it names none.
std::string DefaultApplication(const std::filesystem::path& list, const std::string& mime_type);

// The same two on the list's text: the whole new text, and the default named in a text.
std::string WithDefaultApplication(std::string_view list_text, const std::vector<std::string>& mime_types,
                                   const std::string& desktop_id);
std::string DefaultApplicationIn(std::string_view list_text, const std::string& mime_type);

}  // namespace platform::desktop
