// A quit at every point of a run, against root's window front end and the real install flow:
// the window goes (its link ends) or the person quits (the window's "cancel_install",
// "uninstall" and exit) while the test holds the install task at that point, and lets it go on
// only once root has asked the task to stop. On a fresh machine or over an older install whose
// registration was left unfinished, with and without the rollback flag: whatever the point, the
// exit code, the states the caller heard, the machine hive, the desktop link and the install
// tree tell the same: the product installed by this run, or the row of the quit table; and the
// take-back never runs beside the task nor after an install that completed. At the stop's bound
// (on the test's clock) a "Setup.exe" ends just inside or just after it, the failure path held
// past it. A stop signal (^C at the person's terminal, a shutdown) is one more source of the
// quit, read as root's run reads it: each case ends as the window gone does, and a second
// signal while the stop waits changes nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/install/install_flags.h"
#include "base/ipc/client_type.h"
#include "base/ipc/ipc_layer.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "base/text/md5.h"
#include "report/reporter.h"
#include "sysinfo/env/env_info_builder.h"
#include "installer/dialog/dialog_services.h"
#include "installer/flow/install.h"
#include "installer/flow/install_state.h"
#include "installer/frontend/ui_window_front_end.h"
#include "installer/global_config.h"
#include "installer/shell/desktop_files.h"
#include "installer/shell/shortcut.h"
#include "platform/folders.h"
#include "platform/process/stop_signals.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/http/loopback_services.h"
#include "tests/support/http/test_server.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// How long a test waits for a step of a slow machine before it gives its verdict: what is left of
// the test's limit as it waits (tests/support/time_limit.h), so that a step that never comes
// fails the test here, with its message, before CTest ends it, however many waits came before.
struct VerdictBound {
  operator std::chrono::milliseconds() const { return testing_support::TimeLeft(); }
};
constexpr VerdictBound kVerdictBound;

// Where the test holds the install task.
enum class Point {
  kBeforeDownload,      // asking for the component list
  kDuringDownload,      // the archive's transfer
  kAfterDownload,       // the download stage's "complete", before the install stage
  kDuringExtraction,    // the component's "Installing", its extraction ahead
  kDuringSetup,         // "Setup.exe" waiting at its gate
  kDuringRegistration,  // the OEM counter, the registration's last write
  kAfterCompletion,     // nothing held: the task has finished
};

// The window goes, the person quits, or a stop signal comes (root's reader hears it: SIGINT, or
// SIGTERM) and the window closes when root tells it to; or the caller stops the run.
enum class Quit { kWindowGone, kPersons, kSignal, kSigterm, kCallersStop };

// What the machine holds before the run.
enum class Machine {
  kFresh,
  // An older client whose registration was left unfinished (its pending mark set): installed
  // anew over it.
  kOlder,
};

// Where, against the stop's bound, the step under way ("Setup.exe") ends.
enum class Bound {
  kFar,          // the bound never passes
  kStepInside,   // just inside; the failure path held until the bound passed
  kStepAfter,    // just after
  // "Setup.exe" ends just inside; the task, held on its way to its next safe point, reaches it
  // just after.
  kStepInsideSafePointAfter,
  // The step under way (the extraction, "Setup.exe") ends just inside; the bound passes at its
  // end, before the task takes in how the stop found it.
  kStepEndAfter,
};

struct Case {
  Point point;
  Quit quit;
  Machine machine = Machine::kFresh;
  bool rollback = true;
  Bound bound = Bound::kFar;
  // Given "--download-directory": the run downloads the archive into a folder of its own there.
  bool named_download = false;
  // The component list comes from the services (on 127.0.0.1), whose answer stalls until they
  // end: the quit comes while the request waits.
  bool stalled_services = false;
  // The request's environment record is built by its real probes, slow ones: the quit comes
  // while the first one runs, and each one started after the stop lasts past the stop's bound.
  bool slow_probes = false;
  // The analytics report root sends as it ends the run has a slow probe: while it runs, the task
  // goes on unless it was asked to stop first.
  bool slow_report_probe = false;
};

constexpr char kOlderVersion[] = "3.0.0.0";
constexpr char kThisVersion[] = "5.1.0.2";

// A point the task waits at until the test lets it go.
class Hold {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  // Reached, without waiting: the task waits elsewhere.
  void Reach() {
    std::lock_guard lock(mutex_);
    reached_ = true;
    cv_.notify_all();
  }
  bool Reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kVerdictBound), [this] { return reached_; });
  }
  bool ReachedNow() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

fs::path Root() { return testing_support::SandboxRootOfTest(); }
fs::path Marks() { return Root() / "marks.txt"; }
fs::path SetupGate() { return Root() / "setup-gate"; }
fs::path QuitGate() { return Root() / "quit-gate"; }

void Mark(const std::string& line) { std::ofstream(Marks(), std::ios::app) << line << '\n'; }

// The component's "Setup.exe": marks its start and end, waits at its gate when there is one,
// and puts this run's product in the install folder, with the launcher the desktop link starts;
// it fails when its gate says "fail".
std::string SetupScript(const fs::path& install_dir) {
  // The launcher's place below this case's install folder: the version folder as the paths name it.
  const fs::path launcher =
      install_dir / "Application" / installer::shell::LauncherPath().parent_path().filename() / "KestrimLauncher.exe";
  return fmt::format(
      "#!/bin/sh\necho 'setup start' >> '{0}'\nword=\n[ -p '{1}' ] && read -r word < '{1}'\n"
      "mkdir -p '{2}/Application' && : > '{2}/Application/this-run'\n"
      "mkdir -p '{3}' && printf '#!/bin/sh\\n' > '{4}' && chmod 0755 '{4}'\necho 'setup end' >> '{0}'\n"
      "[ \"$word\" = fail ] && exit 1\nexit 0\n",
      Marks().string(), SetupGate().string(), install_dir.string(), launcher.parent_path().string(),
      launcher.string());
}

