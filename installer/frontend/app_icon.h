// The icon of the app a calling product installs: downloaded from the app-detail service's
// address into "install-resources" of the product temporary folder as "<app id>.png", for the
// install window's app logo.
//
// The folder lies in the interactive user's cache and root writes there, so the folder is held
// after a walk from the home folder that follows no link (platform::HeldFolder), and the icon is written as a fresh file in it (O_EXCL |
// O_NOFOLLOW, handed to the user) that replaces "<app id>.png" only once it passed the check. An app id that could name anything
// but one plain file there (a separator, "..", control characters, too long) gets no file; so
// does an address that is not http or https. The download is bounded in size and must be a PNG
// the window kit can show (kAppIconLimits); anything else is dropped and counts as a failed
// download. The bytes that passed the check are the ones the kit draws (pinned under the
// file's path). Any thread; `cancel` ends the download early.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "kits/uikit/picture.h"

inline constexpr uikit::PictureLimits kAppIconLimits{.max_bytes = 2 * 1024 * 1024, .max_side = 1024};

// The icon's path, or an empty path when there is none (logged).
std::filesystem::path DownloadAppIcon(const std::string& url, const std::string& app_id,
                                      const std::atomic<bool>* cancel = nullptr);
