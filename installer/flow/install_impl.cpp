#include "installer/flow/install_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/process/launch.h"
#include "base/registry/product_key_gate.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "platform/clock.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "platform/file/tree_removal.h"
#include "platform/process/launch.h"
#include "installer/global_config.h"
#include "installer/flow/install_state.h"
#include "installer/toast/system_toast.h"
#include "kits/archive/bit7z.h"
#include "platform/thread/mutex.h"
#include "report/flow_events.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreTitle = "澄岚软件坊";
std::string AppId() { return GetGlobalConfig().install_config.app_id.value_or(""); }

bool PathPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

std::string LastElement(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

InstallNotice Notice(int32_t code) {
  InstallNotice notice;
  notice.code = code;
  return notice;
}

}  // namespace

int32_t ElapsedMs(int64_t since_ns) { return static_cast<int32_t>((SteadyNowNs() - since_ns) / 1'000'000); }

int64_t WallNowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

InstallImpl::InstallImpl(const std::shared_ptr<IInstallNotify>& notify)
    : notify_(notify),
      unzip_tool_path_(base::GetProductTempPath(base::TempFolder::kInstallResources) / "7za.dll") {}

InstallImpl::~InstallImpl() { DropDownloadFolder(); }

int32_t InstallImpl::control() const {
  platform::MutexLock lock(control_mutex_);
  return control_;
}

bool InstallImpl::IsFinished() const {
  const int32_t s = status_.load();
  return s == kStatusComplete || s == kStatusFailed || s == kStatusCanceled;
}

bool InstallImpl::WaitFinished(std::chrono::milliseconds limit) {
  platform::MutexLock lock(completion_mutex_);
  return completion_cv_.wait_for(lock.native(), limit, [this] { return IsFinished(); });
}

void InstallImpl::Publish(const std::string& state, float progress, const std::string& completed,
                          const std::string& total) {
  platform::MutexLock lock(publish_mutex_);
  if (abandoned_) return;
  GlobalConfig& config = GetGlobalConfig();
  PublishInstallState(state, config.install_action == 1, config.sdk_product, AppId(), config.rid, progress,
                      completed, total);
}

void InstallImpl::Post(const InstallNotice& notice) {
  if (auto front_end = notify_.lock()) front_end->PostInstallCtrl(notice);
}

void InstallImpl::SetFinalStatus(int32_t status) {
  {
    platform::MutexLock lock(completion_mutex_);
    status_ = status;
    // A flow's end settles it too, unless the stop had given up on it.
    ending_->SetTaskEnd(installer::TaskEnd::kSettled);
  }
  completion_cv_.notify_all();
}

void InstallImpl::Sleep(std::chrono::milliseconds span) {
  if (sleeper_) {
    sleeper_(span);
    return;
  }
  platform::MutexLock lock(control_mutex_);
  control_cv_.wait_for(lock.native(), span,
                       [this]() REQUIRES(control_mutex_) { return control_ == kControlStopped; });
}

bool InstallImpl::WaitWhilePaused() {
  platform::MutexLock lock(control_mutex_);
  control_cv_.wait(lock.native(), [this]() REQUIRES(control_mutex_) { return control_ != kControlPaused; });
  return control_ != kControlStopped;
}

void InstallImpl::NotifyStart() {
  base::WriteLogLine("NotifyStart");
  status_ = kStatusStarted;
  GlobalConfig& config = GetGlobalConfig();
  config.start_ticks = WallNowTicks();
  if (config.show_install_tips) {
    ShowToast(fmt::format("{}开始下载", kStoreTitle), fmt::format("{}将为您在电脑上启动手机软件，请稍候", kStoreTitle));
  }
  Post(Notice(kNoticeStarted));
}

void InstallImpl::NotifyComplete() {
  base::WriteLogLine("NotifyComplete");
  DropDownloadFolder();
  GlobalConfig& config = GetGlobalConfig();
  config.duration_ticks = WallNowTicks() - config.start_ticks.load();
  SetFinalStatus(kStatusComplete);
  Post(Notice(kNoticeComplete));
}

