// Program entry of the installer.

#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/system/module.h"
#include "installer/boot/initialize.h"
#include "installer/boot/ui_role.h"
#include "installer/boot/window_host.h"
#include "installer/global_config.h"
#include "installer/flow/install.h"
#include "installer/flow/reinstall.h"
#include "installer/flow/run_ending.h"
#include "installer/frontend/install_silent.h"
#include "installer/frontend/ui_window_front_end.h"
#include "installer/services/ui_process.h"
#include "kits/archive/bit7z.h"
#include "kits/curl/curl_api.h"
#include "kits/ipc/socket_channel.h"
#include "platform/elevation.h"
#include "platform/library/on_demand_library.h"
#include "platform/person/person.h"
#include "platform/process/stop_signals.h"
#include "platform/text/lines.h"
#include "report/installer_events.h"
#include "sysinfo/diagnosis/diagnosis_worker.h"

namespace {

// How long the end of the run waits for a pack-and-upload the feedback link started.
constexpr std::chrono::milliseconds kDiagnosisStopWait{3000};

// The arguments as one line for the log: blanks, quotes and empty arguments are quoted.
std::string CommandLineText(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (i > 0) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

// Where the run's stop signals go. They are read from the start of the run, so that one during
// start-up cuts what start-up waits for on the services (the self-update check) instead of
// waiting for it. Until the front end stands such a signal is kept; the front end then hears what
// was kept, in order, and every later signal as it comes.
class StopSignalRoute {
 public:
  // On the reader's thread.
  void Heard(int signal, int nth) {
    // The stop reaches the person's process at once, also during start-up.
    platform::person::Stop(installer::kPersonsStopBound);
    std::lock_guard lock(mutex_);
    if (front_end_) {
      front_end_->OnStopSignal(signal, nth);
      return;
    }
    kept_.emplace_back(signal, nth);
    startup_stop_ = true;
    const char* name = sigabbrev_np(signal);
    base::WriteLogLine("signal SIG{} during start-up: the run stops once its front end stands",
                       name != nullptr ? name : "?");
  }
  // On the main thread, once the front end has its flow.
  void HandTo(std::shared_ptr<InstallWrapper> front_end) {
    std::lock_guard lock(mutex_);
    front_end_ = std::move(front_end);
    for (const auto& [signal, nth] : kept_) front_end_->OnStopSignal(signal, nth);
    kept_.clear();
  }
  const std::atomic<bool>* startup_stop() const { return &startup_stop_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<InstallWrapper> front_end_;
  std::vector<std::pair<int, int>> kept_;
  std::atomic<bool> startup_stop_{false};
};

int WinMain(int argc, const char* const* argv) {
  GlobalConfig& config = GetGlobalConfig();
  // Before anything else, so that every later step sees the options.
  config.ParseCommandLine(argc, argv);
  SetCommandLineText(CommandLineText(argc, argv));

  // From here a stop signal, or one kept pending since the start, is heard; once the run has
  // ended it takes nothing back (the reader is gone, the signals stay blocked).
  StopSignalRoute route;
  std::optional<platform::process::StopSignalReader> signals;
  signals.emplace([&route](int signal, int nth) { route.Heard(signal, nth); });
  if (!Initialize(route.startup_stop())) {
    signals.reset();
    Uninitialize();
    return 0;
  }
  if (!signals->reading()) base::WriteLogLine("stop signals cannot be read: they are ignored");
  WriteSvid(kestrim_report::VantorDeviceId());

  // Joined before shut-down: the event must reach the reporter before it stops, and no thread
  // of ours may outlive the entry.
  std::thread env_status;
  try {
    env_status = std::thread(ReportEnvStatus, "KestrimInstaller.exe");
  } catch (const std::system_error& e) {
    base::WriteLogLine("create env_status thread failed: {}", e.what());
  }

  // The window, unless the caller asked for a silent run and no re-install is due; without a
  // display the run goes on silently.
  std::shared_ptr<InstallWrapper> front_end;
  if (config.install_config.install_mode.value_or(0) != 2 || config.IsReinstall()) {
    // Drawn by the UI process, as the person at the desk.
    if (std::unique_ptr<UiProcess> ui = TakeWindowUiProcess()) {
      front_end = UiWindowFrontEnd::Create(std::move(ui));
    } else {
      base::WriteLogLine("install window not available, running silent");
    }
  }
  if (!front_end) front_end = InstallSilent::Create();

  std::shared_ptr<InstallImpl> flow;
  if (!config.IsRjfInstalled()) {
    base::WriteLogLine("not install rjf");
    flow = std::make_shared<Install>(front_end);
  } else if (config.IsInstalledFully()) {
    base::WriteLogLine("already install fully rjf. no actual install");
  } else if (base::HasFlag(config.flags, base::kFlagRelateEngine)) {
    base::WriteLogLine("alreay install engine. target is engine. no actual install");
  } else {
    flow = std::make_shared<Reinstall>(front_end);
  }
  front_end->SetFlow(std::move(flow));
  // From here a stop signal is this front end's quit.
  route.HandTo(front_end);
  front_end->Exec();
  signals.reset();
  // How the run ended: a task or thread of it left running decides the way out below.
  const bool left_running = front_end->ending().left_running();

  if (env_status.joinable()) env_status.join();
  // A diagnosis upload is cancelled, not waited for; it still logs, so before the log stops.
  const bool diagnosis_left = !sysinfo::StopDiagnosisWorkers(kDiagnosisStopWait);
  Uninitialize();
  const int code = config.error_code.load();
  // A task or diagnosis worker left running after the stop's wait still uses process-wide
  // objects: end the process without running their destructors and exit handlers under it,
  // only what must go with the process (std::at_quick_exit: the machine id's shared name).
  if (left_running || diagnosis_left) std::quick_exit(code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by a run of ours to draw for the person at the desk: nothing of a run starts here.
  // The person's own process: ^C or ^\ at the person's terminal ends its window (the window gone,
  // for root the person's quit), but ^Z does not freeze it.
  if (argc == 2 && std::string_view(argv[1]) == kUiRoleArgument) {
    platform::process::IgnoreTerminalStops();
    return RunUiRole(kUiLinkFd);
  }
  // Started by root's run to act in the person's space with the person's rights: it serves
  // root's requests until root closes the socket, and starts nothing of a run.
  if (argc == 2 && std::string_view(argv[1]) == platform::person::kPersonRoleArgument) {
    platform::process::IgnoreTerminalStops();
    kits::ipc::ServeInThePersonsProcess();
    return platform::person::RunPersonsProcess(platform::person::kPersonLinkFd);
  }
  // Before any thread starts, so that every thread inherits the mask: a stop signal is read by
  // the run's one reader, never acted on where it lands. An ordinary user's process that waits
  // for the elevated run below keeps them blocked too: ^C, ^\ and ^Z at the terminal reach root's
  // run, which stops and ends, and this process then ends with its exit code.
  platform::process::BlockStopSignals();
  // An ordinary user's run goes on as root through pkexec, before anything is written.
  std::ostringstream refusal;
  if (const auto code = platform::RelaunchElevatedIfNeeded(argc, argv, refusal)) {
    std::cerr << refusal.str() << std::flush;
    // Started from a file manager, nobody reads the error stream: a display shows the reason too.
    const std::string reason(platform::Trim(refusal.str()));
    if (!reason.empty()) ShowNoticeOnDisplay("KestrimInstaller.exe", reason);
    return *code;
  }
  // The folder beside the executable is held now, before a predecessor that started this run
  // from its self-update download removes that folder (base/system/module.h).
  base::HeldModuleFolder();
  // libcurl and the archive plugin's libraries take several milliseconds each to map; the first
  // request comes well after the log, settings and stores are set up, the extraction later
  // still. Not before the relaunch above: that process only waits for the elevated run.
  const platform::LoadAhead load_ahead([] {
    kits::curl::LoadCurl();
    bit7z::MapPluginLibraries();
  });
  return WinMain(argc, argv);
}
