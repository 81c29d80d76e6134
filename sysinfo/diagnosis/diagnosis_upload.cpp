#include "sysinfo/diagnosis/diagnosis_upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/http/curl_requests.h"
#include "base/log/logger.h"
#include "base/machine/cpu_facts.h"
#include "base/machine/memory_info.h"
#include "base/machine/os_facts.h"
#include "base/paths/product_paths.h"
#include "base/system/clipboard_error.h"
#include "base/text/url.h"
#include "platform/clipboard.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/settings.h"
#include "platform/thread/mutex.h"
#include "sysinfo/diagnosis/diagnosis_collector.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_worker.h"

namespace sysinfo {
namespace {

constexpr int64_t kRateLimitUnits = 600000000;  // 60 s in 100-ns units

platform::Mutex g_last_start_mutex;
int64_t g_last_start GUARDED_BY(g_last_start_mutex) = 0;

uint64_t TotalMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::ParseMemTotalBytes(text).value_or(0);
}

std::string ProductNumber() {
  const std::string id = platform::Setting("FEEDBACK_PRODUCT_ID", kFeedbackProductId);
  const bool six_digits = id.size() == 6 && id.find_first_not_of("0123456789") == std::string::npos;
  return six_digits ? id : kFeedbackProductId;
}

std::string OrNull(const std::string& s) { return s.empty() ? "null" : s; }

void OpenLink(const std::string& url) { GetDiagnosisContext().open_link(url); }

}  // namespace

std::string FormatDate() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  return std::string(text, strftime(text, sizeof text, "%Y/%m/%d", &local));
}

std::string MakeDiagnosisRemotePath(int64_t t) {
  return fmt::format("kestrim/diagnosis/{}/{}/{}.7z", FormatDate(), GetDiagnosisContext().device_id(), t);
}

std::string FormatErrorCodeText() {
  const RunCodes c = GetDiagnosisContext().run_codes();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", c.result, c.d0, c.d1, c.d2, c.d3);
}

std::string DiagnosisClipboardText(const std::string& remote_path, const std::string& error_code_text) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                     static_cast<uint32_t>(base::ProductPaths::Instance().ChannelId()), error_code_text);
}

void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& error_code_text) {
  try {
    const int error = platform::SetClipboardText(DiagnosisClipboardText(remote_path, error_code_text));
    if (error != 0) throw base::clipboard::ClipboardException("OpenClipboard fail", error);
  } catch (const base::clipboard::ClipboardException& e) {
    base::WriteLogLine("copy diagnosis to clipboard failed: {}, code {}", e.what(), e.error_code);
  }
}

std::string StartDiagnosisUpload() {
  const DiagnosisContext context = GetDiagnosisContext();
  int64_t t = context.now();
  {
    platform::MutexLock lock(g_last_start_mutex);
    // A clock set back before the last start refuses until it is 60 s past it again.
    if ((t - g_last_start) / kRateLimitUnits < 1) return MakeDiagnosisRemotePath(t);
    t = context.now();
    g_last_start = t;
  }
  const std::string remote_path = MakeDiagnosisRemotePath(t);
  const std::filesystem::path local_archive =
      DiagnosisArchiveFolder() / fmt::format("{}-{}.7z", t, kDiagnosisFolderName);
  try {
    context.start_worker([remote_path, local_archive] { DiagnosisUploadThread(remote_path, local_archive); });
  } catch (const std::exception& e) {
    base::WriteLogLine("diagnosis upload not started: {}", e.what());
  }
  return remote_path;
}

namespace {

// Removes the archive this process wrote at `archive` (a regular file of its own, not a link or
// anything put in its place).
void RemoveOwnArchive(const std::filesystem::path& archive) {
  const platform::HeldFolder parent = platform::HeldFolder::Open(archive.parent_path());
  const std::string name = archive.filename().string();
  struct stat st {};
  if (parent && parent.Stat(name, &st) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    ::unlinkat(parent.fd(), name.c_str(), 0);
  }
}

}  // namespace

void DiagnosisUploadThread(const std::string& remote_path, const std::filesystem::path& local_archive) {
  if (CollectDiagnosis(local_archive, {}) && !DiagnosisStopRequested()) Upload(remote_path, local_archive);
  // Root's archive (in root's staging folder) may hold the system journal: it served the upload
  // alone, and goes once that is over, sent or not, or once its collection was cut.
  if (::geteuid() != platform::GetInteractiveUser().uid) {
    RemoveOwnArchive(local_archive);
    // The staging folder goes with it once empty: a run's diagnosis leaves nothing on the machine.
    ::rmdir(local_archive.parent_path().c_str());
  }
}