// The stand-in UI process: takes the window, starts the install, then waits for the test's
// word on its gate: "gone" ends it (the link's end), "person" sends what the window's confirmed
// quit sends (the box's "cancel_install", the rollback flag's "uninstall", the exit), "signal"
// ends it once root said "close".
fs::path WriteStandIn() {
  const fs::path script = Root() / "stand-in-ui";
  std::ofstream out(script);
  out << "#!/usr/bin/python3\nimport json, os, socket\n"
      << "link = socket.socket(fileno=3)\nlink.send(b'{\"kind\":\"alive\"}')\nlink.recv(1 << 20)\n"
      << "def send(record): link.send(json.dumps(record).encode())\n"
      << "send({'kind': 'start', 'install_dir': '', 'create_desktop_link': 1, 'create_start_menu_link': 0,\n"
      << "      'auto_start_market': 1, 'desktop_link_checked': 0, 'agreement_accepted': 1})\n"
      << "with open('" << QuitGate().string() << "') as gate: how = gate.readline().strip()\n"
      << "if how == 'person':\n"
      << "    send({'kind': 'service', 'name': 'cancel_install'})\n"
      << "    send({'kind': 'service', 'name': 'uninstall'})\n"
      << "    send({'kind': 'exit'})\n"
      << "    send({'kind': 'closed'})\n"
      << "if how == 'signal':\n"
      << "    while True:\n"
      << "        data = link.recv(1 << 20)\n"
      << "        if not data or json.loads(data).get('kind') == 'close': break\n"
      << "os._exit(0)\n";
  out.close();
  fs::permissions(script, fs::perms(0755));
  return script;
}

// Writes `word` into the FIFO at `path`, waiting for its reader.
bool Tell(const fs::path& path, const std::string& word) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string line = word + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written;
}

// The product key at the end.
enum class Key {
  kNone,               // no product key
  kAsBefore,           // as the machine held it before the run (the older install's, or none)
  kPending,            // this run's folder and the pending mark; the version as before
  kPendingThisVersion, // this run's folder, version and the pending mark
  kRegistered,         // this run's folder and version, no pending mark
};

// A row of the quit table (docs/window-and-elevation.md), for a quit at `point` whose step
// ended within the stop's bound or outlasted it (`given_up`).
struct Row {
  Point point;
  bool given_up = false;
  int exit_code = 0;
  bool install_begun = false;  // the caller heard "BeginInstall"
  bool installed = false;      // the caller heard "Installed"; the product of this run stands, registered
  Key key = Key::kNone;
  bool setup_files = false;    // what this run's "Setup.exe" put in place is there (unless taken back)
  bool take_back = false;      // with the rollback flag, the window's quit takes the install back
};

const Row kQuitTable[] = {
    {.point = Point::kBeforeDownload, .exit_code = kInstDownloadStopped, .take_back = true},
    {.point = Point::kDuringDownload, .exit_code = kInstDownloadStopped, .take_back = true},
    {.point = Point::kAfterDownload, .exit_code = kInstTaskStopped, .take_back = true},
    {.point = Point::kDuringExtraction, .exit_code = kInstTaskStopped, .install_begun = true, .take_back = true},
    {.point = Point::kDuringSetup,
     .exit_code = kInstTaskStopped,
     .install_begun = true,
     .setup_files = true,
     .take_back = true},
    {.point = Point::kDuringRegistration,
     .exit_code = kInstSuccess,
     .install_begun = true,
     .installed = true,
     .key = Key::kRegistered,
     .setup_files = true},
    {.point = Point::kAfterCompletion,
     .exit_code = kInstSuccess,
     .install_begun = true,
     .installed = true,
     .key = Key::kRegistered,
     .setup_files = true},
    // A step that outlasts the bound: the task is given up on, the product key stays as the
    // bound found it, and nothing is taken back beside what may still run.
    {.point = Point::kBeforeDownload, .given_up = true, .exit_code = kInstTaskStopped, .key = Key::kAsBefore},
    {.point = Point::kDuringDownload, .given_up = true, .exit_code = kInstTaskStopped, .key = Key::kAsBefore},
    {.point = Point::kAfterDownload, .given_up = true, .exit_code = kInstTaskStopped, .key = Key::kAsBefore},
    {.point = Point::kDuringExtraction,
     .given_up = true,
     .exit_code = kInstTaskStopped,
     .install_begun = true,
     .key = Key::kPending},
    {.point = Point::kDuringSetup,
     .given_up = true,
     .exit_code = kInstTaskStopped,
     .install_begun = true,
     .key = Key::kPending,
     .setup_files = true},
    {.point = Point::kDuringRegistration,
     .given_up = true,
     .exit_code = kInstTaskStopped,
     .install_begun = true,
     .key = Key::kPendingThisVersion,
     .setup_files = true},
};

// What a case ends with: its row, as the quit's source and the machine have it.
struct Expected {
  Row row;
  bool cancel_install = false;  // root's window told the caller "cancel_install"
  bool take_back = false;       // the uninstaller ran (after the task ended)
  bool this_run_files = false;  // what this run's "Setup.exe" put in place
  bool older_files = false;     // the older install's files
};

class QuitPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& config = GetGlobalConfig();
    config.install_config.app_id = "";
    config.sdk_product = "";
    config.install_action = 0;
    config.install_ui = 0;
    config.full_install = true;
    config.flags = base::kFlagRollbackOnFailure;
    config.install_config.channel_id = 3001;
    config.install_config.client_type = -1;
    // No product on the machine: the take-back is asked for.
    ASSERT_FALSE(config.IsRjfInstalled());
    IpcInit(ipc::kInstaller);
  }
  void TearDown() override {
    kestrim_report::Reporter::Instance().SetDelivery({});
    UiProcess::SetProgramForTest({});
    dialog::SetDialogServices({});
    SetInstallStateSaver({});
  }

  // Every quit of `quits` at the start while the services' answer stalls (with `slow_probes`:
  // while the request's environment record is built by slow probes).
  void RunWithStalledServices(std::initializer_list<Quit> quits, bool slow_probes = false) {
    base::GetAppLogger().Start("kestrim_install");
    for (const Quit quit : quits) {
      for (const Machine machine : {Machine::kFresh, Machine::kOlder}) {
        for (const bool rollback : {true, false}) {
          const Case c{.point = Point::kBeforeDownload, .quit = quit, .machine = machine, .rollback = rollback,
                       .stalled_services = !slow_probes, .slow_probes = slow_probes};
          SCOPED_TRACE(Describe(c) + (slow_probes ? ", the probes are slow" : ", the services' answer stalls"));
          Run(c);
          // The first case that fails says why; the next ones would only wait on what it left.
          if (HasFailure()) return;
        }
      }
    }
    base::GetAppLogger().Stop();
    const std::string log = testing_support::ReadInstallLog();
    EXPECT_NE(log.find("client update request cut: the install task was asked to stop"), std::string::npos);
    EXPECT_EQ(log.find("NotifyAbandoned"), std::string::npos) << log;
    EXPECT_EQ(log.find("install task left running"), std::string::npos) << log;
  }

  // One run, quit at the case's point as it says.
  void Run(const Case& c) {
    const Point point = c.point;
    // The services, when the case asks them for the list: they outlive the run's task.
    std::optional<testing_support::LoopbackServices> services_host;
    if (c.stalled_services) {
      services_host.emplace();
      services_host->server().Handle("POST", kClientUpdatePath,
                                     [](const testing_support::ReceivedRequest&) { return testing_support::Reply{200, "{}"}; });
      services_host->server().SetFault(kClientUpdatePath, {.stall_after = 0});
    }
    const fs::path case_root =
        Root() / fmt::format("case-{}-{}-{}-{}-{}", static_cast<int>(point), static_cast<int>(c.quit),
                             static_cast<int>(c.machine), c.rollback, static_cast<int>(c.bound));
    GlobalConfig& config = GetGlobalConfig();
    config.flags = c.rollback ? base::kFlagRollbackOnFailure : 0;
    config.error_code = 0;
    config.registration_done = false;
    config.desktop_link_checked = false;
    config.data_dir = case_root / "var/lib/KestrimData";
    config.component_dir.Set(config.data_dir / "Component");
    config.install_dir.Set(case_root / "opt/Quorvix/Kestrim");
    const std::string& key = base::ProductPaths::Instance().product_key;
    base::RegDeleteKeyTreeAsUser(base::Hive::kLocalMachine, key);
    base::RegDeleteKeyTreeAsUser(base::Hive::kCurrentUser, key);
    fs::remove(platform::FolderPath(platform::Folder::kDesktop) / (installer::shell::GetShortcutTitle() + ".desktop"));
    fs::remove(Marks());
    fs::remove(SetupGate());
    fs::remove(QuitGate());
    ASSERT_EQ(mkfifo(QuitGate().c_str(), 0600), 0);
    if (point == Point::kDuringSetup) {
      ASSERT_EQ(mkfifo(SetupGate().c_str(), 0600), 0);
    }
    if (c.machine == Machine::kOlder) {
      // Its files, its version and its folder, and the mark that its registration never ended.
      fs::create_directories(config.install_dir.Get() / "Application");
      std::ofstream(config.install_dir.Get() / "Application/older-run").close();
      ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "Version", kOlderVersion));
      ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "InstallPath",
                                             config.install_dir.Get().string()));
      ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, key, base::kRegistrationPendingValue, 1));
    }

    // The client component, in the download folder unless the run is to download it.
    fs::create_directories(config.component_dir.Get());
    const fs::path archive = config.component_dir.Get() / "Kestrim.7z";
    std::vector<testing_support::ArchiveEntry> entries = testing_support::ClientKeyFiles();
    entries.push_back({"Setup.exe", SetupScript(config.install_dir.Get()), 0755, false, ""});
    testing_support::Write7z(archive, entries);
    data::ClientUpdateInfo info;
    info.version = kThisVersion;
    info.components.push_back({fs::file_size(archive), ComponentType::kClient, "Kestrim",
                               "http://127.0.0.1:1/Kestrim.7z", base::FileMd5Hex(archive), "1.0"});
    // Before the download it is there already: a stop during the request ends the run before
    // the download folder is checked.
    if (point == Point::kDuringDownload) fs::remove(archive);
    // A folder the person named, which passes the root-only rule: the archive comes from the
    // second download into the run's own folder there.
    const fs::path named = case_root / "downloads";
    config.download_directory.clear();
    if (c.named_download) {
      fs::create_directories(named);
      fs::permissions(named, fs::perms(0755));
      config.download_directory = named;
    }

    // The states as the caller hears them; the held ones as the kept table gets them ("paused"
    // for both): the download stage's "complete" is the first without lengths (the archive is
    // in the download folder, so no "active" comes before it), the component's "Installing" the
    // one with its index.
    testing_support::StateListener caller(true);
    Hold hold;
    bool held = false;
    // A step given up on is held inside it: the extraction once begun, the download in its second
    // client after the first one failed (a transfer that does not heed the stop).
    const bool given_up = c.bound == Bound::kStepAfter;
    SetInstallStateSaver([&](const PackageStateRecord& record) {
      const bool at_point =
          !(given_up && point == Point::kDuringExtraction) && record.status == "paused" &&
          ((point == Point::kAfterDownload && record.completedLength.empty()) ||
           (point == Point::kDuringExtraction && record.completedLength == "0" && record.totalLength == "1"));
      if (at_point && !std::exchange(held, true)) hold.Wait();
      return true;
    });
    std::mutex calls_mutex;
    std::vector<std::string> calls;
    dialog::DialogServices dialogs;
    dialogs.send_cancel_install = [&] {
      std::lock_guard lock(calls_mutex);
      calls.push_back("cancel_install");
    };
    dialog::SetDialogServices(std::move(dialogs));
    // The failure path, held at its report of the cancellation (after the product key went).
    Hold failure_path;
    // The way from the ended "Setup.exe" to the next safe point, held at the component's end.
    Hold after_step;
    // The step's end after the stop was asked.
    Hold step_end;
    const bool at_bound = c.bound != Bound::kFar;
    std::shared_ptr<Install> flow;
    // The slow report probe: whether the task had been asked to stop when it began.
    std::atomic<bool> probe_ran{false};
    std::atomic<bool> stop_asked_before_probe{false};
    kestrim_report::Reporter::Instance().SetDelivery([&](const std::string& code, const base::EventParams& params) {
      if (c.slow_report_probe && code == "auto_continue_install" && !probe_ran.exchange(true)) {
        stop_asked_before_probe = flow->control() == kControlStopped;
        // The probe's seconds: the task goes on from the held point meanwhile, until it settles,
        // or until its "Setup.exe" starts.
        hold.Release();
        testing_support::WaitUntil(
            [&] {
              return flow->WaitSettled(0ms) ||
                     testing_support::ReadText(Marks()).find("setup start") != std::string::npos;
            },
            kVerdictBound);
      }
      if (c.bound == Bound::kStepInsideSafePointAfter && code == "installer_stage" && params.at("state") == "3" &&
          params.at("begin") == "0") {
        after_step.Wait();
      }
      const auto result = params.find("result");
      if (at_bound && code.ends_with("_complete") && result != params.end() && result->second == "-2") {
        failure_path.Wait();
      }
    });

    UiProcess::SetProgramForTest(WriteStandIn());
    std::string failure;
    std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
    ASSERT_TRUE(ui) << failure;
    json alive;
    ASSERT_EQ(ui->link().Receive(kVerdictBound, alive), ui_link::Received::kRecord);

    WindowServices s;
    s.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };
    s.send_installer_state = [](const std::string&, const std::string&, std::optional<int32_t>) {};
    // The product's uninstaller, as the take-back starts it: it marks whether the task could
    // still run, and takes this run's product away.
    s.uninstall = [&] {
      Mark(fmt::format("take-back, task finished {}", flow && flow->IsFinished()));
      std::error_code ec;
      fs::remove_all(GetGlobalConfig().install_dir.Get() / "Application", ec);
    };
    auto front = UiWindowFrontEnd::Create(std::move(ui), std::move(s));
    front->set_hang_bound(10min);
    // The bound: never passed, or the real one on the test's clock, passed when the test says.
    std::atomic<int64_t> now_ns{0};
    constexpr std::chrono::milliseconds kBound = 3s;
    const bool on_test_clock = at_bound || c.slow_probes;
    front->set_stop_wait(on_test_clock ? kBound : kVerdictBound);
    // The stop takes its deadline at its first look at the clock: the bound passes only after it.
    std::atomic<bool> deadline_taken{false};
    if (on_test_clock) {
      front->set_stop_clock([&] {
        const int64_t now = now_ns.load();
        deadline_taken = true;
        return now;
      });
    }
    const auto pass_bound = [&] {
      EXPECT_TRUE(testing_support::WaitUntil([&] { return deadline_taken.load(); }, kVerdictBound));
      now_ns += std::chrono::nanoseconds(kBound).count() + 1;
    };

    InstallServices services;
    std::atomic<bool> probes_ended{false};
    services.request_client_update_info = [&](const ClientUpdateHooks& cut) {
      if (c.stalled_services || c.slow_probes) {
        ClientUpdateHooks hooks = cut;
        hooks.env_info = [&](const std::function<bool()>& stopped) -> std::optional<EnvInfo> {
          if (!c.slow_probes) return EnvInfo{};
          // The real record, each probe at the test's pace: the first one ends once root asked
          // the task to stop, and each one started after that lasts past the stop's bound.
          int probes = 0;
          std::optional<EnvInfo> built = BuildEnvInfo([&] {
            if (++probes == 2) {
              hold.Reach();
              testing_support::WaitUntil([&] { return flow->control() == kControlStopped; }, kVerdictBound);
            } else if (probes > 2 && flow->control() == kControlStopped) {
              pass_bound();
              testing_support::WaitUntil([&] { return flow->abandoned(); }, kVerdictBound);
            }
            return stopped();
          });
          probes_ended = true;
          return built;
        };
        return RequestClientUpdateInfo(hooks);
      }
      if (point == Point::kBeforeDownload) hold.Wait();
      return std::optional<data::ClientUpdateInfo>(info);
    };
    services.fallback_download = [&](const std::string&, const fs::path& target, const std::function<void(double)>&,
                                     const std::atomic<bool>* cancel) {
      // The transfer stays under way until the stop ends it, or past the bound when given up.
      if (point == Point::kDuringDownload && given_up) hold.Wait();
      if (point == Point::kDuringDownload && !given_up) {
        hold.Reach();
        testing_support::WaitUntil([&] { return cancel->load(); }, kVerdictBound);
      }
      base::HttpResponse response;
      response.error_code = -1;
      std::error_code ec;
      if (c.named_download && point != Point::kDuringDownload && fs::copy_file(archive, target, ec)) {
        response.error_code = 0;
        response.http_code = 200;
      }
      return response;
    };
    services.update_oem_counter = [&](const std::string&) {
      if (point == Point::kDuringRegistration) hold.Wait();
      return true;
    };
    services.downloader_options.connect_timeout = 1000ms;
    flow = std::make_shared<Install>(front, services);
    flow->set_sleeper([](std::chrono::milliseconds) {});
    if (given_up && point == Point::kDuringExtraction) {
      flow->set_before_extraction([&](int) { hold.Wait(); });
    }
    if (c.bound == Bound::kStepEndAfter) {
      flow->set_at_step_end([&] {
        if (flow->control() == kControlStopped) step_end.Wait();
      });
    }
    front->SetFlow(flow);
    // The run's stop signals, read as main reads them; each one the front end heard is counted.
    std::atomic<int> signals_heard{0};
    platform::process::StopSignalReader signals([&](int signal, int nth) {
      front->OnStopSignal(signal, nth);
      signals_heard = nth;
    });
    ASSERT_TRUE(signals.reading());

    std::thread driver([&] {
      if (point == Point::kAfterCompletion) {
        EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->IsFinished(); }, kVerdictBound));
      } else if (point == Point::kDuringSetup) {
        EXPECT_TRUE(testing_support::WaitUntil(
            [&] { return testing_support::ReadText(Marks()).find("setup start") != std::string::npos; }, kVerdictBound));
      } else if (c.stalled_services) {
        EXPECT_TRUE(testing_support::WaitUntil([&] { return services_host->server().StallsInProgress() > 0; },
                                               kVerdictBound));
      } else if (c.slow_probes) {
        // Held in the question before the second probe: probes that never ask end first.
        EXPECT_TRUE(testing_support::WaitUntil([&] { return hold.ReachedNow() || probes_ended.load(); }, kVerdictBound) &&
                    hold.ReachedNow())
            << "the probes ran to their end without asking whether the task was stopped";
      } else {
        EXPECT_TRUE(hold.Reached()) << "the task never reached the held point";
      }
      if (c.quit == Quit::kSignal) signals.Raise(SIGINT);
      if (c.quit == Quit::kSigterm) signals.Raise(SIGTERM);
      // The stand-in ends once root said "close", as after a signal.
      EXPECT_TRUE(Tell(QuitGate(), c.quit == Quit::kWindowGone ? "gone" : c.quit == Quit::kPersons ? "person" : "signal"));
      if (c.quit == Quit::kCallersStop) front->StopInstallTaskOnce();
      if (point == Point::kAfterCompletion) return;
      // Root has asked the task to stop: only now does it go on from the held point.
      EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->control() == kControlStopped || flow->IsFinished(); },
                                             kVerdictBound) &&
                  flow->control() == kControlStopped)
          << "the task was not asked to stop";
      if (c.quit == Quit::kSignal || c.quit == Quit::kSigterm) {
        // Another signal while the stop waits: heard, and the same request.
        signals.Raise(c.quit == Quit::kSignal ? SIGTERM : SIGINT);
        EXPECT_TRUE(testing_support::WaitUntil([&] { return signals_heard.load() == 2; }, kVerdictBound));
      }
      const auto settled_or_given_up = [&] { return flow->WaitSettled(0ms) || flow->abandoned(); };
      switch (c.bound) {
        case Bound::kFar:
          if (point == Point::kDuringSetup) {
            EXPECT_TRUE(Tell(SetupGate(), "go"));
          } else {
            hold.Release();
          }
          break;
        case Bound::kStepInside:
          // "Setup.exe" ends, the task reaches its safe point and its failure path is held
          // while the bound passes; it goes on once the stop has given its word.
          EXPECT_TRUE(Tell(SetupGate(), "go"));
          EXPECT_TRUE(failure_path.Reached()) << "the failure path never ran";
          pass_bound();
          EXPECT_TRUE(testing_support::WaitUntil(settled_or_given_up, kVerdictBound));
          failure_path.Release();
          break;
        case Bound::kStepAfter:
          // The bound passes while the step runs; it ends ("Setup.exe" failing) once the stop
          // gave up on the task, whose failure path, should it run, is let go at once.
          pass_bound();
          EXPECT_TRUE(testing_support::WaitUntil(settled_or_given_up, kVerdictBound));
          if (point == Point::kDuringSetup) {
            EXPECT_TRUE(Tell(SetupGate(), "fail"));
          } else {
            hold.Release();
          }
          EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->IsFinished() || failure_path.ReachedNow(); },
                                                 kVerdictBound));
          failure_path.Release();
          EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->IsFinished(); }, kVerdictBound));
          break;
        case Bound::kStepEndAfter:
          // The step ends; the bound passes while the task is held at its end. The task goes on
          // once the stop gave up on it.
          if (point == Point::kDuringSetup) {
            EXPECT_TRUE(Tell(SetupGate(), "go"));
          } else {
            hold.Release();
          }
          EXPECT_TRUE(step_end.Reached()) << "the task never reached its step's end";
          pass_bound();
          EXPECT_TRUE(testing_support::WaitUntil(settled_or_given_up, kVerdictBound));
          step_end.Release();
          EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->IsFinished() || failure_path.ReachedNow(); },
                                                 kVerdictBound));
          failure_path.Release();
          EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->IsFinished(); }, kVerdictBound));
          break;
        case Bound::kStepInsideSafePointAfter:
          // The bound passes after "Setup.exe" ended, while its task is on its way to its safe
          // point.
          EXPECT_TRUE(Tell(SetupGate(), "go"));
          EXPECT_TRUE(after_step.Reached()) << "the task never went on after Setup.exe";
          pass_bound();
          EXPECT_TRUE(testing_support::WaitUntil(settled_or_given_up, kVerdictBound));
          after_step.Release();
          EXPECT_TRUE(testing_support::WaitUntil([&] { return flow->IsFinished() || failure_path.ReachedNow(); },
                                                 kVerdictBound));
          failure_path.Release();
          break;
      }
    });
    front->Exec();
    driver.join();
    hold.Release();
    after_step.Release();
    step_end.Release();
    failure_path.Release();
    front.reset();

    ASSERT_TRUE(flow->IsFinished());
    const Expected expected = ExpectedOf(c);
    const std::string marks = testing_support::ReadText(Marks());
    std::vector<std::string> states;
    testing_support::WaitUntil(
        [&] {
          states.clear();
          for (const json& state : caller.States(100ms)) states.push_back(state.at("status").get<std::string>());
          // A run that failed already has said why: the states it heard are its record.
          return (!states.empty() && states.back() == (expected.row.installed ? "Installed" : "removed")) ||
                 HasFailure();
        },
        kVerdictBound);
    SCOPED_TRACE(fmt::format("states: {}\nmarks:\n{}", fmt::join(states, ", "), marks));
    EXPECT_EQ(config.error_code.load(), expected.row.exit_code);
    if (c.slow_report_probe) {
      EXPECT_TRUE(probe_ran.load()) << "the run's end sent no report";
      EXPECT_TRUE(stop_asked_before_probe.load()) << "the report's probe ran before the task was asked to stop";
      EXPECT_EQ(marks.find("setup start"), std::string::npos) << "Setup.exe started after the quit";
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), expected.row.installed ? "Installed" : "removed");
    EXPECT_EQ(std::count(states.begin(), states.end(), "BeginInstall") == 1, expected.row.install_begun);
    EXPECT_EQ(std::count(states.begin(), states.end(), "Installed") == 1, expected.row.installed);
    {
      std::lock_guard calls_lock(calls_mutex);
      EXPECT_EQ(calls, expected.cancel_install ? std::vector<std::string>{"cancel_install"} : std::vector<std::string>{});
    }
    // The take-back: once, after every "Setup.exe" ended and the task finished.
    const std::size_t take_back = marks.find("take-back");
    EXPECT_EQ(take_back != std::string::npos, expected.take_back);
    if (take_back != std::string::npos) {
      EXPECT_EQ(marks.find("take-back", take_back + 1), std::string::npos);
      EXPECT_NE(marks.find("take-back, task finished true"), std::string::npos);
      EXPECT_EQ(marks.find("setup start", take_back), std::string::npos);
      const std::string before = marks.substr(0, take_back);
      EXPECT_EQ(before.find("setup start") != std::string::npos, before.find("setup end") != std::string::npos);
    }
    // What is left: this run's product, registered, with its desktop link; the product key as
    // the bound found it; or no product key. The older install and this run share the folder.
    const bool pending = base::RegTryReadQwordHklm(key, base::kRegistrationPendingValue);
    const std::string version = base::RegReadStringAsUser(base::Hive::kLocalMachine, key, "Version", "");
    const std::string install_path = base::RegReadStringAsUser(base::Hive::kLocalMachine, key, "InstallPath", "");
    const std::string folder = config.install_dir.Get().string();
    const bool older = c.machine == Machine::kOlder;
    struct KeyValues {
      bool pending;
      std::string version;
      std::string install_path;
    } want{};
    switch (expected.row.key) {
      case Key::kNone: want = {false, "", ""}; break;
      case Key::kAsBefore: want = older ? KeyValues{true, kOlderVersion, folder} : KeyValues{false, "", ""}; break;
      case Key::kPending: want = {true, older ? kOlderVersion : "", folder}; break;
      case Key::kPendingThisVersion: want = {true, kThisVersion, folder}; break;
      case Key::kRegistered: want = {false, kThisVersion, folder}; break;
    }
    EXPECT_EQ(pending, want.pending);
    EXPECT_EQ(version, want.version);
    EXPECT_EQ(install_path, want.install_path);
    EXPECT_EQ(fs::exists(config.install_dir.Get() / "Application/this-run"), expected.this_run_files);
    EXPECT_EQ(fs::exists(config.install_dir.Get() / "Application/older-run"), expected.older_files);
    EXPECT_EQ(fs::exists(platform::FolderPath(platform::Folder::kDesktop) /
                         (installer::shell::GetShortcutTitle() + ".desktop")),
              expected.row.installed);
    // Root's log names the step the task was given up in (LeftLineNames).
    if (expected.row.given_up) {
      const fs::path extracted = Install::ExtractionFolder(info.components.front());
      left_lines_.push_back({LeftLineNames(point, c.bound, archive, extracted),
                             point == Point::kDuringExtraction || point == Point::kDuringSetup});
    }
    // Whatever the end, the run's own folder in the named one is gone (the flow still stands:
    // a task given up on never gets to remove it itself).
    // The request was cut as the stop came: nothing more was asked of the services.
    if (c.stalled_services) {
      EXPECT_EQ(services_host->server().CountOf(kClientUpdatePath), 1u);
    }
    if (c.named_download) {
      std::vector<std::string> left;
      std::error_code ec;
      for (fs::directory_iterator it(named, ec), end; !ec && it != end; it.increment(ec)) {
        left.push_back(it->path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{}) << "left in the named download folder";
      config.download_directory.clear();
    }
  }

  // What root's log must name for each run whose task the stop gave up on: the step it was in
  // and what it may leave, or the "Setup.exe" that runs on (none once it ended).
  static std::vector<std::string> LeftLineNames(Point point, Bound bound, const fs::path& archive,
                                                const fs::path& extracted) {
    if (point == Point::kDuringSetup && bound == Bound::kStepEndAfter) return {"next safe point", "the product key"};
    switch (point) {
      case Point::kBeforeDownload: return {"the component list request", "nothing on the machine"};
      case Point::kDuringDownload:
        return {"downloading " + archive.string(), "partial download beside " + archive.string()};
      case Point::kDuringExtraction:
        return {"extracting " + archive.string() + " into " + extracted.string(), "extracted so far"};
      case Point::kDuringSetup: return {(extracted / "Setup.exe").string() + " runs on, process "};
      case Point::kDuringRegistration: return {"the registration", "pending mark"};
      case Point::kAfterDownload:
      case Point::kAfterCompletion: break;
    }
    return {"next safe point", "the product key"};
  }
  struct LeftRun {
    std::vector<std::string> names;
    // Given up in a step (the extraction, "Setup.exe"): the task ends at that step's end.
    bool in_step = false;
  };
  std::vector<LeftRun> left_lines_;

  // Each run given up on has its line in root's log, in the runs' order. A task given up in a
  // step ends at the step's end: up to its own last line it claims neither the step's success
  // nor a stop in time, nor begins (or leaves unbegun) a later step.
  void ExpectLeftLines() {
    const std::string log = testing_support::ReadInstallLog();
    std::istringstream lines(log);
    std::size_t next = 0;
    bool in_task_after_step = false;
    for (std::string line; std::getline(lines, line);) {
      if (in_task_after_step) {
        // The task's last line ends what it may say; so does the next run's start, since the
        // task's "has ended" and the stop's line come from two threads in either order.
        if (line.find("install task left running has ended") != std::string::npos ||
            line.find("]: NotifyStart") != std::string::npos) {
          in_task_after_step = false;
          continue;
        }
        for (const char* claim : {"extract file success", "execute setup success", "install task stopped before",
                                  " not begun"}) {
          if (line.find(claim) != std::string::npos) {
            ADD_FAILURE() << "given-up run " << next << ": the task went on after its step's end: " << line;
          }
        }
        continue;
      }
      if (next == left_lines_.size() || line.find("install task left running") == std::string::npos) continue;
      const auto names = [&](const std::string& name) { return line.find(name) != std::string::npos; };
      if (std::all_of(left_lines_[next].names.begin(), left_lines_[next].names.end(), names)) {
        in_task_after_step = left_lines_[next].in_step;
        ++next;
      }
    }
    if (next < left_lines_.size()) {
      ADD_FAILURE() << "given-up run " << next + 1 << ": no line naming "
                    << fmt::format("{}", fmt::join(left_lines_[next].names, ", ")) << "\n" << log;
    }
  }

  // The case's row of the quit table. The caller who stopped the run hears no "cancel_install"
  // from the window, and the window's quit path (the take-back) is not taken: the caller asked
  // for the end itself. The take-back runs only with the rollback flag, and removes whatever
  // is in the install folder.
  static Expected ExpectedOf(const Case& c) {
    const bool given_up = c.bound == Bound::kStepAfter || c.bound == Bound::kStepEndAfter;
    const auto row = std::find_if(std::begin(kQuitTable), std::end(kQuitTable),
                                  [&](const Row& r) { return r.point == c.point && r.given_up == given_up; });
    EXPECT_NE(row, std::end(kQuitTable)) << "no row for " << Describe(c);
    if (row == std::end(kQuitTable)) return {};
    Expected e{.row = *row};
    e.cancel_install = !row->installed && c.quit != Quit::kCallersStop;
    e.take_back = row->take_back && c.rollback && c.quit != Quit::kCallersStop;
    e.this_run_files = row->setup_files && !e.take_back;
    e.older_files = c.machine == Machine::kOlder && !e.take_back;
    return e;
  }

  static std::string Describe(const Case& c) {
    static const char* const kPoints[] = {"before the download", "during the download",
                                          "after the download, before the install stage", "during the extraction",
                                          "during Setup.exe", "during the registration", "after the completion"};
    static const char* const kBounds[] = {"", ", Setup.exe ends just inside the bound",
                                          ", Setup.exe ends just after the bound",
                                          ", Setup.exe ends just inside the bound, its task's safe point just after",
                                          ", the step ends just inside the bound, the task takes it in just after"};
    return fmt::format("{}, {}, {}, {}{}", kPoints[static_cast<int>(c.point)],
                       c.quit == Quit::kWindowGone    ? "the window gone"
                       : c.quit == Quit::kPersons     ? "the person's quit"
                       : c.quit == Quit::kSignal      ? "SIGINT"
                       : c.quit == Quit::kSigterm     ? "SIGTERM"
                                                      : "the caller's stop",
                       c.machine == Machine::kFresh ? "fresh machine" : "over an older install",
                       c.rollback ? "rollback flag" : "no rollback flag", kBounds[static_cast<int>(c.bound)]);
  }
};

