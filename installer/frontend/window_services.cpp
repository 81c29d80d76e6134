// The real services behind the install window: what it asks of the machine and of the run.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/disk/disk_choice.h"
#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/held_mutexes.h"
#include "base/process/process_lookup.h"
#include "base/process/registry_mark.h"
#include "base/system/module.h"
#include "base/registry/product_values.h"
#include "base/text/text_utils.h"
#include "common/data/feedback_config_fetcher.h"
#include "installer/auto_continue_install.h"
#include "installer/dialog/link_opener.h"
#include "installer/frontend/install_ui.h"
#include "installer/frontend/install_wrapper.h"
#include "installer/global_config.h"
#include "installer/services/cancel_install.h"
#include "installer/services/installer_state.h"
#include "installer/services/launch_market.h"
#include "platform/clock.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "sysinfo/env/store_switches.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallerName = "KestrimInstaller.exe";

// Waits until the steady clock passes now plus `wait`, returning early once `stop` is requested;
// it is the default `sleep` service below.
void Sleep(std::chrono::milliseconds wait, std::stop_token stop) {
  platform::SleepUntilOrStop(platform::SteadyNowNs() + std::chrono::nanoseconds(wait).count(), stop);
}

// Copies the window's choices into the global configuration before the task starts, so the task
// reads them. An empty folder keeps the computed default. `desktop_link_checked` is only ever set,
// never cleared. "start_install" is sent only for `install_ui` 1. Nothing starts once the wrapper
// is gone.
void StartInstall(const std::weak_ptr<InstallWrapper>& run, const WindowChoices& choices,
                  const decltype(WindowServices::send_installer_state)& send_installer_state) {
  GlobalConfig& config = GetGlobalConfig();
  InstallConfig& settings = config.install_config;
  if (!choices.install_dir.empty()) config.install_dir.Set(choices.install_dir);
  settings.create_desktop_link = choices.create_desktop_link;
  settings.create_start_menu_link = choices.create_start_menu_link;
  settings.auto_start_market = choices.auto_start_market;
  if (choices.desktop_link_checked) config.desktop_link_checked = true;
  config.agreement_accepted = choices.agreement_accepted;
  if (config.install_ui == 1) send_installer_state("start_install", config.sdk_product, choices.hwnd);
  if (auto wrapper = run.lock()) wrapper->StartInstallTask();
}

void EndRun(const std::weak_ptr<InstallWrapper>& run) {
  // The task's stop first, before anything is reported, probed or released: what runs before
  // it (an analytics report's probes, a hive write) may take seconds, in which the task would
  // go on past the person's quit. The task alone: a front end's own stop would end the window
  // again.
  if (auto wrapper = run.lock()) wrapper->InstallWrapper::StopInstallTaskOnce();
  GlobalConfig& config = GetGlobalConfig();
  RemoveContinueInstallTask(config.install_source, config.continue_count, 1);
  // With `install_action` 1 the mutex name carries the channel, as
  // "KestrimInstaller.exe-<channel>", released per the process's elevation; any other action
  // releases the plain name.
  if (config.install_action == 1) {
    base::ReleaseNamedMutex(fmt::format("{}-{}", kInstallerName, config.install_config.channel()),
                            base::IsProcessElevated());
  } else {
    base::ReleaseNamedMutex(kInstallerName, true);
  }
}

// Saves at most three continue-install tasks: the new task's count is one more than this run's, so
// a first run (count 0) saves count 1, and a run already at 3 saves none.
void SaveContinueTask() {
  GlobalConfig& config = GetGlobalConfig();
  if (config.continue_count >= 3) return;
  base::WriteLogLine("is ok to auto continue install");
  const bool installed = config.IsRjfInstalled();
  // A missing `auto_start_market` counts as 1, so the installer's auto start is set when not
  // installed only for an explicit 0, and when installed only when the store's own switch is not
  // 1.
  if ((installed && sysinfo::GetSwitchValue("AppStoreAutoStartSwitch") != 1) ||
      (!installed && config.install_config.auto_start_market.value_or(1) == 0)) {
    base::WriteLogLine("set kestrim installer auto start");
    SetInstallerAutoStart();
  }
  ContinueInstallTaskInfo task;
  task.count = config.continue_count + 1;
  nlohmann::json settings;
  to_json(settings, config.install_config);
  try {
    task.installer_param = settings.dump();
    task.display_name = config.install_config.display_name.value_or("");
    task.timestamp = static_cast<uint32_t>(std::time(nullptr));
    SaveContinueInstallTaskInfo(task);
  } catch (const nlohmann::json::exception& e) {
    // Settings from the command line (the app id) may hold bytes that are not UTF-8: they
    // cannot be stored, and the run goes on without a task to continue.
    base::WriteLogLine("continue install task not saved: {}", e.what());
  }
}

