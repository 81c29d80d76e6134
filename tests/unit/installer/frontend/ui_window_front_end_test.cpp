// Root's side of the install window against a stand-in UI process: a UI process that sends
// garbage, hangs up or stops answering ends the run as the person's quit would, and nothing the
// garbage asked for is done; a flood stays within the run's budgets, and nothing asked after the
// window's exit is done.
#include "installer/frontend/ui_window_front_end.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/dialog/dialog_services.h"
#include "installer/flow/install_state.h"
#include "installer/global_config.h"
#include "installer/services/ui_link.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "report/reporter.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// How long a test waits for a step of a slow machine before it gives its verdict.
constexpr std::chrono::milliseconds kVerdictBound = 60s;

// The front end's clock in a test: it stands still, so that neither the hang bound nor the close
// bound passes while a stand-in on a busy machine is slow, until the test moves it on. Should the
// run not end, after kVerdictBound it runs on at the real pace, so the bounds end the run and the
// test fails instead of hanging.
class HeldClock {
 public:
  int64_t Now() const {
    const int64_t real_ns = platform::SteadyNowNs();
    return held_ns_.load() + std::max<int64_t>(0, real_ns - release_ns_);
  }
  void Advance(std::chrono::nanoseconds span) { held_ns_ += span.count(); }
  bool Released() const { return platform::SteadyNowNs() >= release_ns_; }

 private:
  std::atomic<int64_t> held_ns_{0};
  const int64_t release_ns_ = platform::SteadyNowNs() + std::chrono::nanoseconds(kVerdictBound).count();
};

// A flow whose Main waits for the stop.
class WaitingFlow : public InstallImpl {
 public:
  explicit WaitingFlow(const std::shared_ptr<IInstallNotify>& n) : InstallImpl(n) {}

  InstErrorCode Main() override {
    started = true;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_; });
    lock.unlock();
    SetFinalStatus(kStatusCanceled);
    return kInstDownloadStopped;
  }
  void Stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}

  std::atomic<bool> started{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// A flow that waits in its download until told to go on, then installs and registers as the
// install stage does: the pending mark, "Installed", the registration done, the completion.
class CompletingFlow : public InstallImpl {
 public:
  explicit CompletingFlow(const std::shared_ptr<IInstallNotify>& n) : InstallImpl(n) {}

  InstErrorCode Main() override {
    NotifyStart();
    {
      std::unique_lock lock(mutex_);
      downloading_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return go_on_; });
    }
    const std::string& key = base::ProductPaths::Instance().product_key;
    base::RegWriteQwordAsUser(base::Hive::kLocalMachine, key, base::kRegistrationPendingValue, 1);
    NotifyInstallStart();
    NotifyInstallEnd();
    GetGlobalConfig().registration_done = true;
    NotifyComplete();
    return kInstSuccess;
  }
  void Stop() override {
    if (on_stop) on_stop();
  }
  void Pause() override {}
  void Resume() override {}

  // Called on the stop (set before the run).
  std::function<void()> on_stop;

  bool WaitDownloading(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return downloading_; });
  }
  void GoOn() {
    std::lock_guard lock(mutex_);
    go_on_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool downloading_ = false;
  bool go_on_ = false;
};

enum class Ending {
  kExit,           // sends its records and "exit", then ends
  kHangUp,         // takes the window and closes the link
  kSilentOnClose,  // told "close", answers nothing and stays
  kSilent,         // takes the window, then says nothing and stays
  kGoneAfter,      // sends its records and ends without the window's exit
  kSilentAfter,    // sends its records, then says nothing and stays
  kGoneBefore,     // ends before root sends the window (the front end starts once it has ended)
};

// The stand-in UI process: says "alive" as a UI process that has opened the display does, then
// sends `records` as they stand, runs `more` (Python, with `link` and `send(record)`), then
// "exit", and ends.
fs::path WriteStandIn(const std::vector<std::string>& records, Ending ending, const std::string& more = "") {
  static int count = 0;
  const fs::path script = testing_support::SandboxRootOfTest() / ("stand-in-ui-" + std::to_string(++count));
  std::ofstream out(script);
  out << "#!/usr/bin/python3\nimport json, select, socket, time\n"
      << "link = socket.socket(fileno=3)\nlink.send(b'{\"kind\":\"alive\"}')\n";
  switch (ending) {
    case Ending::kHangUp:
      out << "link.recv(1 << 20)\nlink.close()\n";
      break;
    case Ending::kSilentOnClose:
      out << "while json.loads(link.recv(1 << 20)).get('kind') != 'close': pass\n"
          << "time.sleep(600)\n";
      break;
    case Ending::kSilent:
      out << "link.recv(1 << 20)\ntime.sleep(600)\n";
      break;
    case Ending::kGoneBefore:
      break;
    case Ending::kExit:
    case Ending::kGoneAfter:
    case Ending::kSilentAfter:
      // Takes the window and leaves what root sends next (the support group) unread, as a
      // window that ends at once may.
      out << "link.recv(1 << 20)\nselect.select([link], [], [], 10)\n"
          << "def send(record): link.send(json.dumps(record).encode())\n";
      for (const std::string& record : records) {
        out << "link.send(bytes.fromhex('";
        for (unsigned char c : record) out << fmt::format("{:02x}", c);
        out << "'))\n";
      }
      out << more;
      // A root that let the garbage pass gets the window's exit, without the quit path.
      if (ending == Ending::kExit) out << "link.send(b'{\"kind\":\"exit\"}')\n";
      if (ending == Ending::kSilentAfter) out << "time.sleep(600)\n";
      break;
  }
  out.close();
  chmod(script.c_str(), 0755);
  return script;
}

class UiWindowFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& c = GetGlobalConfig();
    c.install_config.app_id = "";
    c.sdk_product = "prod";
    c.install_action = 0;
    c.error_code = 0;
    c.flags = 0;
    c.install_ui = 0;
    dialog::DialogServices dialogs;
    dialogs.send_cancel_install = [this] { Record("cancel_install"); };
    dialog::SetDialogServices(std::move(dialogs));
  }
  void TearDown() override {
    UiProcess::SetProgramForTest({});
    dialog::SetDialogServices({});
  }

  void Record(const std::string& what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The front end over a stand-in that sends `records`, with a flow that waits for its stop.
  void Make(const std::vector<std::string>& records, Ending ending = Ending::kExit, const std::string& more = "") {
    calls_.clear();
    UiProcess::SetProgramForTest(WriteStandIn(records, ending, more));
    std::string failure;
    std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
    ASSERT_TRUE(ui) << failure;
    ui_pid = ui->pid();
    // The front end takes a UI process that is up, as root's start-up hands it over.
    json alive;
    ASSERT_EQ(ui->link().Receive(kVerdictBound, alive), ui_link::Received::kRecord);
    ASSERT_EQ(alive["kind"], "alive");
    if (ending == Ending::kGoneBefore) {
      // Ended: a zombie, not yet reaped by its handle.
      ASSERT_TRUE(testing_support::WaitUntil(
          [this] {
            const std::string stat = testing_support::ReadText(fmt::format("/proc/{}/stat", ui_pid));
            const std::size_t name_end = stat.rfind(')');
            return name_end != std::string::npos && stat.substr(name_end + 2, 1) == "Z";
          },
          kVerdictBound));
    }
    WindowServices s;
    s.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };
    s.open_link = [this](const std::string& link) {
      Record("open " + link);
      return true;
    };
    s.uninstall = [this] { Record("uninstall"); };
    s.launch_market_install_app = [this](bool env) {
      Record(fmt::format("hand-off {}", env));
      return true;
    };
    s.send_installer_state = [this](const std::string& state, const std::string&, std::optional<int32_t>) {
      Record("state " + state);
    };
    s.start_env_watcher = [this](bool) { Record("env-watcher"); };
    s.env_check_supported = [] { return true; };
    s.lite_client = [] { return false; };
    s.check_folder = [this](const std::filesystem::path&) -> std::optional<FolderCheck> {
      ++folder_checks;
      return std::nullopt;
    };
    if (more_services) more_services(s);
    front = UiWindowFrontEnd::Create(std::move(ui), std::move(s));
    flow = std::make_shared<WaitingFlow>(front);
    front->SetFlow(flow);
    front->set_stop_wait(2000ms);
    clock = std::make_shared<HeldClock>();
  }
  // The hang and close bounds on the held clock: the run ends by what the stand-in does.
  void HoldTheClock() {
    front->set_steady_clock([clock = clock] { return clock->Now(); });
  }
  // The run ended by what the stand-in did, not by the held clock's release.
  void ExpectEndedInTime() { EXPECT_FALSE(clock->Released()) << "the run did not end within the verdict bound"; }

  // Services a test adds to those Make gives.
  std::function<void(WindowServices&)> more_services;
  std::shared_ptr<UiWindowFrontEnd> front;
  std::shared_ptr<WaitingFlow> flow;
  std::shared_ptr<HeldClock> clock;
  pid_t ui_pid = 0;
  std::atomic<int> folder_checks{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

json GoodStart() {
  return {{"kind", "start"},          {"install_dir", ""},         {"create_desktop_link", 1},
          {"create_start_menu_link", 0}, {"auto_start_market", 1},    {"desktop_link_checked", 0},
          {"agreement_accepted", 1}};
}

std::string With(json record, const char* key, json value) {
  record[key] = std::move(value);
  return record.dump();
}

TEST_F(UiWindowFrontEndTest, AWellFormedStartRunsTheTaskAndTheExitEndsItWithoutTheQuit) {
  Make({GoodStart().dump()});
  HoldTheClock();
  front->Exec();
  ExpectEndedInTime();
  EXPECT_TRUE(flow->started.load());
  EXPECT_TRUE(front->ending().stopped());
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(UiWindowFrontEndTest, GarbageFromTheUiProcessIsThePersonsQuit) {
  json many_params = json::object();
  for (int i = 0; i < 65; ++i) many_params["k" + std::to_string(i)] = "v";
  const struct {
    const char* what;
    std::vector<std::string> records;
    Ending ending = Ending::kExit;
  } kCases[] = {
      {"over the record bound", {json{{"kind", "log"}, {"text", std::string(ui_link::kMaxRecord, 'x')}}.dump()}},
      {"not JSON", {"{\"kind\":\"log\",\"text\":"}},
      {"not an object", {"[\"start\"]"}},
      {"no kind", {R"({"name":"open_link","link":"https://example.test/"})"}},
      {"kind not a string", {R"({"kind":7})"}},
      {"unknown kind", {R"({"kind":"format_disk"})"}},
      {"start with an option as text", {With(GoodStart(), "create_desktop_link", "1")}},
      {"start with an option out of range", {With(GoodStart(), "auto_start_market", 2)}},
      {"start without the agreement field", {[] {
         json r = GoodStart();
         r.erase("agreement_accepted");
         return r.dump();
       }()}},
      {"start with an oversized folder", {With(GoodStart(), "install_dir", std::string(5000, 'a'))}},
      {"start with a window id out of range", {With(GoodStart(), "hwnd", int64_t{1} << 40)}},
      {"unknown service", {R"({"kind":"service","name":"format_disk"})"}},
      {"service without a name", {R"({"kind":"service"})"}},
      {"event with an unknown code", {R"({"kind":"event","code":"wipe","params":{}})"}},
      {"event with an oversized value",
       {json{{"kind", "event"}, {"code", "dt_clck"}, {"params", {{"card_id", std::string(2000, 'c')}}}}.dump()}},
      {"event with too many params", {json{{"kind", "event"}, {"code", "dt_clck"}, {"params", many_params}}.dump()}},
      {"event with a number param", {R"({"kind":"event","code":"dt_clck","params":{"card_id":3}})"}},
      {"a link to another address",
       {R"({"kind":"service","name":"open_link","link":"https://elsewhere.example.test/"})"}},
      {"log text that is not a string", {R"({"kind":"log","text":["a"]})"}},
      // Garbage after a well-formed record still ends the window.
      {"garbage after a log line", {R"({"kind":"log","text":"hello"})", "not json"}},
      {"hangs up once it has the window", {}, Ending::kHangUp},
      // The window of a UI process that died before root sent it: the person's quit too.
      {"ends before it takes the window", {}, Ending::kGoneBefore},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Make(c.records, c.ending);
    HoldTheClock();
    front->Exec();
    ExpectEndedInTime();
    EXPECT_EQ(Calls(), std::vector<std::string>{"cancel_install"});
    EXPECT_FALSE(flow->started.load());
    EXPECT_TRUE(front->ending().stopped());
    // Before the start: the exit code of the window closed at the start card.
    EXPECT_EQ(GetGlobalConfig().error_code.load(), 0);
    front.reset();
    flow.reset();
  }
}

// A record of no bytes, which no UI process of ours sends, is passed over: it is not the link's
// end, so not the window gone.
TEST_F(UiWindowFrontEndTest, ARecordOfNoBytesIsNotTheWindowGone) {
  Make({"", GoodStart().dump(), ""});
  HoldTheClock();
  front->Exec();
  ExpectEndedInTime();
  EXPECT_TRUE(flow->started.load());
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

// Root runs the uninstaller: the UI process may ask for it only where the window does, the
// take-back of the install it started with the caller's rollback flag. At any other time the
// ask is garbage: the quit path, and nothing run.
TEST_F(UiWindowFrontEndTest, UninstallIsTakenOnlyAfterTheStartWithTheRollbackFlag) {
  const std::string uninstall = R"({"kind":"service","name":"uninstall"})";
  const struct {
    const char* what;
    std::vector<std::string> records;
    uint32_t flags;
    std::vector<std::string> calls;
    bool started;
  } kCases[] = {
      {"before the start", {uninstall}, 0, {"cancel_install"}, false},
      {"before the start, rollback flag", {uninstall, GoodStart().dump()}, base::kFlagRollbackOnFailure,
       // The quit path's own take-back, as the window's close does.
       {"cancel_install", "uninstall"}, false},
      {"after the start without the rollback flag", {GoodStart().dump(), uninstall}, 0, {"cancel_install"}, true},
      {"after the start with the rollback flag", {GoodStart().dump(), uninstall}, base::kFlagRollbackOnFailure,
       {"uninstall"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    GetGlobalConfig().flags = c.flags;
    Make(c.records);
    HoldTheClock();
    front->Exec();
    ExpectEndedInTime();
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(flow->started.load(), c.started);
    EXPECT_TRUE(front->ending().stopped());
    front.reset();
    flow.reset();
  }
}

// A flow that installs at once: the product stands on the machine, registered, and the install
// is complete.
class InstallingFlow : public InstallImpl {
 public:
  explicit InstallingFlow(const std::shared_ptr<IInstallNotify>& n) : InstallImpl(n) {}

  InstErrorCode Main() override {
    NotifyStart();
    LayOutProduct("3.1.0.0", true);
    NotifyComplete();
    return kInstSuccess;
  }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}

  // The product's client as an install leaves it: the machine registration, the version and the
  // client's files; with or without its user-interface library.
  static void LayOutProduct(const std::string& version, bool ui_library) {
    const base::ProductPaths& paths = base::ProductPaths::Instance();
    const std::string client_key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
    base::RegWriteStringAsUser(base::Hive::kLocalMachine, client_key, "Version", version);
    base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "Version", version);
    base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "InstallPath",
                               paths.default_install_dir.string());
    const fs::path folder = paths.default_install_dir / "Application" / version;
    fs::create_directories(folder);
    std::vector<std::string> files{"Kestrim.exe", "KestrimStore.exe"};
    if (ui_library) files.push_back("store_ui_dll.dll");
    for (const std::string& file : files) std::ofstream(folder / file) << "x";
  }
};

// What the person's UI process may make root take back, by the machine's state when the run
// began and the records it sends: only this run's own fresh install, with the caller's rollback
// flag, as the window itself would; never a product that stood before the run, even when the UI
// process asks for it after the hand-off or the environment check, where the window takes a
// fresh install back. The flow installs the product meanwhile: the run still judges by its start.
TEST_F(UiWindowFrontEndTest, TheTakeBackIsOnlyOfThisRunsFreshInstall) {
  enum class Machine { kEmpty, kComplete, kLiteReinstallDue, kPendingOlderInstall };
  enum class Asked { kDuringTheTask, kAfterTheHandOff, kAfterTheEnvWatcher, kWindowGone };
  const struct {
    const char* what;
    Machine machine;
    bool fresh;  // the run is a fresh install (what the window would take back)
  } kMachines[] = {
      {"empty machine", Machine::kEmpty, true},
      {"complete install", Machine::kComplete, false},
      {"lite client, re-install due", Machine::kLiteReinstallDue, false},
      {"older install left pending", Machine::kPendingOlderInstall, true},
  };
  const struct {
    const char* what;
    Asked asked;
  } kAsks[] = {
      {"uninstall during the task", Asked::kDuringTheTask},
      {"uninstall after the hand-off", Asked::kAfterTheHandOff},
      {"uninstall after the environment watcher", Asked::kAfterTheEnvWatcher},
      {"the window gone during the task", Asked::kWindowGone},
  };
  SetInstallStateSaver([](const PackageStateRecord&) { return true; });
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  const std::string uninstall = R"({"kind":"service","name":"uninstall"})";
  const std::string wait_complete =
      "while not (lambda r: r.get('kind') == 'notice' and r.get('code') == 8)(json.loads(link.recv(1 << 20))): pass\n";
  for (const auto& m : kMachines) {
    for (const auto& a : kAsks) {
      for (const bool rollback : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, rollback flag {}", m.what, a.what, rollback));
        base::RegDeleteKeyTreeAsUser(base::Hive::kLocalMachine, paths.product_key);
        base::RegDeleteKeyTreeAsUser(base::Hive::kCurrentUser, paths.product_key);
        fs::remove_all(paths.default_install_dir);
        const std::string client_key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
        switch (m.machine) {
          case Machine::kEmpty:
            break;
          case Machine::kComplete:
            InstallingFlow::LayOutProduct("3.0.80.0", true);
            break;
          case Machine::kLiteReinstallDue:
            InstallingFlow::LayOutProduct("3.0.80.0", false);
            base::RegWriteQwordAsUser(base::Hive::kCurrentUser, client_key, "BrandCode", 10);
            break;
          case Machine::kPendingOlderInstall:
            InstallingFlow::LayOutProduct("3.0.80.0", true);
            base::RegWriteQwordAsUser(base::Hive::kLocalMachine, paths.product_key, base::kRegistrationPendingValue, 1);
            break;
        }
        GlobalConfig& config = GetGlobalConfig();
        config.CaptureInstallState();
        ASSERT_EQ(!config.IsRjfInstalled(), m.fresh);
        config.install_config.app_id = "com.example.app";
        config.flags = base::kFlagShowProgress | (a.asked == Asked::kAfterTheEnvWatcher ? base::kFlagRequestEnvTest : 0) |
                       (rollback ? base::kFlagRollbackOnFailure : 0);
        switch (a.asked) {
          case Asked::kDuringTheTask:
            Make({GoodStart().dump(), uninstall});
            break;
          case Asked::kAfterTheHandOff:
            Make({GoodStart().dump()}, Ending::kExit,
                 wait_complete + "send({'kind': 'service', 'name': 'launch_market_install_app', 'show_env_check': False})\n"
                                 "send({'kind': 'service', 'name': 'uninstall'})\n");
            break;
          case Asked::kAfterTheEnvWatcher:
            Make({GoodStart().dump()}, Ending::kExit,
                 wait_complete + "send({'kind': 'service', 'name': 'start_env_watcher', 'store_running': True})\n"
                                 "send({'kind': 'service', 'name': 'uninstall'})\n");
            break;
          case Asked::kWindowGone:
            Make({GoodStart().dump()}, Ending::kGoneAfter);
            break;
        }
        // As the entry chooses: a complete install has nothing to install.
        if (m.machine == Machine::kComplete) {
          front->SetFlow(nullptr);
        } else if (a.asked == Asked::kAfterTheHandOff || a.asked == Asked::kAfterTheEnvWatcher) {
          front->SetFlow(std::make_shared<InstallingFlow>(front));
        }
        HoldTheClock();
        front->Exec();
        ExpectEndedInTime();
        const std::vector<std::string> calls = Calls();
        const bool took_back = std::find(calls.begin(), calls.end(), "uninstall") != calls.end();
        EXPECT_EQ(took_back, m.fresh && rollback) << fmt::format("{}", fmt::join(calls, ", "));
        front.reset();
        flow.reset();
      }
    }
  }
  SetInstallStateSaver({});
  GetGlobalConfig().install_config.app_id = "";
  GetGlobalConfig().CaptureInstallState();
}

// The window's after-install services are root's only once the install is over, as the window
// asks for them then (by its own step: the hand-off, or the environment check first): asked
// while the task runs they are not done, and the run goes on.
TEST_F(UiWindowFrontEndTest, AfterInstallServicesOnlyOnceTheInstallIsOver) {
  auto service = [](const char* name, json fields = json::object()) {
    fields["kind"] = "service";
    fields["name"] = name;
    return fields.dump();
  };
  const std::string watcher = service("start_env_watcher", {{"store_running", true}});
  const struct {
    const char* what;
    std::vector<std::string> before;  // sent while the task runs
    std::vector<std::string> after;   // sent once the install is complete
    const char* done;                 // what shows the service done
  } kCases[] = {
      {"the hand-off", {service("launch_market_install_app", {{"show_env_check", false}})},
       {service("launch_market_install_app", {{"show_env_check", false}})}, "hand-off false"},
      {"the store's start", {service("launch_store_after_install")}, {service("launch_store_after_install")}, "store"},
      {"the end-of-install state", {service("send_installer_state", {{"state", "end_install"}})},
       {service("send_installer_state", {{"state", "end_install"}})}, "state end_install"},
      {"the desktop link", {service("create_desktop_link_once")}, {service("create_desktop_link_once")}, "desktop-link"},
      {"the engine mark", {service("mark_sdk")}, {service("mark_sdk")}, "mark-sdk"},
      {"the continue-install task", {service("save_continue_task")}, {service("save_continue_task")}, "continue-task"},
      {"the environment watcher", {watcher}, {watcher}, "env-watcher"},
      {"the device check", {service("launch_device_check")}, {service("launch_device_check")}, "device-check"},
      {"the environment check's end, without the watcher", {service("end_env_check")},
       {watcher, service("end_env_check")}, "end-env-check"},
  };
  SetInstallStateSaver([](const PackageStateRecord&) { return true; });
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.app_id = "com.example.app";
  config.install_ui = 1;
  config.flags = base::kFlagShowProgress | base::kFlagRequestEnvTest;
  more_services = [this](WindowServices& s) {
    s.launch_store_after_install = [this] { Record("store"); };
    s.create_desktop_link_once = [this] { Record("desktop-link"); };
    s.mark_sdk = [this] { Record("mark-sdk"); };
    s.save_continue_task = [this] { Record("continue-task"); };
    s.launch_device_check = [this] { Record("device-check"); };
    s.end_env_check = [this] { Record("end-env-check"); };
  };
  auto contains = [](const std::vector<std::string>& calls, const std::string& what) {
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> before{GoodStart().dump()};
    before.insert(before.end(), c.before.begin(), c.before.end());
    Make(before);
    HoldTheClock();
    front->Exec();
    ExpectEndedInTime();
    std::vector<std::string> calls = Calls();
    EXPECT_FALSE(contains(calls, c.done)) << fmt::format("{}", fmt::join(calls, ", "));
    EXPECT_FALSE(contains(calls, "cancel_install")) << "ended as the person's quit";
    EXPECT_TRUE(flow->started.load());
    front.reset();
    flow.reset();

    std::string after = "while not (lambda r: r.get('kind') == 'notice' and r.get('code') == 8)(json.loads(link.recv(1 << 20))): pass\n";
    for (const std::string& record : c.after) after += "send(json.loads('" + record + "'))\n";
    Make({GoodStart().dump()}, Ending::kExit, after);
    front->SetFlow(std::make_shared<InstallingFlow>(front));
    HoldTheClock();
    front->Exec();
    ExpectEndedInTime();
    calls = Calls();
    EXPECT_TRUE(contains(calls, c.done)) << fmt::format("{}", fmt::join(calls, ", "));
    EXPECT_FALSE(contains(calls, "cancel_install"));
    front.reset();
    flow.reset();
  }
  more_services = nullptr;
  SetInstallStateSaver({});
  config.install_config.app_id = "";
}

// Once the install is over, a service the window would not ask for in this run is not done either:
// the hand-off and the environment check only for an app the caller installs with the progress
// flag (the check with its flag), the store's start only when the settings ask for it, the
// end-of-install state and the engine mark only in the engine's install.
TEST_F(UiWindowFrontEndTest, AfterInstallServicesTheWindowWouldNotAskForAreGarbage) {
  const struct {
    const char* what;
    std::string record;
    uint32_t flags;
    int32_t install_ui;
    int32_t pullup_type;
  } kCases[] = {
      {"the hand-off without the progress flag",
       R"({"kind":"service","name":"launch_market_install_app","show_env_check":false})", 0, 1, 1},
      {"the environment watcher without its flag",
       R"({"kind":"service","name":"start_env_watcher","store_running":true})", base::kFlagShowProgress, 1, 1},
      {"the store's start with pull-up type 0", R"({"kind":"service","name":"launch_store_after_install"})",
       base::kFlagShowProgress, 1, 0},
      {"the end-of-install state outside the engine's install",
       R"({"kind":"service","name":"send_installer_state","state":"end_install"})", base::kFlagShowProgress, 0, 1},
      {"the engine mark outside the engine's install", R"({"kind":"service","name":"mark_sdk"})",
       base::kFlagShowProgress, 0, 1},
  };
  SetInstallStateSaver([](const PackageStateRecord&) { return true; });
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.app_id = "com.example.app";
  more_services = [this](WindowServices& s) {
    s.launch_store_after_install = [this] { Record("launch_store_after_install"); };
    s.mark_sdk = [this] { Record("mark_sdk"); };
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    config.flags = c.flags;
    config.install_ui = c.install_ui;
    config.install_config.pullup_type = c.pullup_type;
    Make({GoodStart().dump()}, Ending::kExit,
         "while not (lambda r: r.get('kind') == 'notice' and r.get('code') == 8)(json.loads(link.recv(1 << 20))): pass\n"
         "send(json.loads('" + c.record + "'))\n");
    front->SetFlow(std::make_shared<InstallingFlow>(front));
    HoldTheClock();
    front->Exec();
    ExpectEndedInTime();
    // Nothing done, and the run ends by the window's exit.
    std::vector<std::string> calls = Calls();
    std::erase(calls, "state start_install");
    EXPECT_EQ(calls, std::vector<std::string>{});
    front.reset();
    flow.reset();
  }
  more_services = nullptr;
  SetInstallStateSaver({});
  config.install_config.app_id = "";
  config.install_config.pullup_type.reset();
  config.install_ui = 0;
}

// A caller's stop tells the window to close; a UI process that stays silent is ended after the
// bound, and the run ends by the stop, not the quit.
TEST_F(UiWindowFrontEndTest, AUiProcessThatIgnoresTheCloseIsEndedAfterTheBound) {
  Make({}, Ending::kSilentOnClose);
  front->set_close_bound(100ms);
  std::thread caller([front = front] { front->StopInstallTaskOnce(); });
  front->Exec();
  caller.join();
  EXPECT_TRUE(front->ending().stopped());
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  ASSERT_GT(ui_pid, 0);
  EXPECT_EQ(kill(ui_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A window that goes while the store holds the app hand-off gives it to the store again, as the
// person's quit does; the install it followed is complete, so the caller hears no "cancel_install".
TEST_F(UiWindowFrontEndTest, AWindowGoneDuringTheHandOffGivesItToTheStoreAgain) {
  SetInstallStateSaver([](const PackageStateRecord&) { return true; });
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.app_id = "com.example.app";
  config.flags = base::kFlagShowProgress;
  Make({GoodStart().dump()}, Ending::kGoneAfter,
       "while not (lambda r: r.get('kind') == 'notice' and r.get('code') == 8)(json.loads(link.recv(1 << 20))): pass\n"
       "send({'kind': 'service', 'name': 'launch_market_install_app', 'show_env_check': True})\n");
  front->SetFlow(std::make_shared<InstallingFlow>(front));
  HoldTheClock();
  front->Exec();
  ExpectEndedInTime();
  SetInstallStateSaver({});
  EXPECT_EQ(Calls(), (std::vector<std::string>{"hand-off true", "hand-off false"}));
}

// A UI process that stops answering (its UI thread stuck) is the person's quit too, and it is
// ended.
TEST_F(UiWindowFrontEndTest, AUiProcessThatStopsAnsweringIsThePersonsQuit) {
  Make({}, Ending::kSilent);
  front->set_hang_bound(300ms);
  front->Exec();
  EXPECT_EQ(Calls(), std::vector<std::string>{"cancel_install"});
  EXPECT_TRUE(front->ending().stopped());
  ASSERT_GT(ui_pid, 0);
  EXPECT_EQ(kill(ui_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The UI process goes in a run that completes: stopped (SIGSTOP) during the download and found
// hung after the completion, killed after it, or killed during the download. The window never
// makes the desktop link, so root does: the exit code, the caller's last state and the pending
// mark tell the same, installed and registered. The caller hears no "cancel_install": the stop
// comes first, and an install that completed before the task stopped was nobody's quit. The
// order is the test's: root's clock passes the hang bound only once the flow has finished, and
// a window killed during the download is found gone before the flow goes on (on the stop).
TEST_F(UiWindowFrontEndTest, AWindowGoneInARunThatCompletesLeavesTheRegistrationToRoot) {
  enum class Gone { kStoppedDuring, kKilledAfter, kKilledDuring };
  const struct {
    const char* what;
    Gone gone;
    std::vector<std::string> calls;
  } kCases[] = {
      {"stopped during the download, hung after the completion", Gone::kStoppedDuring, {}},
      {"killed after the completion", Gone::kKilledAfter, {}},
      {"killed during the download, completed within the stop's wait", Gone::kKilledDuring, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::mutex states_mutex;
    std::vector<std::string> states;
    SetInstallStateSaver([&](const PackageStateRecord& record) {
      std::lock_guard lock(states_mutex);
      states.push_back(record.status);
      return true;
    });
    GlobalConfig& config = GetGlobalConfig();
    config.registration_done = false;
    config.error_code = 0;
    json start = GoodStart();
    start["create_desktop_link"] = 0;
    Make({start.dump()}, Ending::kSilentAfter);
    auto completing = std::make_shared<CompletingFlow>(front);
    front->SetFlow(completing);
    dialog::DialogServices dialogs;
    dialogs.send_cancel_install = [&] { Record("cancel_install"); };
    // Root has found the window gone and stops the task: now the install completes, within the
    // stop's wait.
    if (c.gone == Gone::kKilledDuring) completing->on_stop = [&] { completing->GoOn(); };
    dialog::SetDialogServices(std::move(dialogs));
    HoldTheClock();
    std::thread stopper([&, clock = clock] {
      const bool downloading = completing->WaitDownloading(kVerdictBound);
      EXPECT_TRUE(downloading) << "the flow never reached its download";
      if (downloading && c.gone != Gone::kKilledAfter) kill(ui_pid, c.gone == Gone::kStoppedDuring ? SIGSTOP : SIGKILL);
      if (c.gone != Gone::kKilledDuring) completing->GoOn();
      EXPECT_TRUE(completing->WaitFinished(kVerdictBound)) << "the flow did not finish";
      completing->GoOn();
      if (c.gone == Gone::kKilledAfter) kill(ui_pid, SIGKILL);
      // Past the hang bound: root finds the stopped UI process hung.
      if (c.gone == Gone::kStoppedDuring) clock->Advance(kHangBound + 1s);
    });
    front->Exec();
    stopper.join();
    ExpectEndedInTime();
    SetInstallStateSaver({});

    EXPECT_EQ(Calls(), c.calls);
    ASSERT_TRUE(completing->IsFinished());
    const std::string& key = base::ProductPaths::Instance().product_key;
    const bool pending = base::RegTryReadQwordHklm(key, base::kRegistrationPendingValue);
    std::lock_guard lock(states_mutex);
    ASSERT_FALSE(states.empty());
    const bool success = config.error_code == 0 && states.back() == "Installed";
    EXPECT_EQ(success, !pending) << "exit " << config.error_code << ", last state " << states.back();
    EXPECT_TRUE(success);
    EXPECT_FALSE(config.registration_done);
    front.reset();
    flow.reset();
  }
}

// Root's log of this run, written by the process's logger.
class UiWindowFrontEndLogTest : public UiWindowFrontEndTest {
 protected:
  void SetUp() override {
    UiWindowFrontEndTest::SetUp();
    base::GetAppLogger().Start("kestrim_install");
  }
  std::string StoppedLog() {
    base::GetAppLogger().Stop();
    return testing_support::ReadText(platform::ProductTempFolder() / "kestrim_install.log");
  }
};

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A UI process that floods root with events, log lines and folder checks costs root a fixed
// number of each: root's log, its event store and its memory stay within the run's budgets, and
// the run ends with the window's exit as a quiet one does.
TEST_F(UiWindowFrontEndLogTest, AFloodStaysWithinTheRunsBudgets) {
  std::atomic<int> events{0};
  kestrim_report::Reporter::Instance().SetDelivery(
      [&](const std::string& code, const base::EventParams&) { events += code == "dt_clck"; });
  constexpr int kEvents = 3 * kMaxUiEvents, kChecks = 3 * kMaxFolderChecks;
  constexpr std::size_t kLine = 4000;
  constexpr std::size_t kLines = 3 * kUiLogBudget / kLine;
  Make({}, Ending::kExit,
       fmt::format("for i in range({}): send({{'kind': 'event', 'code': 'dt_clck', 'params': {{'card_id': 'c'}}}})\n"
                   "for i in range({}): send({{'kind': 'log', 'text': 'L' * {}}})\n"
                   "for i in range({}): send({{'kind': 'check_folder', 'path': '/tmp/x%d' % i}})\n",
                   kEvents, kLines, kLine, kChecks));
  HoldTheClock();
  front->Exec();
  ExpectEndedInTime();
  kestrim_report::Reporter::Instance().SetDelivery({});
  EXPECT_TRUE(front->ending().stopped());
  EXPECT_EQ(Calls(), std::vector<std::string>{});  // the exit, not the quit
  EXPECT_EQ(events.load(), kMaxUiEvents);
  EXPECT_EQ(folder_checks.load(), kMaxFolderChecks);
  const std::string log = StoppedLog();
  const std::size_t ui_bytes = CountOf(log, std::string(kLine, 'L')) * kLine;
  EXPECT_LE(ui_bytes, kUiLogBudget);
  EXPECT_GE(ui_bytes, kUiLogBudget - kLine);
  EXPECT_EQ(CountOf(log, "log lines passed"), 1u);
  EXPECT_EQ(CountOf(log, fmt::format("more than {} events", kMaxUiEvents)), 1u);
  EXPECT_EQ(CountOf(log, fmt::format("more than {} folder checks", kMaxFolderChecks)), 1u);
}

// After the window's exit nothing the UI process asks is done (the start, a service, a folder
// check), and the run's result stays; the closing window's own log lines are still taken, and
// nothing at all after "closed".
TEST_F(UiWindowFrontEndLogTest, NothingAskedAfterTheExitIsDone) {
  Make({R"({"kind":"exit"})", GoodStart().dump(), R"({"kind":"service","name":"uninstall"})",
        R"({"kind":"service","name":"launch_market_install_app","show_env_check":true})",
        R"({"kind":"check_folder","path":"/tmp/late"})", R"({"kind":"log","text":"closing window"})",
        R"({"kind":"closed"})", R"({"kind":"log","text":"after closed"})", R"({"kind":"exit"})"},
       Ending::kGoneAfter);
  // The close bound does not cut the closing window's records short on a slow machine.
  HoldTheClock();
  front->Exec();
  ExpectEndedInTime();
  EXPECT_TRUE(front->ending().stopped());
  EXPECT_FALSE(flow->started.load());
  EXPECT_EQ(GetGlobalConfig().error_code.load(), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(folder_checks.load(), 0);
  const std::string log = StoppedLog();
  EXPECT_EQ(CountOf(log, "after the window's exit: ignored"), 1u);
  EXPECT_EQ(CountOf(log, "[ui] closing window"), 1u);
  EXPECT_EQ(CountOf(log, "after closed"), 0u);
}

// A UI process that goes on talking after its exit is read only within the close bound, then
// ended: it cannot hold the run's end.
TEST_F(UiWindowFrontEndTest, AUiProcessTalkingOnAfterItsExitIsEndedAfterTheBound) {
  Make({R"({"kind":"exit"})"}, Ending::kGoneAfter,
       "end = time.time() + 20\n"
       "while time.time() < end: send({'kind': 'alive'}); send({'kind': 'service', 'name': 'uninstall'}); "
       "time.sleep(0.02)\n");
  front->set_close_bound(300ms);
  const auto start = std::chrono::steady_clock::now();
  front->Exec();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(front->ending().stopped());
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  ASSERT_GT(ui_pid, 0);
  EXPECT_EQ(kill(ui_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