// Each point is a case of its own (its runs far inside the test's time-out on a slow machine).
class QuitPointsAtPoint : public QuitPointsTest, public ::testing::WithParamInterface<Point> {};

TEST_P(QuitPointsAtPoint, WhatIsLeftAgreesWithWhatTheCallerHeard) {
  for (const Machine machine : {Machine::kFresh, Machine::kOlder}) {
    for (const bool rollback : {true, false}) {
      for (const Quit quit : {Quit::kWindowGone, Quit::kPersons}) {
        const Case c{.point = GetParam(), .quit = quit, .machine = machine, .rollback = rollback};
        SCOPED_TRACE(Describe(c));
        Run(c);
      }
    }
  }
}

// A stop signal to root's run (^C at the person's terminal, a shutdown) is one more source of
// the quit: at every point the run ends as when the window went (the same row, exit code,
// states, take-back), and a second signal while the stop waits changes nothing.
TEST_P(QuitPointsAtPoint, AStopSignalEndsTheRunAsTheWindowsQuit) {
  for (const Machine machine : {Machine::kFresh, Machine::kOlder}) {
    for (const bool rollback : {true, false}) {
      const Case c{.point = GetParam(), .quit = Quit::kSignal, .machine = machine, .rollback = rollback};
      SCOPED_TRACE(Describe(c));
      Run(c);
    }
  }
}

