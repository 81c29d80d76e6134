#include "installer/flow/install.h"

#include <fmt/format.h>
#include <strings.h>

#include <system_error>
#include <thread>

#include "base/http/http_client.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/query.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/held_mutexes.h"
#include "base/text/md5.h"
#include "installer/db/oem_table.h"
#include "installer/flow/oem_records.h"
#include "installer/services/client_update_fetcher.h"
#include "installer/global_config.h"
#include "platform/identity.h"
#include "platform/thread/mutex.h"
#include "report/flow_events.h"
#include "report/installer_events.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxAttempts = 15;
constexpr int64_t kPublishIntervalTicks = 5'000'000;  // 0.5 s in 100-ns units

// Last publication of the download progress, shared by every flow of the process.
std::atomic<int64_t> g_last_progress_publication{0};


enum class FileState { kMissing, kPresent, kUnknown };

FileState StatusOf(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return FileState::kMissing;
  if (ec || st.type() == fs::file_type::none) return FileState::kUnknown;
  return FileState::kPresent;
}

bool SameMd5(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

uint64_t Channel() { return GetGlobalConfig().install_config.channel(); }

// A Start that never reaches the kit keeps its failure apart from a stop.
teemo::Result NotCanceled(teemo::Result result) {
  return result == teemo::CANCELED ? teemo::NETWORK_READ_TIMEOUT : result;
}

}  // namespace

std::string MakeInstallingMutexName() { return fmt::format("{}_{}", "KestrimInstaller.exe", "is_installing"); }

InstallServices DefaultInstallServices() { return DefaultInstallServices(platform::IsElevated()); }

InstallServices DefaultInstallServices(bool elevated) {
  InstallServices services;
  services.request_client_update_info = [](const ClientUpdateHooks& cut) { return RequestClientUpdateInfo(cut); };
  // The flow's own OEM table, opened with it and used on the install task only. Root's list
  // comes from the service or from root's own copy: the user's file names what root would run.
  auto oem_table = std::make_shared<oem::OemTable>(oem::OemCacheFile(elevated));
  services.oem_get = [oem_table](uint64_t channel) { return oem_table->GetClientUpdateInfo(channel); };
  services.oem_set = [oem_table](uint64_t channel, const data::ClientUpdateInfo& info) {
    oem_table->SetClientUpdateInfo(channel, info);
  };
  services.oem_remove = [oem_table](uint64_t channel) { oem_table->Remove(oem::ClientUpdateInfoKey(channel)); };
  services.update_oem_counter = installer::MarkOemChannel;
  services.fallback_download = [](const std::string& url, const fs::path& file,
                                  const std::function<void(double)>& progress, const std::atomic<bool>* cancel) {
    return base::HttpDownloadToFile(url, file, base::kNoDownloadBound, progress, cancel);
  };
  return services;
}

fs::path Install::ArchivePath(const data::Component& component) {
  return GetGlobalConfig().component_dir.Get() / (component.name + ".7z");
}

Install::Install(const std::shared_ptr<IInstallNotify>& notify, InstallServices services)
    : InstallImpl(notify), services_(std::move(services)) {}

Install::~Install() {
  {
    platform::MutexLock lock(control_mutex_);
    control_ = kControlStopped;
  }
  control_cv_.notify_all();
  // Outside the lock: the downloader joins its thread, whose callbacks take that lock.
  downloader_.reset();
}

InstErrorCode Install::Main() {
  const std::string mutex_name = MakeInstallingMutexName();
  base::CheckOrCreateNamedMutex(mutex_name, true);
  struct Release {
    const std::string& name;
    ~Release() { base::ReleaseNamedMutex(name, true); }
  } release{mutex_name};

  // The folders this run makes are held from here on, and its refusals kept; none of an
  // earlier run's counts.
  GetGlobalConfig().held_folders.Set({});
  base::ForgetRefusedFolders();
  NotifyStart();
  switch (static_cast<uint32_t>(GetGlobalConfig().install_action)) {
    case 0:
      if (InstErrorCode code = DownloadStage(); code != kInstSuccess) return code;
      if (InstErrorCode code = InstallStage(); code != kInstSuccess) return code;
      break;
    case 1:
      if (InstErrorCode code = DownloadStage(); code != kInstSuccess) return code;
      break;
    case 2:
      if (InstErrorCode code = InstallStage(); code != kInstSuccess) return code;
      break;
    default:
      break;
  }
  if (!Settle()) return EndAbandoned();
  NotifyComplete();
  return kInstSuccess;
}

void Install::Stop() {
  platform::MutexLock lock(control_mutex_);
  control_ = kControlStopped;
  ending_->Stop();  // cuts the component list request and the fallback download
  control_cv_.notify_all();
  if (downloader_ && !downloader_->IsIdle()) downloader_->Stop();
}