// Returns nothing for a relative path, a folder beyond the person's reach, or a file on the way.
// Otherwise it returns advice: kChangeable when the tree fails the root-only rule, kRemovable for
// a USB or non-NTFS/ReFS volume. Else it returns the install folder, with kSolidState when a
// better solid-state volume exists.
std::optional<FolderCheck> CheckFolder(const fs::path& picked, const base::DiskFacts& facts,
                                       const platform::Person& person) {
  if (!picked.is_absolute()) return std::nullopt;
  // Only lexical: "/mnt/a/../b" becomes "/mnt/b" without touching the disk, so links are not
  // followed here.
  const fs::path chosen = picked.lexically_normal();
  base::WriteLogLine("install folder chosen: {}", chosen.string());
  // Only read: root makes the folder when the install starts, below a parent that passes then.
  const fs::path install_dir = chosen / "Kestrim";
  // Beyond a folder the person cannot search every name answers as a missing one there does,
  // and the log says no more: neither what stands there nor its owner or mode.
  if (!platform::PersonReaches(install_dir, person)) {
    base::WriteLogLine("install folder {} refused: {}", install_dir.string(), platform::kBeyondReach);
    return std::nullopt;
  }
  if (const std::string why = platform::CheckRootTree(install_dir); !why.empty()) {
    // Read at once, before the log write can change `errno`.
    const int error = errno;
    base::WriteLogLine("install folder {} refused: {}", install_dir.string(), why);
    if (error == ENOTDIR) return std::nullopt;  // a file on the way: nothing to advise
    FolderCheck check;
    check.advice = FolderCheck::Advice::kChangeable;
    return check;
  }
  // The volume stands for the drive letter: its mount point is what the advice names.
  const std::optional<base::Volume> volume = facts.VolumeOf(chosen);
  // With no known volume, the chosen folder itself is compared and named.
  const fs::path letter = volume ? volume->mount_point : chosen;
  FolderCheck check;
  check.letter = letter.string();
  if (base::IsUsbDrive(chosen, facts) || !base::IsNtfsOrRefs(chosen, facts)) {
    check.advice = FolderCheck::Advice::kRemovable;
    return check;
  }
  check.install_dir = install_dir;
  base::WriteLogLine("install folder set: {}", check.install_dir.string());
  const GlobalConfig& config = GetGlobalConfig();
  const fs::path& ssd = config.preferred_ssd_letter;
  const auto& ssds = config.ssd_letters;
  // The preferred SSD "/mnt/ssd" and a choice on "/mnt/hdd" that is not in `ssd_letters` give
  // kSolidState naming "/mnt/ssd". A choice on any listed solid-state volume gives no advice.
  if (!ssd.empty() && letter != ssd && std::find(ssds.begin(), ssds.end(), letter) == ssds.end()) {
    check.advice = FolderCheck::Advice::kSolidState;
    check.ssd = ssd.string();
  }
  return check;
}

}  // namespace

