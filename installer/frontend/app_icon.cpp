/*
 * Fetches a PNG over HTTP into an anonymous memory file and checks it against size and side
 * limits, falling back to a second HTTP client when asked. DownloadAppIcon checks the app id and
 * address first, opens the held install-resources folder, calls FetchPng, and writes "<app
 * id>.png" through the folder's descriptor only with bytes that passed. PinPicture is the drawing
 * side: it reads a file back once, checks the whole picture and hands exactly those bytes to the
 * kit.
 */
#include "installer/frontend/app_icon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/http/curl_requests.h"
#include "base/http/http_client.h"
#include "base/log/logger.h"
#include "base/paths/name_part.h"
#include "base/paths/product_paths.h"
#include "platform/text/url_scheme.h"
#include "kits/uikit/picture.h"
#include "kits/uikit/resources.h"
#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"

namespace fs = std::filesystem;

fs::path DownloadAppIcon(const std::string& url, const std::string& app_id, const std::atomic<bool>* cancel) {
  // The id becomes the file name, so it is checked before any folder or network work.
  if (!base::IsSafeNamePart(app_id)) {
    base::WriteLogLine("app icon: app id not usable as a file name");
    return {};
  }
  if (!platform::IsWebAddress(url)) {
    base::WriteLogLine("app icon: not a web address: {}", url);
    return {};
  }
  const fs::path folder = base::GetProductTempPath(base::TempFolder::kInstallResources);
  // The folder is opened before the download, so a folder that cannot be reached costs no traffic;
  // the write below goes through this held descriptor.
  const platform::HeldFolder dir = platform::HeldFolder::Open(folder, true);
  if (!dir) {
    base::WriteLogLine("app icon: open {} failed, code {}", folder.string(), errno);
    return {};
  }
  // Into root's own memory first; written over "<app id>.png" only once it passed the check.
  const std::string name = app_id + ".png";
  base::HttpResponse response;
  const std::optional<std::string> picture = FetchPng(url, kAppIconLimits, cancel, false, &response);
  if (!picture) {
    base::WriteLogLine("app icon: download failed or not a usable picture, http code {}, error code {}",
                       response.http_code, response.error_code);
    return {};
  }
  // Replace returns 0 on success, else an error code that is logged.
  if (const int error = dir.Replace(name, *picture, 0644); error != 0) {
    base::WriteLogLine("app icon: write {} failed, code {}", name, error);
    return {};
  }
  return folder / name;
}

std::optional<std::string> FetchPng(const std::string& url, const uikit::PictureLimits& limits,
                                    const std::atomic<bool>* cancel, bool second_client, base::HttpResponse* response) {
  base::HttpResponse unused;
  // With no response passed in, the fields land in a local, so the code below can always write
  // through the pointer.
  if (response == nullptr) response = &unused;
  // When memfd_create fails, libcurl is skipped and only the second client can fetch.
  const platform::UniqueFd memory(::memfd_create("picture", MFD_CLOEXEC));
  if (memory) {
    *response = base::CurlDownloadToDescriptor(url, memory.get(), limits.max_bytes, cancel);
    if (!response->Failed()) {
      const std::optional<uikit::Bytes> bytes = uikit::ReadPngWithinLimits(memory.get(), limits);
      // A transfer that succeeded but is no usable PNG ends here; only a failed transfer or a
      // failed memfd falls through to the second client.
      if (!bytes) return std::nullopt;
      return std::string(bytes->begin(), bytes->end());
    }
  }
  if (!second_client) return std::nullopt;
  base::HttpClient client(url, {}, cancel);
  client.SetBodyLimit(limits.max_bytes);
  const bool sent = client.Send(true, "GET");
  response->http_code = std::stoi(client.GetStatusCode());
  // Status and error code are filled in before the checks, so a refused body still reports how the
  // transfer ended.
  response->error_code = static_cast<std::int32_t>(client.error_code());
  if (!sent || response->Failed() || client.body().empty()) return std::nullopt;
  const std::string& body = client.body();
  if (!uikit::IsPngWithinLimits(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()), limits)) {
    return std::nullopt;
  }
  return body;
}

bool PinPicture(const fs::path& path, const uikit::PictureLimits& limits) {
  if (path.empty()) return false;
  // The read is bounded by max_bytes; a file that cannot be read leaves picture empty and takes
  // the same log path as a bad picture.
  const std::optional<std::string> text = platform::ReadSmallFile(path, limits.max_bytes);
  std::optional<uikit::Bytes> picture;
  if (text) picture.emplace(text->begin(), text->end());
  if (picture && !uikit::IsUsablePicture(*picture, limits)) picture.reset();
  if (!picture) {
    base::WriteLogLine("picture {} cannot be shown", path.string());
    return false;
  }
  // The checked bytes are moved in, so the kit draws exactly what passed the check.
  uikit::PinFileResource(path.string(), std::move(*picture));
  return true;
}