std::string PointName(const ::testing::TestParamInfo<Point>& info) {
  static const char* const kNames[] = {"before_download", "during_download",     "after_download",  "during_extraction",
                                       "during_setup",    "during_registration", "after_completion"};
  return kNames[static_cast<int>(info.param)];
}
void PrintTo(Point point, std::ostream* out) { *out << PointName({point, 0}); }
INSTANTIATE_TEST_SUITE_P(, QuitPointsAtPoint,
                         ::testing::Values(Point::kBeforeDownload, Point::kDuringDownload, Point::kAfterDownload,
                                           Point::kDuringExtraction, Point::kDuringSetup, Point::kDuringRegistration,
                                           Point::kAfterCompletion),
                         PointName);

// The stop's bound counts the step under way to its own end, not the way to the safe point nor
// the failure path after it: a "Setup.exe" that ends just inside the bound leaves a stopped task
// (the take-back follows when asked for), however long its task then takes to its safe point
// and through its failure path; one that ends just after leaves a task given up on, which
// changes nothing more: the product key and its pending mark stay as they were. A task is given
// up on in whichever step outlasts the bound (the component-list request, the download, the
// extraction, "Setup.exe", the registration, or on its way between steps), and root's log names
// that step and what it may leave. A step that ended inside the bound, whose task reaches the
// step's end only after it, leaves a task given up on too, which ends there. Each place of the
// bound is a case of its own.
struct AtBound {
  Point point;
  Bound bound;
};
class QuitPointsAtBound : public QuitPointsTest, public ::testing::WithParamInterface<AtBound> {};

