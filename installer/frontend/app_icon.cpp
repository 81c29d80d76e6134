#include "installer/frontend/app_icon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/http/curl_requests.h"
#include "base/log/logger.h"
#include "base/paths/name_part.h"
#include "base/paths/product_paths.h"
#include "platform/text/url_scheme.h"
#include "kits/uikit/picture.h"
#include "kits/uikit/resources.h"
#include "platform/file/replace_file.h"
#include "platform/file/user_space.h"

namespace fs = std::filesystem;

fs::path DownloadAppIcon(const std::string& url, const std::string& app_id, const std::atomic<bool>* cancel) {
  if (!base::IsSafeNamePart(app_id)) {
    base::WriteLogLine("app icon: app id not usable as a file name");
    return {};
  }
  if (!platform::IsWebAddress(url)) {
    base::WriteLogLine("app icon: not a web address: {}", url);
    return {};
  }
  const fs::path folder = base::GetProductTempPath(base::TempFolder::kInstallResources);
  const platform::HeldFolder dir = platform::HeldFolder::Open(folder, true);
  if (!dir) {
    base::WriteLogLine("app icon: open {} failed, code {}", folder.string(), errno);
    return {};
  }
  // A fresh file beside the old one, renamed over it only once it passed the check.
  const std::string name = app_id + ".png";
  platform::PendingFile pending;
  if (const int error = pending.OpenAt(dir.fd(), name, {.mode = 0644, .hand_to_user = dir.user_space()}); error != 0) {
    base::WriteLogLine("app icon: create {} failed, code {}", name, error);
    return {};
  }
  const base::HttpResponse response =
      base::CurlDownloadToDescriptor(url, pending.fd(), kAppIconLimits.max_bytes, cancel);
  std::optional<uikit::Bytes> picture;
  if (!response.Failed()) picture = uikit::ReadPngWithinLimits(pending.fd(), kAppIconLimits);
  if (!picture) {
    base::WriteLogLine("app icon: download failed or not a usable picture, http code {}, error code {}",
                       response.http_code, response.error_code);
    return {};
  }
  if (const int error = pending.Commit(); error != 0) {
    base::WriteLogLine("app icon: write {} failed, code {}", name, error);
    return {};
  }
  return folder / name;
}

bool PinPicture(const fs::path& path, const uikit::PictureLimits& limits) {
  if (path.empty()) return false;
  const platform::UniqueFd file = platform::OpenUserSpaceFile(path, O_RDONLY);
  std::optional<uikit::Bytes> picture;
  if (file) picture = uikit::ReadUsablePicture(file.get(), limits);
  if (!picture) {
    base::WriteLogLine("picture {} cannot be shown", path.string());
    return false;
  }
  uikit::PinFileResource(path.string(), std::move(*picture));
  return true;
}
