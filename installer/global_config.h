// The installer's one configuration object: install settings, command-line options, chosen
// folders and what the run produced (exit code and its details, the user's choices).
//
// `GetGlobalConfig()` is the process-wide object. `main` parses the command line into it before
// anything else (ParseCommandLine), `Initialize` completes it once (Init) on the main thread,
// and from then on every part reads it. Fields that the install task, the window and their
// helper threads write during a run are atomics or `Guarded` values; the rest is written only
// before those threads start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk/disk_choice.h"
#include "installer/install_config.h"
#include "installer/run_result.h"
#include "kits/cmdline/cmdline.h"
#include "platform/file/root_tree.h"
#include "platform/thread/mutex.h"
#include "report/installer_events.h"

// A value read and written from several threads: copies in and out under its own lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T Get() const {
    platform::MutexLock lock(mutex_);
    return value_;
  }
  void Set(T value) {
    platform::MutexLock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs f(T&) under the lock.
  template <typename F>
  auto Update(F&& f) {
    platform::MutexLock lock(mutex_);
    return f(value_);
  }

 private:
  mutable platform::Mutex mutex_;
  T value_ GUARDED_BY(mutex_) {};
};

// One picture of the install window's carousel.
// The app id of the installer's own download-only runs: "com.ruzidezo.install." and the calling
// product. Such an id names no app: it has no app detail and is no app-install request.
inline constexpr char kSelfInstallIdPrefix[] = "com.ruzidezo.install.";
inline bool IsSelfInstallId(std::string_view app_id) { return app_id.starts_with(kSelfInstallIdPrefix); }

struct CarouselImage {
  int32_t state = 0;  // 1 once the picture's file is ready
  std::string url;
  std::filesystem::path path;
};

class GlobalConfig {
 public:
  GlobalConfig();  // declares the 23 options
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Parses argv[1..argc); the result is not checked: bad options count as not given.
  void ParseCommandLine(int argc, const char* const* argv);
  void ParseCommandLine(const std::vector<std::string>& args);

  // Completes the configuration (install JSON, folders, options, rid, registry). Always true.
  bool Init();

  // The steps of Init, public for tests.
  bool InitInstallConfig();
  void ReadInstallConfig();
  void ComputeInstallPaths(const base::DiskFacts& facts = base::DefaultDiskFacts());
  void ParseCmd();
  void ReadRidFromPseudoProtocol();

  // Current value of a declared integer (int32) or text option; nothing for other names.
  std::optional<int32_t> GetOptionInt(std::string_view name) const;
  std::optional<std::string> GetOptionString(std::string_view name) const;
  bool OptionGiven(std::string_view name) const { return option_parser.Exist(name); }
  // A declared integer option's value when it was given and is one the installer offers; a
  // value it does not offer is logged ("option <name> refused: ...") and counts as not given.
  std::optional<int32_t> OfferedOption(std::string_view name) const;

  // The product's state on the machine when the run began: read once at start-up (Init calls
  // CaptureInstallState; a first ask before it reads it then) and kept for the whole run, so
  // that this run's own install never changes what the run judges by. Tests lay out a machine
  // and capture it again.
  void CaptureInstallState();
  bool IsRjfInstalled();
  bool IsInstalledFully();
  // A process that cannot compute them (the UI process) takes what the root process found.
  void AdoptInstallState(bool installed, bool fully);
  bool IsReinstall();
  // The take-back of this run's install (the uninstaller's "--cancel-install"): only of a fresh
  // install (no product installed when the run began) and only when the caller asked for it
  // (the rollback flag); never of a product that stood before the run. The one condition of
  // every take-back, the window's and root's.
  bool TakeBackAllowed();

  bool IsSourceTraceRjfSdk() const;
  bool IsAppInstallRequest() const;
  std::string GetExperimentId() const { return experiment_id.Get(); }

  // The one writer of the run's result: sets error_code to `code` and writes the details given.
  // With `only_over`, the code is replaced only while it is one of those (compared and swapped
  // atomically, so a concurrent writer wins or loses as a whole) and the result says whether it
  // was. Any thread. A record made on an install task's thread after the stop left that task
  // running is dropped (false): the run ends with the result the stop gave.
  bool RecordResult(InstErrorCode code, const ResultDetails& details = {},
                    std::initializer_list<InstErrorCode> only_over = {});
  // Binds the calling thread, an install task's, to whether its flow's task was left (empty:
  // none); asked under the result's lock.
  static void BindTaskThread(std::function<bool()> left);
  // Runs `leave`, the decision that leaves a task, under the result's lock, and returns its
  // answer: a record of that task's thread lands before the decision or not at all.
  bool LeaveTask(const std::function<bool()>& leave);