void Install::Pause() {
  platform::MutexLock lock(control_mutex_);
  if (control_ == kControlStopped) return;  // a stop is final
  control_ = kControlPaused;
  // Also when the watchdog has the transfer paused for a moment: its resume then leaves it.
  if (downloader_ && !downloader_->IsIdle()) {
    downloader_->Pause();
    user_paused_ = true;
  }
}

void Install::Resume() {
  platform::MutexLock lock(control_mutex_);
  if (control_ == kControlStopped) return;
  control_ = kControlRunning;
  control_cv_.notify_all();
  if (downloader_ && downloader_->IsPaused()) downloader_->Resume();
}

void Install::NotifyRequestStart() {
  base::WriteLogLine("NotifyRequestStart");
  status_ = kStatusDownloadInit;
  Publish("INIT");
  download_start_ = SteadyNowNs();
  kestrim_report::ReportFlowEvent("installer_request_start");
}

void Install::NotifyDownloadComplete() {
  base::WriteLogLine("NotifyDownloadComplete");
  status_ = kStatusDownloaded;
  Publish("complete");
  kestrim_report::ReportDownloadComplete(ElapsedMs(download_start_));
}

InstErrorCode Install::DownloadStage() {
  NotifyRequestStart();
  // Without the person's home no per-user step can succeed: the run ends before it downloads.
  if (GetGlobalConfig().persons_home_unusable) {
    GetGlobalConfig().RecordResult(kInstRegistryFailed);
    return BadExit("the person's home is unavailable: nothing is installed");
  }
  if (!RequestCompInfo()) {
    // A request the stop cut: the stop's word, not the request's failure.
    if (StopsBefore("the download", kInstDownloadStopped)) return BadExit("download fail");
    return BadExit("request compinfo fail");
  }
  // A stop that came during the request: nothing is made, checked or downloaded.
  if (StopsBefore("the download", kInstDownloadStopped)) return BadExit("download fail");
  kestrim_report::ReportFlowEvent("installer_download_start");
  base::WriteLogLine("request compinfo success");
  GlobalConfig& config = GetGlobalConfig();
  // Archives are extracted and their programs run by root: the folder they land in is root's.
  if (!MakeDownloadFolder(kInstDownloadFailed, true)) return BadExit("download fail");
  if (config.install_action == 0 && !config.sdk_product.empty()) SendStopDownloadQuery();
  if (CheckComponentCache() || Download()) {
    base::WriteLogLine("download success");
    NotifyDownloadComplete();
    return kInstSuccess;
  }
  return BadExit("download fail");
}

void Install::SendStopDownloadQuery() {
  nlohmann::json data = nlohmann::json::object();
  if (auto channel = GetGlobalConfig().install_config.channel_id) data["channel_id"] = *channel;
  // The answer is not used; a failure or time-out does not stop the stage.
  auto answer = ipc::IpcQuerier::Query(ipc::kInstallerDownloader, ipc::kQueryStopDownload, data, 5000, true);
  answer.wait();
}