void InstallImpl::NotifyError() {
  base::WriteLogLine("NotifyError");
  DropDownloadFolder();
  const int32_t old = status_.load();
  Publish(old < kStatusInstallBegin ? "error" : "InstallError");
  kestrim_report::ReportInstallFailed(old);
  SetFinalStatus(kStatusFailed);
  Post(Notice(kNoticeFailed));
}

void InstallImpl::NotifyCancel() {
  base::WriteLogLine("NotifyCancel");
  DropDownloadFolder();
  const int32_t old = status_.load();
  Publish("removed");
  kestrim_report::ReportInstallCanceled(old);
  SetFinalStatus(kStatusCanceled);
  Post(Notice(kNoticeCanceled));
}

bool InstallImpl::Settle() {
  {
    platform::MutexLock lock(completion_mutex_);
    if (!ending_->SetTaskEnd(installer::TaskEnd::kSettled)) return false;
  }
  completion_cv_.notify_all();
  return true;
}

bool InstallImpl::StepEnded() {
  // A stop is final: read before the completion lock, which is never taken under the control one.
  const bool stopping = control() == kControlStopped;
  {
    platform::MutexLock lock(completion_mutex_);
    if (ending_->task_end() == installer::TaskEnd::kGivenUp) return false;
    if (!stopping) return true;
    ending_->SetTaskEnd(installer::TaskEnd::kSettled);
  }
  completion_cv_.notify_all();
  return true;
}

bool InstallImpl::WaitSettled(std::chrono::milliseconds limit) {
  platform::MutexLock lock(completion_mutex_);
  return completion_cv_.wait_for(lock.native(), limit,
                                 [this] { return ending_->task_end() == installer::TaskEnd::kSettled; });
}

bool InstallImpl::Abandon() {
  std::string left;
  {
    platform::MutexLock lock(completion_mutex_);
    const installer::TaskEnd before = ending_->task_end();
    if (!ending_->SetTaskEnd(installer::TaskEnd::kGivenUp)) return false;
    if (before == installer::TaskEnd::kGivenUp) return true;  // given up on, and said so, before
    // The task's later records are dropped from here on.
    GetGlobalConfig().LeaveTask(abandoned_task_);
    // Taken with the decision: the task may leave its step the moment after.
    left = LeftStep();
  }
  base::WriteLogLine("NotifyAbandoned");
  base::WriteLogLine("install task left running: {}", left);
  {
    // Under the publication lock: a state of the task comes before this one or not at all.
    platform::MutexLock lock(publish_mutex_);
    if (!abandoned_) {
      GlobalConfig& config = GetGlobalConfig();
      PublishInstallState("removed", config.install_action == 1, config.sdk_product, AppId(), config.rid, 0, {}, {});
      abandoned_ = true;
    }
  }
  // Root ends without the task: the run's own folder in the folder the person named goes now.
  DropDownloadFolder();
  return true;
}

InstallImpl::StepUnderWay::StepUnderWay(InstallImpl& flow, std::string what, std::string left) : flow_(flow) {
  platform::MutexLock lock(flow_.program_mutex_);
  flow_.step_ = Step{std::move(what), std::move(left)};
}

InstallImpl::StepUnderWay::~StepUnderWay() {
  platform::MutexLock lock(flow_.program_mutex_);
  flow_.step_.reset();
}

std::string InstallImpl::LeftStep() const {
  platform::MutexLock lock(program_mutex_);
  if (running_program_) {
    return fmt::format("{} runs on, process {}", running_program_->path.string(), running_program_->pid);
  }
  if (step_) return fmt::format("{} under way; may be left: {}", step_->what, step_->left);
  return "on its way to its next safe point; may be left: the product key as the stop found it";
}

void InstallImpl::ShareEnding(std::shared_ptr<installer::RunEnding> ending) { ending_ = std::move(ending); }

void InstallImpl::BindTaskThread() const { GlobalConfig::BindTaskThread(&abandoned_task_); }

bool InstallImpl::LeftBefore(const std::string& step) {
  if (!abandoned()) return false;
  base::WriteLogLine("install task left running: {} not begun", step);
  return true;
}