  // The folders this run made to install, extract and run programs in, held from then on (one
  // per path, the latest kept). Root writes and runs there by path: a later step that finds one
  // swapped at its path ends the run as a failure. The install flow starts each run empty.
  void HoldFolder(platform::RootFolder folder);
  // What makes the run's machine folders unsound, for the log ("folder <folder> <what>") and the
  // result (`folder` and `error`).
  struct FolderFault {
    std::filesystem::path folder;
    std::string what;  // "swapped: ...", "refused: ...", "fails the root-only rule below: ..."
    int error = 0;
  };
  // The first held folder that no longer stands at its path (platform::RootFolder::Moved), else
  // the first machine folder the run refused to make (base::FirstRefusedFolder), else the first
  // entry below the install or data folder holding a held folder that fails the rule
  // (platform::RootFolder::CheckTree): root's programs wrote there, and what they left others
  // may write would be run by root and every user. Nothing while all is sound. Any thread.
  std::optional<FolderFault> UnsoundFolder() const;

  // What the analytics events carry from this configuration.
  kestrim_report::RunFacts RunFactsForReports();

  // The file whose trailer holds the install JSON: the running executable.
  std::filesystem::path executable = "/proc/self/exe";

  InstallConfig install_config;
  uint32_t flags = 0;
  int32_t continue_count = 0;
  int32_t from = 0;
  cmdline::Parser option_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  // The run's result (an InstErrorCode), 0 until a failure; the process exit code. Written
  // through RecordResult; the fields below are what the failing step knew (see ResultDetails).
  std::atomic<int32_t> error_code{0};
  std::atomic<int32_t> detail_code_0{0};  // first native sub-code of the failure
  std::atomic<int32_t> detail_code_1{0};  // the second path's error code (download, client update)
  std::atomic<int32_t> detail_code_2{0};  // the second path's HTTP status
  std::atomic<int32_t> detail_code_3{0};  // the second client-update post's error code
  Guarded<std::string> error_message;     // failure text: URL, path or file name
  Guarded<std::string> error_message_1;   // second failure text: the computed MD5 of a bad package
  Guarded<std::string> error_message_2;   // third failure text: nothing sets it, reported empty
  Guarded<std::string> current_component;
  // Volumes (mount points) in place of drive letters.
  std::filesystem::path preferred_ssd_letter;  // empty when no solid-state volume qualified
  std::vector<std::filesystem::path> ssd_letters;
  // The folder this run's archives are downloaded into and extracted from: "Component" in the
  // data folder, or while a run uses a folder the person named, that run's own folder in it
  // (InstallImpl::MakeDownloadFolder). The task reads it; the download folder sets it on the
  // task's thread and gives the default back from any thread (the stop that gives up on the
  // task), under the download folder's lock.
  Guarded<std::filesystem::path> component_dir;
  // The folder the person named ("download-directory"), absolute and normal; empty when none
  // was given or the value could not be taken (ParseCmd logs why).
  std::filesystem::path download_directory;
  Guarded<std::filesystem::path> install_dir;
  std::filesystem::path data_dir;
  std::atomic<bool> agreement_accepted{false};
  Guarded<std::vector<CarouselImage>> carousel_images;
  std::atomic<bool> desktop_link_checked{false};
  // The install stage of this run wrote its last registration value; the front end's desktop
  // link step then removes the "RegistrationPending" mark, so a run killed before the link
  // installs again.
  std::atomic<bool> registration_done{false};
  // Start-up found the person's home one the person's process cannot open (missing, or a link to
  // another user's home): no per-user step can succeed, and the install ends at its start.
  std::atomic<bool> persons_home_unusable{false};
  Guarded<std::vector<std::shared_ptr<const platform::RootFolder>>> held_folders;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  Guarded<std::string> experiment_id;  // the client-update step writes it on the install task
  std::string install_source;
  std::string merged_install_source;
  std::string rid;
  const int32_t disk_strategy = -1;
  std::atomic<int64_t> duration_ticks{0};
  std::atomic<int64_t> start_ticks{0};
  std::string window_config;
  bool resume_or_app_source = false;

 private:
  void WriteStartupRegistryValues(uint64_t channel);
  void FillMainVersion();

  // Reads the machine; under install_state_mutex_.
  void ReadInstallState() REQUIRES(install_state_mutex_);

  platform::Mutex install_state_mutex_;
  bool install_state_known_ GUARDED_BY(install_state_mutex_) = false;
  bool installed_ GUARDED_BY(install_state_mutex_) = false;
  bool fully_ GUARDED_BY(install_state_mutex_) = false;
  std::mutex result_mutex_;  // RecordResult against LeaveTask
};

// The process-wide configuration.
GlobalConfig& GetGlobalConfig();

// The flags word as CheckEnvFlags, computed once per process at first use.
CheckEnvFlags GetCheckEnvFlags();
