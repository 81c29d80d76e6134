#include "installer/boot/initialize.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ipc/ipc_layer.h"
#include "base/log/logger.h"
#include "base/machine/board.h"
#include "base/machine/cpu_facts.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "base/process/held_mutexes.h"
#include "base/system/module.h"
#include "installer/dialog/feedback_services.h"
#include "installer/boot/ui_role.h"
#include "installer/global_config.h"
#include "installer/shell/firewall_rule.h"
#include "installer/services/self_update.h"
#include "installer/shell/firewall_rule.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/file/trusted_file_system.h"
#include "platform/file/user_space.h"
#include "platform/identity.h"
#include "platform/person/person.h"
#include "report/installer_events.h"
#include "report/report_setup.h"
#include "report/reporter.h"
#include "sysinfo/crash/crash_log.h"

namespace {

constexpr const char* kInstallerName = "KestrimInstaller.exe";
constexpr const char* kFirewallRuleName = "Kestrim Installer";

std::string g_command_line;
int64_t g_start_instant = 0;  // steady clock, ns
std::unique_ptr<UiProcess> g_window_ui;  // main thread
// How long the end of the run gives the person's process: within the stop's bound.
constexpr std::chrono::milliseconds kPersonEndWait{1000};

// Second-level address translation (Intel EPT, AMD NPT), as the kernel lists it in the
// processor flags ("flags", or "vmx flags" on newer kernels).
bool HasSecondLevelAddressTranslation(const std::filesystem::path& cpuinfo = "/proc/cpuinfo") {
  std::ifstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0 && line.rfind("vmx flags", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    while (words >> word) {
      if (word == "ept" || word == "npt") return true;
    }
  }
  return false;
}

}  // namespace

void SetCommandLineText(std::string text) { g_command_line = std::move(text); }

bool IsInstallerRunning(uint64_t channel_id, int32_t install_action, bool elevated) {
  const std::string name = fmt::format("{}-{}", kInstallerName, channel_id);
  if (install_action == 1) return base::CheckOrCreateNamedMutex(name, elevated);
  return base::CheckOrCreateNamedMutex(kInstallerName, true);
}

void RemoveInstallResources() {
  // The folder lies in the user's space: walked from the home, held, never followed through a link.
  const std::filesystem::path temp = platform::ProductTempFolder();
  const platform::HeldFolder folder = platform::HeldFolder::Open(temp);
  if (!folder) {
    if (errno != ENOENT) base::WriteLogLine("open {} failed, code {}", temp.string(), errno);
    return;
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int error = folder.Remove("install-resources");
    if (error == 0) return;
    base::WriteLogLine("remove install resources failed, code {}", error);
    if (error != ENOTEMPTY && error != EEXIST && error != EACCES && error != EPERM) return;
  }
}