bool Upload(const std::string& remote_path, const std::filesystem::path& local_archive) {
  // Read only the file this process wrote, not a link or a file put in its place (a second
  // name, a hard link, could be any file of this user's id). In a root run the archive lies in
  // root's staging folder, which the person cannot change.
  const int fd = platform::OpenNoFollow(local_archive, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                    static_cast<uint64_t>(st.st_size) <= kMaxUploadBytes;
  if (!ours) {
    ::close(fd);
    base::WriteLogLine("diagnosis archive refused: {}", local_archive.string());
    return false;
  }
  const std::string host = base::ProductPaths::Instance().IsApiDebugMode()
                               ? platform::Setting("DIAGNOSIS_TEST_HOST", kTestDiagnosisHost)
                               : platform::Setting("DIAGNOSIS_HOST", kProductionDiagnosisHost);
  const std::string url = "https://" + host + "/upload/callback_log?remote_path=" + remote_path;
  // The run's end cancels the transfer: it must not go on under the exit handlers.
  const base::HttpResponse response =
      base::CurlUploadFile(url, "/proc/self/fd/" + std::to_string(fd), &DiagnosisStopFlag());
  ::close(fd);
  if (response.http_code < 400 && response.error_code == 0) return true;
  base::WriteLogLine("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
  return false;
}

std::string BuildFeedbackUrl(const std::string& device_id, const std::string& source_tag, const std::string& info,
                             const std::string& extra, const std::string& client_version) {
  const DiagnosisContext context = GetDiagnosisContext();
  const std::string nickname = "隐士" + (device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id);
  const std::string avatar = "https://" + platform::Setting("FEEDBACK_STATIC_HOST", kFeedbackStaticHost) +
                             "/static/desktop/img/products/def-product-logo.png";
  const std::vector<std::string> list = context.display_adapters();
  std::string adapters;
  for (const std::string& a : std::set<std::string>(list.begin(), list.end())) {
    adapters += (adapters.empty() ? "" : ";") + a;
  }
  const std::string client_info =
      fmt::format("{}|{}|{}", base::GetCpuBrandString(), adapters, TotalMemoryBytes() >> 30);
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  const std::string version =
      !client_version.empty()
          ? client_version
          : fmt::format("{}|{}|{}", paths.ProductVersion(), paths.ComponentVersion(base::ComponentKind::kKestrim), "Quorvix");
  const std::string os_version = "windows|" + base::GetNtVersionString();
  const std::string custom =
      fmt::format("{}|{}|{}|null|null|0", OrNull(source_tag), OrNull(info), OrNull(extra));
  // The avatar is our own setting and keeps the quotes the site expects around it; every
  // other value is percent-encoded, so "&", "#" or blanks in it cannot break the query.
  return fmt::format(
      "https://{}/product/{}?nickname={}&avatar=\"{}\"&openid={}&clientInfo={}&clientVersion={}&osVersion={}&"
      "customInfo={}",
      platform::Setting("FEEDBACK_HOST", kFeedbackHost), ProductNumber(), base::UrlEncode(nickname), avatar,
      base::UrlEncode(device_id), base::UrlEncode(client_info), base::UrlEncode(version), base::UrlEncode(os_version),
      base::UrlEncode(custom));
}

void OpenUrlAndCopyDiagnosis(const std::string& url, bool with_diagnosis) {
  OpenLink(url);
  if (!with_diagnosis) return;
  const std::string remote_path = StartDiagnosisUpload();
  CopyDiagnosisToClipboard(remote_path, FormatErrorCodeText());
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string info;
  if (with_diagnosis) {
    info = StartDiagnosisUpload();
    CopyDiagnosisToClipboard(info, FormatErrorCodeText());
  } else {
    info = FormatErrorCodeText();
  }
  const DiagnosisContext context = GetDiagnosisContext();
  OpenLink(BuildFeedbackUrl(context.device_id(), "kestrim-install", info, "", context.install_version()));
}

void ResetDiagnosisRateLimit() {
  platform::MutexLock lock(g_last_start_mutex);
  g_last_start = 0;
}

}  // namespace sysinfo