InstErrorCode InstallImpl::EndAbandoned() {
  base::WriteLogLine("install task left running has ended: nothing changed after the stop gave up on it");
  SetFinalStatus(kStatusCanceled);
  return kInstTaskStopped;
}

void InstallImpl::NotifyInstallStart() {
  base::WriteLogLine("NotifyInstallStart");
  install_start_ = platform::SteadyNowNs();
  status_ = kStatusInstallBegin;
  Publish("BeginInstall");
  kestrim_report::ReportFlowEvent("installer_install_start");
  Post(Notice(kNoticeInstallBegin));
}

void InstallImpl::NotifyInstalling(uint64_t index, ComponentType kind) {
  base::WriteLogLine("NotifyInstalling");
  status_ = kStatusInstalling;
  const uint64_t count = components_.size();
  Publish("Installing", 0, std::to_string(index), std::to_string(count));
  if (kind == ComponentType::kEngine) kestrim_report::ReportFlowEvent("engine_install");
  InstallNotice notice = Notice(kNoticeInstalling);
  notice.type = kind;
  notice.percent = count == 0 ? 100.0 : static_cast<double>(index + 1) / static_cast<double>(count) * 100.0;
  notice.count = count;
  Post(notice);
}

void InstallImpl::NotifyInstallEnd() {
  base::WriteLogLine("NotifyInstallEnd");
  status_ = kStatusInstalled;
  Publish("Installed");
  kestrim_report::ReportInstallComplete(ElapsedMs(install_start_));
  Post(Notice(kNoticeInstallEnd));
}

InstErrorCode InstallImpl::BadExit(const std::string& message) {
  base::WriteLogLine("{}", message);
  // A task the stop gave up on keeps the machine as it was then: the product key and its
  // pending mark stay, so the next run knows this install was cut short.
  if (!Settle()) return EndAbandoned();
  GlobalConfig& config = GetGlobalConfig();
  if (!config.IsReinstall()) {
    // Nothing beside the run writes the key from here on (the start-up probe's states).
    base::RemoveProductKey(base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther));
  }
  config.duration_ticks = WallNowTicks() - config.start_ticks.load();
  if (config.error_code == kInstDownloadStopped || config.error_code == kInstTaskStopped) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return static_cast<InstErrorCode>(config.error_code.load());
}

bool InstallImpl::StopsBefore(const std::string& step, InstErrorCode code) {
  if (control() != kControlStopped) return false;
  base::WriteLogLine("install task stopped before {}", step);
  GetGlobalConfig().RecordResult(code);
  return true;
}

void InstallImpl::StageSleep(std::chrono::milliseconds span) {
  if (sleeper_) {
    sleeper_(span);
    return;
  }
  std::this_thread::sleep_for(span);
}

fs::path InstallImpl::ExtractionFolder(const data::Component& component) {
  return GetGlobalConfig().data_dir / "Component" / component.name;
}

bool InstallImpl::WaitForFileLanded(const std::vector<fs::path>& paths) {
  auto first_missing = [&]() -> const fs::path* {
    for (const auto& path : paths) {
      if (!PathPresent(path)) return &path;
    }
    return nullptr;
  };
  for (int round = 0; round < 5; ++round) {
    if (!first_missing()) return true;
    StageSleep(std::chrono::seconds(1));
  }
  const fs::path* missing = first_missing();
  if (!missing) return true;
  GlobalConfig& config = GetGlobalConfig();
  config.RecordResult(kInstFileNotLanded, {.error_message = LastElement(missing->string())});
  base::WriteLogLine("file not found, {}", missing->string());
  return false;
}

bool InstallImpl::ReleaseUnzipTool() {
  const int code = unzip_tool_.Release(unzip_tool_path_);
  if (code != 0) {
    base::WriteLogLine("ReleaseRC false, file path: {}, native code: {}", unzip_tool_path_.string(), code);
    GlobalConfig& config = GetGlobalConfig();
    config.RecordResult(kInstUnzipToolNotWritten, {.detail_code_0 = code, .error_message = unzip_tool_path_.string()});
    return false;
  }
  return WaitForFileLanded({unzip_tool_path_});
}