bool Initialize(const std::atomic<bool>* stop) {
  GlobalConfig& config = GetGlobalConfig();
  // The person's process first: the log lies in the person's space. A space that becomes
  // unavailable takes the log with it, so its line goes to standard error as well.
  platform::person::SetNotice([](const std::string& line) {
    base::WriteLogLine("{}", line);
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  std::string person_failure;
  const bool person_started = platform::person::Start(&person_failure);
  // The home as the person's process finds it: missing, or a link to another user's home, it
  // takes every per-user file with it, the log's too.
  std::string home_line;
  if (person_started && !platform::SandboxRoot() &&
      platform::person::RouteToPersonsSpace() == platform::person::Route::kPerson) {
    const std::filesystem::path home = platform::FolderPath(platform::Folder::kUserHome);
    const platform::HeldFolder held = platform::HeldFolder::Open(home);
    const int error = errno;
    if (!home.empty() && !held) {
      config.persons_home_unusable = true;
      home_line = fmt::format("the person's home {} cannot be opened by the person's process ({}): the person's files "
                              "are unavailable", home.string(), std::strerror(error));
      std::fprintf(stderr, "%s\n", home_line.c_str());
    }
  }
  base::GetAppLogger().Start("kestrim_install");
  platform::SetMountRefusalNotice([](const std::string& line) { base::WriteLogLine("{}", line); });
  base::WriteLogLine("[cmd]: {}", g_command_line);
  if (!person_started) {
    const std::string line = "the person's process did not start (" + person_failure + "): the person's files are unavailable";
    base::WriteLogLine("{}", line);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!home_line.empty()) base::WriteLogLine("{}", home_line);
  // A user the machine has no account for has no home: no per-user file of the run is made (the
  // log's neither, so the line goes to standard error as well) and no UI process draws for it.
  if (const platform::InteractiveUser user = platform::GetInteractiveUser();
      !platform::SandboxRoot() && !user.has_account()) {
    const std::string line =
        fmt::format("the interactive user (uid {}) has no account: no per-user files, no window", user.uid);
    base::WriteLogLine("{}", line);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // Any run on a display has a UI process: it draws the window, or only reads the screen. It
  // starts now, and opens the display while root's own start-up goes on.
  std::unique_ptr<UiProcess> ui = StartUiProcess();
  base::ProductPaths::Instance().Init("Kestrim");
  config.Init();
  // The install window or the box below may be shown.
  const bool window_run = config.install_config.install_mode.value_or(0) != 2 || config.IsReinstall();
  if (ui && window_run) AskToOpenDisplay(*ui);
  installer::shell::EnsureFirewallRule(kFirewallRuleName, base::GetModuleFilePath().string());
  kestrim_report::SetRunFactsSource([] { return GetGlobalConfig().RunFactsForReports(); });

  kestrim_report::InitReport();
  // Before the first event, whose screen values come from the UI process.
  if (window_run) {
    g_window_ui = AwaitDisplayOpened(std::move(ui));
  } else {
    ReadScreenFactsThroughUiProcess(std::move(ui));
  }
  g_start_instant = platform::SteadyNowNs();
  kestrim_report::ReportInstallerStage(0, true, 0, 0);
  // A newer installer that took over ends this run here; it exits with 0.
  if (self_update::TakeOverIfDue(stop)) return false;

  sysinfo::RegisterExceptionHandler();
  dialog::InstallFeedbackServices();

  IpcInit(config.install_action == 1 ? ipc::kInstallerDownloader : ipc::kInstaller);

  if (!config.IsRjfInstalled() &&
      IsInstallerRunning(config.install_config.channel(), config.install_action,
                         base::IsProcessElevated())) {
    config.RecordResult(kInstAnotherInstaller);
    if (config.install_config.install_mode.value_or(0) != 2 && g_window_ui) {
      ShowBoxThroughUi(*g_window_ui, ExistingInstallBox(config.sdk_product));
    }
    base::EventParams params;
    kestrim_report::ReportInstallError(params);
    return false;
  }
  RemoveInstallResources();
  return true;
}

BoxTexts ExistingInstallBox(const std::string& sdk_product) {
  const bool engine = sdk_product == "Tollvex";
  return {.card_id = "existing_install_card",
          .source_card_id = "none_card",
          .title = engine ? "提示" : "下载提示",
          .content = engine ? "检测到软件坊引擎已在运行中，请稍候" : "检测到有另一安装进程运行中。",
          .confirm = "确认",
          .cancel = "",
          .raise_class = engine ? "kestrim_install_sdk" : "kestrim_install"};
}

std::unique_ptr<UiProcess> TakeWindowUiProcess() { return std::move(g_window_ui); }

void Uninitialize() {
  // A UI process the run did not take (it ended early) goes before the log does.
  if (g_window_ui) g_window_ui->End(std::chrono::milliseconds(1000));
  g_window_ui.reset();
  const int64_t elapsed_ms = (platform::SteadyNowNs() - g_start_instant) / 1'000'000;
  kestrim_report::ReportInstallerStage(0, false, 0, static_cast<int32_t>(elapsed_ms));
  IpcUninit();
  installer::shell::RemoveFirewallRule(kFirewallRuleName);
  kestrim_report::StopReport();
  // The person's process serves the log's end within the stop's bound (what is left of the run's
  // stop's, when one came; a request stuck on the person's server ends it), then goes: what does
  // not fit is dropped with one line on standard error.
  platform::person::Stop(kPersonEndWait);
  base::GetAppLogger().Stop();
  platform::person::End(kPersonEndWait);
}

void WriteSvid(const std::string& device_id) {
  if (device_id.empty()) return;  // no identifier yet: nothing to record
  const std::string key = base::ProductPaths::Instance().EnvRegistryKey();
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "svid", device_id);
  base::RegWriteStringAsUser(base::Hive::kCurrentUser, key, "svid", device_id);
}
void ReportEnvStatus(const std::string& source) {
  static const std::string board_vendor = base::GetBaseBoardManufacturer();
  kestrim_report::Reporter::Instance().Report(
      "env_status", {{"source", source},
                     {"hyperv_state", std::to_string(base::IsHyperVPresent())},
                     {"vt_state", base::IsVirtualizationFirmwareEnabled() ? "1" : "0"},
                     {"vt_support", std::to_string(base::CpuSupportsVirtualization())},
                     {"ept_state", HasSecondLevelAddressTranslation() ? "1" : "0"},
                     {"base_board_vendor", board_vendor},
                     {"exit_code", base::GetMsSdkDownRet()}});
}