TEST_P(QuitPointsAtBound, AStopKeepsItsWordAtTheBound) {
  const AtBound at = GetParam();
  base::GetAppLogger().Start("kestrim_install");
  for (const Machine machine : {Machine::kFresh, Machine::kOlder}) {
    for (const bool rollback : {true, false}) {
      for (const Quit quit : {Quit::kWindowGone, Quit::kPersons}) {
        const Case c{.point = at.point, .quit = quit, .machine = machine, .rollback = rollback, .bound = at.bound};
        SCOPED_TRACE(Describe(c));
        Run(c);
      }
    }
  }
  base::GetAppLogger().Stop();
  ASSERT_EQ(left_lines_.size(), at.bound == Bound::kStepAfter || at.bound == Bound::kStepEndAfter ? 8u : 0u);
  ExpectLeftLines();
}

std::string AtBoundName(const ::testing::TestParamInfo<AtBound>& info) {
  static const char* const kBounds[] = {"far", "step_inside", "step_after", "step_inside_safe_point_after",
                                        "step_end_after"};
  return PointName({info.param.point, 0}) + "_" + kBounds[static_cast<int>(info.param.bound)];
}
void PrintTo(const AtBound& at, std::ostream* out) { *out << AtBoundName({at, 0}); }
INSTANTIATE_TEST_SUITE_P(, QuitPointsAtBound,
                         ::testing::Values(AtBound{Point::kDuringSetup, Bound::kStepInside},
                                           AtBound{Point::kDuringSetup, Bound::kStepInsideSafePointAfter},
                                           AtBound{Point::kDuringSetup, Bound::kStepAfter},
                                           AtBound{Point::kBeforeDownload, Bound::kStepAfter},
                                           AtBound{Point::kDuringDownload, Bound::kStepAfter},
                                           AtBound{Point::kAfterDownload, Bound::kStepAfter},
                                           AtBound{Point::kDuringExtraction, Bound::kStepAfter},
                                           AtBound{Point::kDuringRegistration, Bound::kStepAfter},
                                           AtBound{Point::kDuringExtraction, Bound::kStepEndAfter},
                                           AtBound{Point::kDuringSetup, Bound::kStepEndAfter}),
                         AtBoundName);