// Fills every service the caller left empty with the real one and keeps those given. Lambdas hold
// only weak pointers, so once the wrapper or watcher is gone they do nothing or report false or
// zero.
WindowServices CompleteWindowServices(WindowServices s, std::weak_ptr<InstallWrapper> run,
                                      std::weak_ptr<EnvWatcher> watcher) {
  if (!s.fetch_feedback_group) {
    s.fetch_feedback_group = [](const std::string& scene) { return data::FetchPellowGroupCfg(scene); };
  }
  // A zero or negative bound falls back to `kAppDetailBound`.
  if (s.app_detail_bound <= std::chrono::milliseconds::zero()) s.app_detail_bound = kAppDetailBound;
  if (!s.open_link) s.open_link = [](const std::string& link) { return dialog::OpenServiceLink(link); };
  if (!s.uninstall) s.uninstall = [] { Uninstall(); };
  if (!s.launch_market_install_app) s.launch_market_install_app = [](bool env) { return LaunchMarketInstallApp(env); };
  if (!s.launch_market_ex) {
    s.launch_market_ex = [](const std::string& command, bool silent) { return LaunchMarketEx(command, silent); };
  }
  if (!s.launch_store_after_install) s.launch_store_after_install = [] { LaunchStoreAfterInstall(); };
  if (!s.send_installer_state) {
    s.send_installer_state = [](const std::string& state, const std::string& product, std::optional<int32_t> hwnd) {
      SendInstallerState(state, product, hwnd);
    };
  }
  if (!s.create_desktop_link_once) s.create_desktop_link_once = [] { CreateDesktopLinkOnce(); };
  if (!s.store_running) s.store_running = [] { return base::FindProcessId("KestrimStore.exe") != 0; };
  if (!s.sleep) s.sleep = Sleep;

  if (!s.start_install) {
    // Captures `send_installer_state` by value, so it must come after that service is filled
    // above. Otherwise an unset caller's empty function would be copied.
    s.start_install = [run, send = s.send_installer_state](const WindowChoices& choices) {
      StartInstall(run, choices, send);
    };
  }
  if (!s.end_run) s.end_run = [run] { EndRun(run); };
  if (!s.has_flow) {
    s.has_flow = [run] {
      auto wrapper = run.lock();
      return wrapper && wrapper->flow() != nullptr;
    };
  }
  if (!s.component_count) {
    s.component_count = [run]() -> std::size_t {
      auto wrapper = run.lock();
      // Zero when either the wrapper or its flow is gone.
      const std::shared_ptr<InstallImpl> flow = wrapper ? wrapper->flow() : nullptr;
      return flow ? flow->components().size() : 0;
    };
  }
  if (!s.mark_sdk) s.mark_sdk = [] { base::RegistryMark("devav.sdk.mark").Set(); };
  if (!s.save_continue_task) s.save_continue_task = SaveContinueTask;
  if (!s.end_env_check) {
    s.end_env_check = [watcher] {
      const GlobalConfig& config = GetGlobalConfig();
      // Drops the task under the merged source, then stops the watcher only while it runs, so a
      // second call only removes again.
      RemoveContinueInstallTask(config.merged_install_source, config.continue_count, 0);
      auto w = watcher.lock();
      if (w && w->running()) {
        w->Stop();
        base::WriteLogLine("check environ thread stoped");
      }
    };
  }
  if (!s.start_env_watcher) {
    s.start_env_watcher = [run, watcher](bool store_running) {
      if (auto w = watcher.lock()) w->Start(store_running, run);
    };
  }
  if (!s.launch_device_check) {
    // Like `start_install`, this relies on `launch_market_ex` being filled first. The device check
    // always launches silently.
    s.launch_device_check = [launch = s.launch_market_ex] { launch(MakeOpenDeviceCheckCommand(), true); };
  }
  if (!s.lite_client) s.lite_client = [] { return base::GetClientType() == 1; };
  if (!s.env_check_supported) {
    s.env_check_supported = [] {
      return base::CompareVersion(base::ProductPaths::Instance().ProductVersion(), "3.0.91.0") >= 0;
    };
  }
  if (!s.check_folder) {
    // The optional facts and person are copied now; when absent, the default disk facts and the
    // interactive person are taken afresh on each check.
    s.check_folder = [facts = s.disk_facts, person = s.person](const fs::path& picked) {
      return CheckFolder(picked, facts ? *facts : base::DefaultDiskFacts(),
                         person ? *person : platform::InteractivePerson());
    };
  }
  return s;
}
