// The fresh-install flow: holds the machine-wide "installing" mutex, then runs the download
// stage, the install stage or both, by the option "install-action" (0 both, 1 download only,
// 2 install only).
//
// The download stage obtains the component list (OEM cache or client-update service), asks a
// downloader process of the same channel to stop, reuses complete archives, downloads the
// others with the segmented downloader (up to 15 attempts, with the speed watchdog) or, when
// that fails, once more with the second HTTP client, and checks every archive's MD5.
//
// Stop, Pause and Resume come from other threads. The caller's control is honoured before every
// attempt and during the pauses between attempts; the watchdog's own pause never overrides a
// pause of the caller, and reports are not counted as stalls while the caller has paused.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/http_response.h"
#include "installer/flow/install_impl.h"
#include "installer/flow/speed_strategy.h"
#include "installer/services/client_update_fetcher.h"
#include "kits/downloader/teemo.h"

// The second HTTP client's download (HttpDownloadToFile): streams the body into the file, calls
// `progress` with the percent of the file, and ends early once `cancel` is set.
using FallbackDownloader = std::function<base::HttpResponse(const std::string& url, const std::filesystem::path& file,
                                                            const std::function<void(double)>& progress,
                                                            const std::atomic<bool>* cancel)>;

// What the flow takes from the services around it.
struct InstallServices {
  // The component list from the services; `cut` carries the task's stop (its cancel flag and a
  // pause that ends on the stop), so that a stop cuts the request and its retries at once.
  std::function<std::optional<data::ClientUpdateInfo>(const ClientUpdateHooks& cut)> request_client_update_info;
  std::function<std::optional<data::ClientUpdateInfo>(uint64_t channel)> oem_get;
  std::function<void(uint64_t channel, const data::ClientUpdateInfo&)> oem_set;
  std::function<void(uint64_t channel)> oem_remove;
  FallbackDownloader fallback_download;
  teemo::Options downloader_options;
  // Marks the channel ("rjf") in the machine's OEM counter; false when that write failed.
  std::function<bool(const std::string& channel_name)> update_oem_counter;
};

// The services of the running installer; the OEM cache is the one of a root run when
// `elevated` (oem::OemCacheFile). The first form asks whether this process is root.
InstallServices DefaultInstallServices();
InstallServices DefaultInstallServices(bool elevated);

// "{}_{}" of "KestrimInstaller.exe" and "is_installing".
std::string MakeInstallingMutexName();

class Install : public InstallImpl {
 public:
  explicit Install(const std::shared_ptr<IInstallNotify>& notify, InstallServices services = DefaultInstallServices());
  ~Install() override;

  InstErrorCode Main() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  InstErrorCode DownloadStage();
  InstErrorCode InstallStage();
  // Extracts, checks and sets up each component in list order; stops at the first failure.
  bool InstallComps();
  bool RequestCompInfo();
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  // Takes each archive already in the download folder whose MD5 is right, held open for its
  // extraction (removing the others); true when all are there.
  bool CheckComponentCache();
  // Downloads what the cache check did not hold, and checks and holds each download.
  bool Download();
  bool DoDownload(const std::filesystem::path& archive, const data::Component& component);
  teemo::Result DownloadWithRetry(const std::filesystem::path& archive, const data::Component& component);
  void OnDownloadProgress(double percent, uint64_t size, ComponentType type);
  void NotifyRequestStart();
  void NotifyDownloadComplete();

  // The archive of a component in the download folder.
  static std::filesystem::path ArchivePath(const data::Component& component);

  uint64_t total_size() const { return total_size_; }
  bool from_oem_cache() const { return from_oem_cache_; }
  // Tests use their own watchdog state.
  void set_strategy_state(SpeedStrategyState* state) { strategy_state_ = state; }

 private:
  void SendStopDownloadQuery();
  // Opens the component's archive once (OpenArchive) and computes its MD5 from that
  // descriptor; when it is right the descriptor is held for the extraction. `md5` gets the
  // digest ("null" when the archive could not be opened or read).
  enum class ArchiveCheck { kMissing, kMismatch, kHeld };
  ArchiveCheck CheckArchive(const data::Component& component, std::string* md5);

  InstallServices services_;
  uint64_t total_size_ = 0;
  std::atomic<uint64_t> done_size_{0};
  bool from_oem_cache_ = false;
  std::atomic<bool> user_paused_{false};
  std::atomic<bool> restart_requested_{false};
  std::unique_ptr<teemo::Teemo> downloader_;  // created and replaced under control_mutex_
  SpeedStrategyState* strategy_state_ = &ProcessSpeedStrategyState();
};
