#include "installer/tool/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <exception>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/curl_requests.h"
#include "base/http/http_client.h"
#include "base/log/logger.h"
#include "base/process/command_line.h"
#include "base/process/launch.h"
#include "common/data/service_host.h"
#include "installer/global_config.h"
#include "installer/tool/downloader_policy.h"
#include "platform/file/unique_fd.h"
#include "platform/folders.h"
#include "report/installer_events.h"
#include "sysinfo/env/env_info_builder.h"

namespace self_update {
namespace {

namespace fs = std::filesystem;

// What the calls of one start-up hand each other.
std::string g_download_url;
fs::path g_installer_path;

bool Usable(const base::HttpResponse& response) { return !response.Failed() && !response.body.empty(); }

// Only an absolute https address with a host may bring code to run.
bool IsHttpsAddress(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  const char first = url[kScheme.size()];
  return first != '/' && first != '?' && first != '#';
}

// The download folder, opened without following links; it must be ours and closed to others.
// Nothing (errno set) when it cannot be had.
platform::UniqueFd OpenDownloadFolder() {
  const fs::path folder = DownloadFolder();
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  const platform::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return {};
  const std::string name = folder.filename().string();
  if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return {};
  platform::UniqueFd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    errno = EPERM;
    return {};
  }
  return fd;
}

// An earlier run's file (or empty folder) under the same name goes; errors are ignored.
void RemoveEarlier(int folder_fd, const std::string& name) {
  if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
    ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// The file as the download left it must still be our regular file, and not empty; it becomes
// owner-only.
bool SealDownloadedFile(int folder_fd, const std::string& name) {
  const platform::UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size > 0 &&
         ::fchmod(fd.get(), 0700) == 0;
}

bool Download(int folder_fd, const std::string& name, const std::string& url, const fs::path& path) {
  base::HttpResponse response = base::CurlDownloadToFile(url, path);
  // A redirect is not followed by this client: its body is no installer.
  if (!response.Failed() && (response.http_code < 300 || response.http_code > 399)) return true;
  // The second client leaves the file alone when its body is empty: what the first one cut
  // short must not stay behind to be run.
  if (!platform::UniqueFd(::openat(folder_fd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC))) {
    base::WriteLogLine("self update file {} changed under the download", path.string());
    return false;
  }
  response = base::HttpDownloadToFile(url, path);
  if (!response.Failed()) return true;
  base::WriteLogLine("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
  return false;
}

}  // namespace

fs::path DownloadFolder() {
  return platform::FolderPath(platform::Folder::kProcessTemp) / fmt::format("kestrim-update-{}", ::geteuid());
}

std::string InstallerFileName(std::chrono::system_clock::time_point now) {
  const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
  return fmt::format("kestrim_installer_{}.exe", ticks % 10000);
}

const std::string& KeptDownloadUrl() { return g_download_url; }
const fs::path& KeptInstallerPath() { return g_installer_path; }

bool IsNeedSelfUpdate() {
  const GlobalConfig& config = GetGlobalConfig();
  std::string body;
  try {
    nlohmann::json request = nlohmann::json::object();
    request["env_info"] = BuildEnvInfo();
    request["report_data"] = config.merged_install_source;
    request["version"] = config.install_config.version.value_or("1.0.0.0");
    body = request.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot go out: no update is due.
    base::WriteLogLine("post data json dump fail, message: {}", e.what());
    return false;
  }

  const std::string url = data::ServiceUrl(kDownloaderPolicyPath);
  base::HttpResponse response = base::CurlPostWithBusinessId(url, body);
  if (!Usable(response)) {
    response = base::HttpPost(url, body, "");
    if (!Usable(response)) {
      base::WriteLogLine("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return false;
    }
  }

  try {
    const std::optional<DownloaderPolicy> policy = ReadPolicyReply(response.body);
    if (!policy) return false;
    g_download_url = policy->download_url;
    return policy->need_update == 1;
  } catch (const std::exception& e) {
    base::WriteLogLine("json parse fail, message: {}", e.what());
    return false;
  }
}

bool Update(std::chrono::system_clock::time_point now) {
  const std::string name = InstallerFileName(now);
  g_installer_path = DownloadFolder() / name;
  if (!IsHttpsAddress(g_download_url)) {
    base::WriteLogLine("self update refused, not an https address: {}", g_download_url);
    return false;
  }
  const platform::UniqueFd folder_fd = OpenDownloadFolder();
  if (!folder_fd) {
    base::WriteLogLine("self update folder {} not usable, code {}", DownloadFolder().string(), errno);
    return false;
  }
  RemoveEarlier(folder_fd.get(), name);
  // Created here, exclusively and owner-only, so the download only ever fills our own file.
  if (!platform::UniqueFd(::openat(folder_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   0700))) {
    base::WriteLogLine("self update file {} not created, code {}", g_installer_path.string(), errno);
    return false;
  }
  if (!Download(folder_fd.get(), name, g_download_url, g_installer_path)) return false;
  if (!SealDownloadedFile(folder_fd.get(), name)) {
    base::WriteLogLine("self update file {} empty or changed under the download", g_installer_path.string());
    return false;
  }
  return true;
}

bool RunNewInstaller() {
  const std::map<std::string, std::string> options = {{"disable-self-update", "1"}};
  base::WriteLogLine("run new installer: {} {}", g_installer_path.string(), base::BuildCommandLine(options));
  return base::ShellExecuteAndWait(g_installer_path.string(), base::BuildArgv(options), false, {}, base::kShowNormal,
                                   0) == 0;
}

bool TakeOverIfDue() {
  if (GetGlobalConfig().disable_self_update) return false;
  if (!IsNeedSelfUpdate()) return false;
  kestrim_report::ReportInstallerUpdate(0, true);
  if (Update() && RunNewInstaller()) {
    kestrim_report::ReportInstallerUpdate(1, true);
    base::WriteLogLine("self update, exit...");
    return true;
  }
  kestrim_report::ReportInstallerUpdate(1, false);
  return false;
}

}  // namespace self_update