std::optional<data::ClientUpdateInfo> Install::GetClientUpdateInfo() {
  GlobalConfig& config = GetGlobalConfig();
  const bool sdk = !config.sdk_product.empty();
  std::optional<data::ClientUpdateInfo> info;
  if (sdk && services_.oem_get) info = services_.oem_get(Channel());
  if (!info) {
    if (services_.request_client_update_info) {
      ClientUpdateHooks cut;
      cut.cancel = ending_->stop_flag();
      // The pause between attempts is the flow's own: a stop ends it.
      cut.sleep_until = [this](std::chrono::steady_clock::time_point until) {
        Sleep(std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      };
      StepUnderWay step(*this, "the component list request", "nothing on the machine");
      info = services_.request_client_update_info(cut);
    } else {
      config.RecordResult(kInstClientUpdateFailed);  // no service to ask: the request failed
    }
  }
  if (sdk && info && services_.oem_set && !LeftBefore("caching the component list")) {
    services_.oem_set(Channel(), *info);
  }
  return info;
}

bool Install::RequestCompInfo() {
  if (!components_.empty()) return true;
  GlobalConfig& config = GetGlobalConfig();
  std::optional<data::ClientUpdateInfo> info;
  if (status_ == kStatusDownloadInit) {
    info = GetClientUpdateInfo();
  } else if (status_ == kStatusInstallBegin && !config.sdk_product.empty() && services_.oem_get) {
    info = services_.oem_get(Channel());
    if (info) from_oem_cache_ = true;
  }
  if (!info) return false;
  config.install_config.kestrim_main_version = info->version;
  config.experiment_id.Set(info->exp_id && !info->exp_id->empty() ? *info->exp_id : "Empty");
  const int32_t client_type = config.install_config.client_type.value_or(-1);
  components_.clear();
  for (const auto& c : info->components) {
    bool keep = config.full_install;
    if (!keep) {
      switch (c.type) {
        case ComponentType::kClient: keep = true; break;
        case ComponentType::kEngine:
        case ComponentType::kAndroidSubsystem: keep = config.engine_type == 1; break;
        case ComponentType::kApplet: keep = config.engine_type == 2 || client_type == 4; break;
        default: keep = false;
      }
    }
    if (keep) components_.push_back(c);
  }
  total_size_ = 0;
  for (const auto& c : components_) total_size_ += c.size;
  return true;
}

Install::ArchiveCheck Install::CheckArchive(const data::Component& component, std::string* md5) {
  platform::UniqueFd fd = OpenArchive(component);
  if (!fd) {
    *md5 = "null";  // as FileMd5Hex names a file it cannot read
    return ArchiveCheck::kMissing;
  }
  *md5 = base::FileMd5Hex(fd.get());
  if (!SameMd5(*md5, component.md5)) return ArchiveCheck::kMismatch;
  checked_archives_[component.name] = std::move(fd);
  return ArchiveCheck::kHeld;
}

bool Install::CheckComponentCache() {
  bool all = true;
  for (const auto& component : components_) {
    const fs::path archive = ArchivePath(component);
    std::string md5;
    switch (CheckArchive(component, &md5)) {
      case ArchiveCheck::kMissing:
        all = false;
        continue;
      case ArchiveCheck::kMismatch: {
        std::error_code ec;
        fs::remove(archive, ec);
        all = false;
        continue;
      }
      case ArchiveCheck::kHeld:
        break;
    }
    base::WriteLogLine("{} already download md5 {}", archive.filename().string(), md5);
  }
  return all;
}

bool Install::Download() {
  {
    platform::MutexLock lock(control_mutex_);
    if (!downloader_) downloader_ = std::make_unique<teemo::Teemo>(services_.downloader_options);
    if (downloader_->IsIdle()) {
      const unsigned threads = std::thread::hardware_concurrency();
      downloader_->SetThreadNum(threads == 0 ? 1 : static_cast<int32_t>(threads));
    }
  }
  GlobalConfig& config = GetGlobalConfig();
  for (const auto& component : components_) {
    component_download_start_ = SteadyNowNs();
    kestrim_report::ReportInstallerStage(1, true, static_cast<int32_t>(component.type), 0);
    base::WriteLogLine("start download {}", component.name);
    config.current_component.Set(component.name);
    const fs::path archive = ArchivePath(component);
    // Found by the cache check, its MD5 right, and held since.
    if (checked_archives_.contains(component.name)) {
      teemo::DiscardPartial(archive.string());  // an earlier run's unfinished download is not needed
      OnDownloadProgress(100, component.size, component.type);
      done_size_ += component.size;
      continue;
    }
    {
      StepUnderWay step(*this, fmt::format("downloading {}", archive.string()),
                        fmt::format("its partial download beside {}", archive.string()));
      if (!DoDownload(archive, component)) return false;
    }
    std::string md5;
    if (CheckArchive(component, &md5) != ArchiveCheck::kHeld) {
      base::WriteLogLine("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
      config.RecordResult(kInstMd5Mismatch, {.detail_code_0 = StatusOf(archive) == FileState::kPresent ? 1 : 0,
                                             .error_message = component.url,
                                             .error_message_1 = md5});
      return false;  // the next run's cache check removes it
    }
    done_size_ += component.size;
    kestrim_report::ReportInstallerStage(1, false, static_cast<int32_t>(component.type),
                                         ElapsedMs(component_download_start_));
    base::WriteLogLine("download success {}", component.name);
  }
  const std::string total = std::to_string(total_size_);
  Publish("active", 100, total, total);
  config.current_component.Set("");
  return true;
}

bool Install::DoDownload(const fs::path& archive, const data::Component& component) {
  GlobalConfig& config = GetGlobalConfig();
  if (!WaitWhilePaused()) {
    config.RecordResult(kInstDownloadStopped);
    return false;
  }
  const teemo::Result result = DownloadWithRetry(archive, component);
  if (result == teemo::CANCELED) {
    config.RecordResult(kInstDownloadStopped);
    return false;
  }
  if (result != teemo::SUCCESSED) {
    // Not yet the run's result: the second client may still bring the archive, and a stop that
    // gives up on it meanwhile ends the run as given up on, not as a failed download.
    base::WriteLogLine("curl download error, code: {} url: {}", static_cast<int>(result), component.url);
    std::error_code ec;
    fs::remove(archive, ec);
    // The archive now comes from the second client, or not at all: the kit's part file (of the
    // full size) and its index would otherwise stay in the component folder for good.
    teemo::DiscardPartial(archive.string());
    base::HttpResponse response;
    response.error_code = -1;
    if (services_.fallback_download) {
      response = services_.fallback_download(
          component.url, archive, [&](double percent) { OnDownloadProgress(percent, component.size, component.type); },
          ending_->stop_flag());
    }
    if (control() == kControlStopped) {
      // Stopped during the second download: what it left is not the package.
      fs::remove(archive, ec);
      config.RecordResult(kInstDownloadStopped);
      return false;
    }
    if (response.http_code > 399 || response.error_code != 0) {
      config.RecordResult(kInstDownloadFailed, {.detail_code_0 = result,
                                                .detail_code_1 = response.error_code,
                                                .detail_code_2 = response.http_code});
      base::WriteLogLine("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return false;
    }
  }
  return WaitForFileLanded({archive});
}

teemo::Result Install::DownloadWithRetry(const fs::path& archive, const data::Component& component) {
  std::atomic<double> stall_bonus{0.0};
  teemo::Result last = teemo::UNKNOWN_ERROR;

  SpeedStrategyActions actions;
  actions.downloading = [this] { return downloader_->IsDownloading(); };
  actions.pause = [this] {
    platform::MutexLock lock(control_mutex_);
    if (control_ == kControlRunning) downloader_->Pause();
  };
  actions.resume = [this] {
    // Only the watchdog's own pause is undone: a pause or stop of the caller stays.
    platform::MutexLock lock(control_mutex_);
    if (control_ == kControlRunning) downloader_->Resume();
  };
  actions.restart = [this] {
    restart_requested_ = true;
    downloader_->Stop();
  };
  actions.sleep = [this](std::chrono::milliseconds span) { Sleep(span); };

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (!WaitWhilePaused()) return teemo::CANCELED;
    restart_requested_ = false;
    std::shared_future<teemo::Result> future;
    {
      platform::MutexLock lock(control_mutex_);
      future = downloader_->Start(
          component.url, archive.string(), [&last](teemo::Result r) { last = r; },
          [&, this](int64_t total, int64_t downloaded) {
            if (downloader_->IsDownloading()) {
              const double p = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
              const double with_bonus = stall_bonus.load() + p;
              OnDownloadProgress(with_bonus > 98 ? p : with_bonus, component.size, component.type);
            } else if (downloader_->IsPaused() && user_paused_.exchange(false)) {
              Publish("paused");
            }
          },
          [&, this](int64_t speed) {
            // Speed reports while the caller has paused are no stalls.
            if (control() != kControlRunning) return;
            SpeedBasedRetryStrategy(speed, stall_bonus, *strategy_state_, actions);
          });
      // A control that came while no transfer ran applies to this one now.
      if (control_ == kControlStopped) {
        downloader_->Stop();
      } else if (control_ == kControlPaused) {
        downloader_->Pause();
        user_paused_ = true;
      }
    }
    const teemo::Result result = future.get();
    base::WriteLogLine("download {} times, result {}\n", attempt, static_cast<int>(result));
    if (result == teemo::SUCCESSED) return result;
    const bool restart = restart_requested_.exchange(false);
    if (control() == kControlStopped) return teemo::CANCELED;
    if (result == teemo::CANCELED && !restart) return result;
    last = NotCanceled(result);
    downloader_->Stop();
    Sleep(std::chrono::seconds(2));
  }
  // A stop during the last pause still counts as a stop.
  if (control() == kControlStopped) return teemo::CANCELED;
  return last;
}

void Install::OnDownloadProgress(double percent, uint64_t size, ComponentType type) {
  status_ = kStatusDownloading;
  const int64_t now = WallNowTicks();
  int64_t last = g_last_progress_publication.load();
  if (last == 0) {
    g_last_progress_publication.compare_exchange_strong(last, now);
    return;
  }
  if (now - last < kPublishIntervalTicks) return;
  if (!g_last_progress_publication.compare_exchange_strong(last, now)) return;  // another thread published
  const double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(done_size_.load());
  const double fraction = total_size_ > 0 ? done / static_cast<double>(total_size_) : 0.0;
  Publish("active", static_cast<float>(fraction), std::to_string(static_cast<uint64_t>(done)),
          std::to_string(total_size_));
  InstallNotice notice;
  notice.code = kNoticeDownloading;
  notice.type = type;
  notice.percent = fraction * 100.0;
  Post(notice);
}
