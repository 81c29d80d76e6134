#include "installer/services/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <exception>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/curl_requests.h"
#include "base/http/http_client.h"
#include "base/log/logger.h"
#include "base/process/command_line.h"
#include "common/data/service_host.h"
#include "installer/global_config.h"
#include "installer/services/downloader_policy.h"
#include "platform/file/root_tree.h"
#include "platform/file/unique_fd.h"
#include "platform/folders.h"
#include "platform/process/launch.h"
#include "platform/settings.h"
#include "platform/text/url_scheme.h"
#include "report/installer_events.h"
#include "sysinfo/env/env_info_builder.h"

namespace self_update {
namespace {

namespace fs = std::filesystem;

// What the calls of one start-up hand each other.
std::string g_download_url;
fs::path g_installer_path;

// Neither client follows a redirect for self-update, and a 3xx counts as a failure: only the
// service's own host may decide whether and what to run.
constexpr base::Redirects kNoRedirects = base::Redirects::kRefuse;

bool Cut(const std::atomic<bool>* cut) { return cut != nullptr && cut->load(); }

bool Usable(const base::HttpResponse& response) {
  return !response.Failed() && !response.IsRedirect() && !response.body.empty();
}

// Only an absolute https address with a host may bring code to run.
bool IsHttpsAddress(const std::string& url) { return platform::HasScheme(url, "https://") && platform::IsWebAddress(url); }

// The download of this run: root's update folder held, the download's own folder below it and
// the checked installer.
struct DownloadState {
  platform::RootFolder parent;
  platform::RootFolder folder;
  platform::UniqueFd installer_fd;
};
DownloadState g_download;

// Root starts what lands here, so the download goes below the update folder, a tree only root
// can change (never the shared temporary folder, where anyone may plant a name), into a fresh
// folder of its own: a name no one can guess, made relative to the held update folder, 0700 and
// ours. False (errno set) when it cannot be had; a refused update folder is logged.
bool MakeDownloadFolder(DownloadState& download) {
  download.parent = platform::HoldRuntimeFolder(platform::Folder::kUpdateDownloads, {}, true, 0700);
  if (!download.parent) {
    const int error = errno;
    base::WriteLogLine("self update folder refused: {}", download.parent.why());
    errno = error;
    return false;
  }
  download.folder = download.parent.MakeFresh("kestrim-update-", 0700);
  return download.folder.valid();
}

// What the download left under `name` must still be our regular file, not empty and within the
// bound; it becomes owner-only. Its descriptor is what will be started, so what was checked is
// what runs.
platform::UniqueFd OpenDownloadedFile(int folder_fd, const std::string& name, std::uint64_t max_bytes) {
  platform::UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes || ::fchmod(fd.get(), 0700) != 0) {
    return {};
  }
  return fd;
}

// A reply of either client counts only as a success that is no redirect: a redirect's body is
// no installer.
bool Downloaded(const base::HttpResponse& response) { return !response.Failed() && !response.IsRedirect(); }

bool Download(int folder_fd, const std::string& name, const std::string& url, const fs::path& path,
              std::uint64_t max_bytes, const std::atomic<bool>* cut) {
  {
    // Created here, exclusively and owner-only, so the download only ever fills our own file.
    const platform::UniqueFd file(
        ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file) {
      base::WriteLogLine("self update file {} not created, code {}", path.string(), errno);
      return false;
    }
    const base::HttpResponse response = base::CurlDownloadToDescriptor(url, file.get(), max_bytes, cut);
    if (Cut(cut)) return false;
    if (Downloaded(response)) return true;
    // The second client leaves the file alone when its body is empty: what the first one cut
    // short must not stay behind to be run.
    if (::ftruncate(file.get(), 0) != 0) return false;
  }
  const base::HttpResponse response = base::HttpDownloadToFile(url, path, max_bytes, {}, cut, kNoRedirects);
  if (Cut(cut)) return false;
  if (Downloaded(response)) return true;
  base::WriteLogLine("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
  return false;
}

// The file and its folder go. The installer, once started, runs from its descriptor (the kernel
// holds the program; a script's interpreter reads it through the inherited descriptor), so it
// needs neither its name nor the folder any more.
void RemoveDownload() {
  if (g_download.folder) {
    ::unlinkat(g_download.folder.fd(), g_installer_path.filename().c_str(), 0);
    if (g_download.parent) ::unlinkat(g_download.parent.fd(), g_download.folder.path().filename().c_str(), AT_REMOVEDIR);
  }
  g_download = DownloadState{};
}

}  // namespace

fs::path DownloadFolder() { return g_download.folder.path(); }

std::uint64_t MaxDownloadBytes() {
  const std::string text = platform::Setting("SELF_UPDATE_MAX_BYTES", "");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return kDefaultMaxDownloadBytes;
  return value;
}

std::string InstallerFileName(std::chrono::system_clock::time_point now) {
  const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
  return fmt::format("kestrim_installer_{}.exe", ticks % 10000);
}

const std::string& KeptDownloadUrl() { return g_download_url; }
const fs::path& KeptInstallerPath() { return g_installer_path; }

bool IsNeedSelfUpdate(const std::atomic<bool>* cut) {
  const GlobalConfig& config = GetGlobalConfig();
  const std::optional<EnvInfo> env_info = BuildEnvInfo([cut] { return Cut(cut); });
  if (!env_info) {
    base::WriteLogLine("self update check cut: the run was asked to stop");
    return false;
  }
  std::string body;
  try {
    nlohmann::json request = nlohmann::json::object();
    request["env_info"] = *env_info;
    request["report_data"] = config.merged_install_source;
    request["version"] = config.install_config.version.value_or("1.0.0.0");
    body = request.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot go out: no update is due.
    base::WriteLogLine("post data json dump fail, message: {}", e.what());
    return false;
  }

  const std::string url = data::ServiceUrl(kDownloaderPolicyPath);
  base::HttpResponse response = base::CurlPostWithBusinessId(url, body, cut, kNoRedirects);
  if (!Cut(cut) && !Usable(response)) response = base::HttpPost(url, body, "", cut, kNoRedirects);
  if (Cut(cut)) {
    base::WriteLogLine("self update check cut: the run was asked to stop");
    return false;
  }
  if (!Usable(response)) {
    base::WriteLogLine("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return false;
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

bool Update(std::chrono::system_clock::time_point now, const std::atomic<bool>* cut) {
  RemoveDownload();
  const std::string name = InstallerFileName(now);
  g_installer_path = name;
  if (!IsHttpsAddress(g_download_url)) {
    base::WriteLogLine("self update refused, not an https address: {}", g_download_url);
    return false;
  }
  if (!MakeDownloadFolder(g_download)) {
    base::WriteLogLine("self update folder not usable, code {}", errno);
    RemoveDownload();
    return false;
  }
  g_installer_path = g_download.folder.path() / name;
  const std::uint64_t max_bytes = MaxDownloadBytes();
  if (!Download(g_download.folder.fd(), name, g_download_url, g_installer_path, max_bytes, cut)) {
    if (Cut(cut)) base::WriteLogLine("self update download cut: the run was asked to stop");
    RemoveDownload();
    return false;
  }
  g_download.installer_fd = OpenDownloadedFile(g_download.folder.fd(), name, max_bytes);
  if (!g_download.installer_fd) {
    base::WriteLogLine("self update file {} empty, too large or changed under the download", g_installer_path.string());
    RemoveDownload();
    return false;
  }
  return true;
}

bool RunNewInstaller() {
  const std::map<std::string, std::string> options = {{"disable-self-update", "1"}};
  base::WriteLogLine("run new installer: {} {}", g_installer_path.string(), base::BuildCommandLine(options));
  bool started = false;
  if (g_download.installer_fd) {
    platform::process::LaunchOptions launch;
    launch.program = g_installer_path.string();
    launch.program_fd = g_download.installer_fd.get();
    launch.args = base::BuildArgv(options);
    // Not on the terminal this installer may have been started from: the new one takes over
    // without it.
    launch.standard_streams = platform::process::LaunchOptions::StandardStreams{};
    const platform::process::LaunchResult result = platform::process::Launch(launch);
    started = result.error == 0;
    if (!started) base::WriteLogLine("run new installer failed, code {}", result.error);
  }
  RemoveDownload();
  return started;
}

bool TakeOverIfDue(const std::atomic<bool>* cut) {
  if (GetGlobalConfig().disable_self_update) return false;
  if (!IsNeedSelfUpdate(cut)) return false;
  kestrim_report::ReportInstallerUpdate(0, true);
  // A run asked to stop starts no new installer.
  if (Update(std::chrono::system_clock::now(), cut) && !Cut(cut) && RunNewInstaller()) {
    kestrim_report::ReportInstallerUpdate(1, true);
    base::WriteLogLine("self update, exit...");
    return true;
  }
  kestrim_report::ReportInstallerUpdate(1, false);
  return false;
}

}  // namespace self_update