bool InstallImpl::MakeRootFolder(const fs::path& folder, InstErrorCode code) {
  platform::RootFolder made = platform::RootFolder::Make(folder, 0755);
  if (made) {
    GetGlobalConfig().HoldFolder(std::move(made));
    return true;
  }
  const int error = errno;
  // The person reads the log: nothing of what stands beyond their reach.
  base::WriteLogLine("folder {} refused: {}", folder.string(), platform::ForPerson(folder, made.why(), LogReader()));
  GetGlobalConfig().RecordResult(code, {.detail_code_0 = error, .error_message = folder.string()});
  return false;
}

bool InstallImpl::MakeDownloadFolder(InstErrorCode code, bool downloading) {
  GlobalConfig& config = GetGlobalConfig();
  const fs::path named = downloading ? config.download_directory : fs::path();
  switch (download_folder_.Make(code, named, LogReader(), OwnSteps())) {
    case installer::DownloadFolder::Made::kOwn: return true;
    case installer::DownloadFolder::Made::kFailed: return false;
    case installer::DownloadFolder::Made::kDefault: break;
  }
  return MakeRootFolder(config.component_dir, code);
}

platform::Person InstallImpl::LogReader() const { return person_ ? *person_ : platform::InteractivePerson(); }

std::vector<fs::path> InstallImpl::OwnSteps() const {
  // The folders this run's steps empty or replace: the install folder (the set-up writes it, a
  // take-back removes it) and each component's extraction folder (emptied before extracting).
  std::vector<fs::path> own_steps = {GetGlobalConfig().install_dir.Get()};
  for (const data::Component& component : components_) own_steps.push_back(ExtractionFolder(component));
  return own_steps;
}

void InstallImpl::DropDownloadFolder() {
  // A task given up on may still read the folder's name: it keeps naming the removed folder.
  download_folder_.Drop(abandoned());
}

bool InstallImpl::HeldFoldersStand(InstErrorCode code) {
  GlobalConfig& config = GetGlobalConfig();
  const std::optional<GlobalConfig::FolderFault> fault = config.UnsoundFolder();
  if (!fault) return true;
  base::WriteLogLine("folder {} {}", fault->folder.string(), fault->what);
  config.RecordResult(code, {.detail_code_0 = fault->error, .error_message = fault->folder.string()});
  return false;
}

platform::UniqueFd InstallImpl::OpenArchive(const data::Component& component) const {
  const GlobalConfig& config = GetGlobalConfig();
  std::shared_ptr<const platform::RootFolder> held;
  for (const auto& folder : config.held_folders.Get()) {
    if (folder->path() == config.component_dir) held = folder;
  }
  platform::RootFolder opened;
  if (!held) {
    opened = platform::RootFolder::Open(config.component_dir);
    if (!opened) return {};
  }
  // Non-blocking: a FIFO under the name never holds the open; it is refused below.
  platform::UniqueFd fd(::openat(held ? held->fd() : opened.fd(), (component.name + ".7z").c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return fd;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const fs::path& folder) {
  GlobalConfig& config = GetGlobalConfig();
  const fs::path archive = config.component_dir / (component.name + ".7z");
  // The folder's parent passes before anything below it is removed or made.
  if (!MakeRootFolder(folder.parent_path(), kInstExtractFailed)) return false;
  platform::UniqueFd archive_fd;
  if (auto checked = checked_archives_.find(component.name); checked != checked_archives_.end()) {
    archive_fd = std::move(checked->second);
    checked_archives_.erase(checked);
  } else {
    archive_fd = OpenArchive(component);
  }
  if (!archive_fd) {
    const int error = errno;
    config.RecordResult(kInstExtractFailed, {.detail_code_0 = error});
    base::WriteLogLine("extract file fail, error code: {}, error message: cannot open archive {}: {}", error,
                       archive.string(), std::strerror(error));
    StepEnded();
    return false;
  }
  // A failed try followed by a good one leaves no error behind.
  const auto code_before = static_cast<InstErrorCode>(config.error_code.load());
  const int32_t detail_before = config.detail_code_0;
  StepUnderWay step(*this, fmt::format("extracting {} into {}", archive.string(), folder.string()),
                    fmt::format("what it extracted so far in {}", folder.string()));
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!MakeRootFolder(folder, kInstExtractFailed)) return false;
    if (before_extraction_) before_extraction_(attempt);
    try {
      const std::unique_ptr<bit7z::Bit7zLibrary> library = unzip_tool_.Load(unzip_tool_path_);
      bit7z::BitExtractor extractor(*library);
      extractor.Extract(archive_fd.get(), folder.string());
      config.RecordResult(code_before, {.detail_code_0 = detail_before});
      StepEnded();
      return true;
    } catch (const bit7z::BitException& e) {
      config.RecordResult(kInstExtractFailed, {.detail_code_0 = e.nativeCode()});
      base::WriteLogLine("extract file fail, error code: {}, error message: {}", e.nativeCode(), e.what());
    }
  }
  StepEnded();
  return false;
}