// At the stop's bound too: a "Setup.exe" that ends just inside it leaves a stopped task, one
// that ends just after it a task given up on, whatever the source of the stop.
TEST_F(QuitPointsTest, AStopSignalKeepsItsWordAtTheBound) {
  for (const Bound bound : {Bound::kStepInside, Bound::kStepAfter}) {
    for (const Machine machine : {Machine::kFresh, Machine::kOlder}) {
      for (const bool rollback : {true, false}) {
        const Case c{.point = Point::kDuringSetup, .quit = Quit::kSignal, .machine = machine, .rollback = rollback,
                     .bound = bound};
        SCOPED_TRACE(Describe(c));
        Run(c);
      }
    }
  }
  EXPECT_EQ(left_lines_.size(), 4u);
}

// The run's own download folder in a folder the person named goes at every end root lives to
// see: a stop during the download, a stop whose "Setup.exe" ends within the bound, a task given
// up on (root removes it as it gives up; the task never uses it again), and a completed install.
TEST_F(QuitPointsTest, TheRunsOwnDownloadFolderGoesAtEveryEnd) {
  const Case cases[] = {
      {.point = Point::kDuringDownload, .quit = Quit::kPersons, .named_download = true},
      {.point = Point::kDuringSetup, .quit = Quit::kWindowGone, .rollback = false, .bound = Bound::kStepInside,
       .named_download = true},
      {.point = Point::kDuringSetup, .quit = Quit::kPersons, .bound = Bound::kStepAfter, .named_download = true},
      {.point = Point::kDuringSetup, .quit = Quit::kWindowGone, .machine = Machine::kOlder, .rollback = false,
       .bound = Bound::kStepAfter, .named_download = true},
      {.point = Point::kAfterCompletion, .quit = Quit::kWindowGone, .named_download = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c) + ", a named download folder");
    Run(c);
  }
}

