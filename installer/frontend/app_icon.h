// The icon of the app a calling product installs: downloaded from the app-detail service's
// address into "install-resources" of the product temporary folder as "<app id>.png", for the
// install window's app logo.
//
// The folder lies in the interactive user's cache: the person's process writes there
// (platform::HeldFolder). The icon is downloaded into root's own memory and replaces
// "<app id>.png" only once it passed the check. An app id that could name anything but one plain
// file there (a separator, "..", control characters, too long) gets no file; so does an address
// that is not http or https. The download is bounded in size and must be a PNG within
// kAppIconLimits by its header; the download decodes nothing (root draws nothing). The process
// that draws it decodes it (PinPicture) and draws the bytes that passed. Any thread; `cancel`
// ends the download early.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <optional>

#include "base/http/http_response.h"
#include "kits/uikit/picture.h"

inline constexpr uikit::PictureLimits kAppIconLimits{.max_bytes = 2 * 1024 * 1024, .max_side = 1024};

// The icon's path, or an empty path when there is none (logged).
std::filesystem::path DownloadAppIcon(const std::string& url, const std::string& app_id,
                                      const std::atomic<bool>* cancel = nullptr);

// A PNG within `limits` downloaded from `url` into root's own memory (an anonymous file, never a
// path): by libcurl, and when that fails and `second_client` is set, by the second client
// (base/http/http_client.h). Nothing when it failed or is no such PNG; `response` says how the
// download ended.
std::optional<std::string> FetchPng(const std::string& url, const uikit::PictureLimits& limits,
                                    const std::atomic<bool>* cancel, bool second_client,
                                    base::HttpResponse* response = nullptr);

// The picture at `path` (a regular file, no link followed), read once and checked whole
// (uikit::IsUsablePicture), kept as what the kit draws under that path; false (and a log line)
// when it cannot be shown.
bool PinPicture(const std::filesystem::path& path, const uikit::PictureLimits& limits);
