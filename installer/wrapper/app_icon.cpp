/*
 * Downloads an application's icon to "<app_id>.png" in the product's install-resources temp folder
 * and returns that path, or an empty path on any failure. The folder is opened through
 * OpenUserSpaceFile relative to the user's home. Any old file is removed and a new one is created
 * exclusively without following links. The download streams into that descriptor under a byte cap.
 * The bytes are then read back and kept only if the window kit accepts them as a picture, and the
 * accepted bytes are pinned as a file resource.
 */
#include "installer/wrapper/app_icon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/http/curl_requests.h"
#include "base/log/logger.h"
#include "base/paths/name_part.h"
#include "base/paths/product_paths.h"
#include "base/text/url.h"
#include "kits/uikit/resources.h"
#include "platform/file/create_folders.h"
#include "platform/folders.h"
#include "platform/fs/tree_removal.h"
#include "platform/identity.h"

namespace fs = std::filesystem;

fs::path DownloadAppIcon(const std::string& url, const std::string& app_id, const std::atomic<bool>* cancel) {
  // The id becomes a file name, so it is checked before any path is built from it.
  if (!base::IsSafeNamePart(app_id)) {
    base::WriteLogLine("app icon: app id not usable as a file name");
    return {};
  }
  if (!base::IsWebLink(url)) {
    base::WriteLogLine("app icon: not a web address: {}", url);
    return {};
  }
  const fs::path folder = base::GetProductTempPath(base::TempFolder::kInstallResources);
  const platform::UniqueFd dir = platform::OpenUserSpaceFile(
      folder, platform::FolderPath(platform::Folder::kUserHome), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    base::WriteLogLine("app icon: open {} failed, code {}", folder.string(), errno);
    return {};
  }
  const std::string name = app_id + ".png";
  // A removal failure stops here, because the O_EXCL create below would fail on a leftover entry
  // anyway.
  if (const int error = platform::RemoveEntryAt(dir.get(), name.c_str()); error != 0) {
    base::WriteLogLine("app icon: remove old {} failed, code {}", name, error);
    return {};
  }
  platform::UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) {
    base::WriteLogLine("app icon: create {} failed, code {}", name, errno);
    return {};
  }
  if (::geteuid() == 0) {
    const platform::InteractiveUser user = platform::GetInteractiveUser();
    // Running as root, the file goes to the interactive user unless that user is root; a failed
    // hand-over is only logged and the download goes on.
    if (user.uid != 0 && ::fchown(file.get(), user.uid, user.gid) != 0) {
      base::WriteLogLine("app icon: hand {} to the user failed, code {}", name, errno);
    }
  }
  const base::HttpResponse response =
      base::CurlDownloadToDescriptor(url, file.get(), kAppIconLimits.max_bytes, cancel);
  std::optional<std::string> bytes;
  // The download leaves the offset at the end, so it is rewound before reading; a failed download
  // or seek leaves bytes empty.
  if (!response.Failed() && ::lseek(file.get(), 0, SEEK_SET) == 0) {
    bytes = platform::ReadAll(file.get(), kAppIconLimits.max_bytes);
  }
  const auto* data = bytes ? reinterpret_cast<const unsigned char*>(bytes->data()) : nullptr;
  if (!bytes || !uikit::IsUsablePicture({data, bytes->size()}, kAppIconLimits)) {
    base::WriteLogLine("app icon: download failed or not a usable picture, http code {}, error code {}",
                       response.http_code, response.error_code);
    ::unlinkat(dir.get(), name.c_str(), 0);
    return {};
  }
  const fs::path path = folder / name;
  // The bytes that passed the picture check are pinned, so the kit uses what was checked rather
  // than rereading the file.
  uikit::PinFileResource(path.string(), uikit::Bytes(data, data + bytes->size()));
  return path;
}