// A quit at the start while the services' answer to the component-list request stalls (far
// longer than the stop's bound): the stop cuts the request and its retries at once, and the task,
// which only waited, stops at its safe point: the first row of the quit table (102, no product
// key, the take-back with the flag), whatever the source of the quit, never a task given up on.
// The window's quits here, the signals and the caller's stop below.
TEST_F(QuitPointsTest, AStalledServiceHoldsNoWindowsQuit) {
  RunWithStalledServices({Quit::kWindowGone, Quit::kPersons});
}

TEST_F(QuitPointsTest, AStalledServiceHoldsNoSignalNorCallersStop) {
  RunWithStalledServices({Quit::kSignal, Quit::kSigterm, Quit::kCallersStop});
}

// A quit during the extraction while the analytics report of the run's end has a slow probe (its
// seconds on a loaded machine): the task is asked to stop before the probe runs, and "Setup.exe"
// never starts: the extraction's row, whichever of the window's quits.
TEST_F(QuitPointsTest, ASlowReportProbeAtTheEndHoldsNoQuit) {
  for (const Quit quit : {Quit::kWindowGone, Quit::kPersons}) {
    const Case c{.point = Point::kDuringExtraction, .quit = quit, .slow_report_probe = true};
    SCOPED_TRACE(Describe(c) + ", the end's report probe is slow");
    Run(c);
  }
}

// The same while the request's environment record is built (its probes take seconds on a loaded
// machine): the stop reaches the task before and between the probes as it reaches the request, so
// probes that outlast the stop's bound hold no quit either.
TEST_F(QuitPointsTest, SlowEnvironmentProbesHoldNoQuit) {
  RunWithStalledServices({Quit::kWindowGone, Quit::kPersons, Quit::kSigterm, Quit::kCallersStop}, true);
}

}  // namespace
