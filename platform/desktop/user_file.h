// Replacing small files in folders that another user may write (the desktop, the user's menu and
// configuration folders): the new content goes to a fresh name in the same folder (O_EXCL) and is
// renamed over the target, so a link planted under the target's name is replaced, never followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

// Writes `bytes` as the file `path` with the given mode, creating missing folders. Inside the
// interactive user's home, created folders and the file belong to that user. False on failure
// (the target is then unchanged).
bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// The content of a regular file (a link is not followed) of at most max_bytes, or nothing.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t max_bytes = 256 * 1024);

}  // namespace platform::desktop
