// Root's side of the install window against a stand-in UI process: a UI process that sends
// garbage, hangs up or stops answering ends the run as the person's quit would, and nothing the
// garbage asked for is done.
#include "installer/frontend/ui_window_front_end.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/install/install_flags.h"
#include "base/paths/product_paths.h"
#include "installer/dialog/dialog_services.h"
#include "installer/global_config.h"
#include "installer/services/ui_link.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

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

enum class Ending {
  kExit,           // sends its records and "exit", then ends
  kHangUp,         // closes the link before reading anything
  kSilentOnClose,  // told "close", answers nothing and stays
  kSilent,         // takes the window, then says nothing and stays
  kGoneAfter,      // sends its records and ends without the window's exit
};

// The stand-in UI process: sends `records` as they stand, then "exit", and ends.
fs::path WriteStandIn(const std::vector<std::string>& records, Ending ending) {
  static int count = 0;
  const fs::path script = testing_support::SandboxRootOfTest() / ("stand-in-ui-" + std::to_string(++count));
  std::ofstream out(script);
  out << "#!/usr/bin/python3\nimport json, select, socket, time\n"
      << "link = socket.socket(fileno=3)\n";
  switch (ending) {
    case Ending::kHangUp:
      out << "link.close()\n";
      break;
    case Ending::kSilentOnClose:
      out << "while json.loads(link.recv(1 << 20)).get('kind') != 'close': pass\n"
          << "time.sleep(600)\n";
      break;
    case Ending::kSilent:
      out << "link.recv(1 << 20)\ntime.sleep(600)\n";
      break;
    case Ending::kExit:
    case Ending::kGoneAfter:
      // Takes the window and leaves what root sends next (the support group) unread, as a
      // window that ends at once may.
      out << "link.recv(1 << 20)\nselect.select([link], [], [], 10)\n";
      for (const std::string& record : records) {
        out << "link.send(bytes.fromhex('";
        for (unsigned char c : record) out << fmt::format("{:02x}", c);
        out << "'))\n";
      }
      // A root that let the garbage pass gets the window's exit, without the quit path.
      if (ending == Ending::kExit) out << "link.send(b'{\"kind\":\"exit\"}')\n";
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
  void Make(const std::vector<std::string>& records, Ending ending = Ending::kExit) {
    calls_.clear();
    UiProcess::SetProgramForTest(WriteStandIn(records, ending));
    std::string failure;
    std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
    ASSERT_TRUE(ui) << failure;
    ui_pid = ui->pid();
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
    front = UiWindowFrontEnd::Create(std::move(ui), std::move(s));
    flow = std::make_shared<WaitingFlow>(front);
    front->SetFlow(flow);
    front->set_stop_wait(2000ms);
  }

  std::shared_ptr<UiWindowFrontEnd> front;
  std::shared_ptr<WaitingFlow> flow;
  pid_t ui_pid = 0;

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
  front->Exec();
  EXPECT_TRUE(flow->started.load());
  EXPECT_TRUE(front->stopped());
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
      {"hangs up at once", {}, Ending::kHangUp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Make(c.records, c.ending);
    front->Exec();
    EXPECT_EQ(Calls(), std::vector<std::string>{"cancel_install"});
    EXPECT_FALSE(flow->started.load());
    EXPECT_TRUE(front->stopped());
    front.reset();
    flow.reset();
  }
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
    front->Exec();
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(flow->started.load(), c.started);
    EXPECT_TRUE(front->stopped());
    front.reset();
    flow.reset();
  }
}

// A caller's stop tells the window to close; a UI process that stays silent is ended after the
// bound, and the run ends by the stop, not the quit.
TEST_F(UiWindowFrontEndTest, AUiProcessThatIgnoresTheCloseIsEndedAfterTheBound) {
  Make({}, Ending::kSilentOnClose);
  front->set_close_bound(100ms);
  std::thread caller([front = front] { front->StopInstallTaskOnce(); });
  front->Exec();
  caller.join();
  EXPECT_TRUE(front->stopped());
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  ASSERT_GT(ui_pid, 0);
  EXPECT_EQ(kill(ui_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A window that goes while the store holds the app hand-off gives it to the store again, as the
// person's quit does.
TEST_F(UiWindowFrontEndTest, AWindowGoneDuringTheHandOffGivesItToTheStoreAgain) {
  Make({R"({"kind":"service","name":"launch_market_install_app","show_env_check":true})"}, Ending::kGoneAfter);
  front->Exec();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"hand-off true", "cancel_install", "hand-off false"}));
}

// A UI process that stops answering (its UI thread stuck) is the person's quit too, and it is
// ended.
TEST_F(UiWindowFrontEndTest, AUiProcessThatStopsAnsweringIsThePersonsQuit) {
  Make({}, Ending::kSilent);
  front->set_hang_bound(300ms);
  front->Exec();
  EXPECT_EQ(Calls(), std::vector<std::string>{"cancel_install"});
  EXPECT_TRUE(front->stopped());
  ASSERT_GT(ui_pid, 0);
  EXPECT_EQ(kill(ui_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