bool InstallImpl::CheckIntegrity(const data::Component& component, const fs::path& folder) {
  if (component.type != ComponentType::kClient) return true;
  return WaitForFileLanded({folder / "KestrimLauncher.exe", folder / "Uninstall.exe", folder / "resources/icon/apk.ico"});
}

bool InstallImpl::ExecuteSetup(const data::Component& component, const fs::path& folder) {
  GlobalConfig& config = GetGlobalConfig();
  std::map<std::string, std::string> options{
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (config.install_config.auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  if (component.type == ComponentType::kClient && base::HasFlag(config.flags, base::kFlagRelateEngine)) options["install-engine"] = "1";
  const fs::path setup = folder / "Setup.exe";
  base::WriteLogLine("{} {}", setup.string(), base::BuildCommandLine(options));
  // The component's program is run directly (never handed to a file opener), and only from the
  // tree root can vouch for: one another user could have swapped in is not run, as if missing.
  // It is waited for without limit.
  platform::process::LaunchOptions launch;
  launch.args = base::BuildArgv(options);
  std::string why;
  platform::process::LaunchResult started =
      platform::process::LaunchFromRootFolder(folder, "Setup.exe", std::move(launch), &why);
  if (!why.empty()) base::WriteLogLine("{} not run: {}", setup.string(), why);
  if (started.error == 0) {
    platform::MutexLock lock(program_mutex_);
    running_program_ = RunningProgram{started.process.pid(), setup};
  }
  const uint32_t result = started.error != 0 ? started.error : started.process.Wait(base::kWaitInfinite);
  {
    platform::MutexLock lock(program_mutex_);
    running_program_.reset();
  }
  StepEnded();
  if (result == 0) return true;
  config.RecordResult(kInstSetupFailed, {.detail_code_0 = static_cast<int32_t>(result)});
  base::WriteLogLine("execute setup fail, code: {}", result);
  return false;
}

bool InstallImpl::SetPreRegistry() {
  GlobalConfig& config = GetGlobalConfig();
  const auto& paths = base::ProductPaths::Instance();
  const std::string product_key = paths.ComponentRegistryKey(base::ComponentKind::kOther);
  // The two machine folders are stored together, before the user-hive value, and with them the
  // mark that the registration is still to come: from here on a killed run may leave the
  // product's files and version without its registration, and the mark makes the next run
  // install again instead of taking the product as installed.
  base::RegWriteBatch folders(base::Hive::kLocalMachine);
  folders.WriteString(product_key, "InstallPath", config.install_dir.Get().string());
  folders.WriteString(product_key, "KestrimData", config.data_dir.string());
  folders.WriteQword(product_key, base::kRegistrationPendingValue, 1);
  const bool ok = folders.Commit() &&
                  base::RegWriteQwordAsUser(base::Hive::kCurrentUser,
                                            paths.ComponentRegistryKey(base::ComponentKind::kKestrim), "BrandCode", 0);
  if (!ok) config.RecordResult(kInstRegistryFailed);
  return ok;
}
