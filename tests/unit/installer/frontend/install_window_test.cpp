// The install window on the fake host: the cards of a fresh install, a re-install and a failed
// install; the close lock and its safety timer; the quit question; every notice and app state;
// the environment check; the end of a run with and without the store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "base/process/registry_mark.h"
#include "base/registry/product_values.h"
#include "base/ipc/client_type.h"
#include "base/ipc/ipc_layer.h"
#include "installer/services/installer_state.h"
#include "installer/global_config.h"
#include "installer/auto_continue_install.h"
#include "installer/frontend/install_window.h"
#include "installer/frontend/window_records.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/uikit/kit_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A flow that posts a script of notices from its task thread, then waits for the stop.
class ScriptedFlow : public InstallImpl {
 public:
  ScriptedFlow(const std::shared_ptr<IInstallNotify>& n, std::vector<InstallNotice> script)
      : InstallImpl(n), front_end_(n), script_(std::move(script)) {}

  InstErrorCode Main() override {
    started = true;
    for (const InstallNotice& notice : script_) {
      if (auto f = front_end_.lock()) f->PostInstallCtrl(notice);
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_; });
    lock.unlock();
    SetFinalStatus(kStatusCanceled);  // lets the stop's wait end at once
    return kInstDownloadStopped;
  }
  void Stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    ++stops;
  }
  void Pause() override {}
  void Resume() override {}

  std::atomic<bool> started{false};
  std::atomic<int> stops{0};

 private:
  std::weak_ptr<IInstallNotify> front_end_;
  std::vector<InstallNotice> script_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

InstallNotice Notice(int32_t code, std::optional<ComponentType> type = std::nullopt,
                     std::optional<double> percent = std::nullopt) {
  InstallNotice n;
  n.code = code;
  n.type = type;
  n.percent = percent;
  return n;
}

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

class InstallWindowTest : public testing_support::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& c = GetGlobalConfig();
    c.install_config.pullup_type = 1;
    c.install_config.app_id = "";
    c.install_config.display_name = "";
    c.install_config.create_desktop_link = 1;
    c.install_config.create_start_menu_link = 1;
    c.install_config.auto_start_market = 1;
    c.sdk_product = "prod";
  }

  void TearDown() override {
    if (window) {
      window->front_end()->set_stop_wait(2000ms);
      window->StopInstallTaskOnce();
    }
  }

  WindowServices Services() {
    WindowServices s;
    // The fetch runs on a thread that may outlive the fixture (the exit's wait is bounded): it
    // holds a copy.
    s.fetch_feedback_group = [group = fetched_group](const std::string&) { return group; };
    s.open_link = [this](const std::string& link) {
      Record("open " + link);
      return true;
    };
    s.uninstall = [this] {
      Record("uninstall");
      finished_at_uninstall = flow && flow->IsFinished();
    };
    s.launch_market_install_app = [this](bool env) {
      Record(env ? "install-app env" : "install-app");
      return true;
    };
    s.launch_market_ex = [this](const std::string& command, bool silent) {
      Record("market " + command + (silent ? " silent" : ""));
      return true;
    };
    s.launch_store_after_install = [this] { Record("store"); };
    s.send_installer_state = [this](const std::string& state, const std::string& product,
                                    std::optional<int32_t> hwnd) {
      Record("state " + state + " " + product + (hwnd ? " hwnd " + std::to_string(*hwnd) : ""));
    };
    s.create_desktop_link_once = [this] { Record("desktop-link"); };
    s.store_running = [this] { return store_running.load(); };
    s.sleep = [](std::chrono::milliseconds, std::stop_token) {};
    CheckEnvironmentProbes probes;
    probes.store_running = [] { return false; };
    probes.query_store_state = [] { return std::nullopt; };
    probes.steady_now_ns = [] { return int64_t{0}; };
    probes.sleep_until = [](int64_t, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    };
    s.env_probes = probes;
    return s;
  }

  void Record(const std::string& what) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(calls_mutex);
    return calls;
  }
  int Count(const std::string& what) {
    int n = 0;
    for (const std::string& c : Calls()) n += c == what ? 1 : 0;
    return n;
  }

  // The store client installed, version 3.1.0.0; without its user-interface library it needs a
  // re-install.
  void InstallStore(bool fully) {
    base::ProductPaths& paths = base::ProductPaths::Instance();
    const std::string key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "Version", "3.1.0.0"));
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "Version", "3.1.0.0"));
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "InstallPath",
                                           paths.default_install_dir.string()));
    const fs::path folder = paths.default_install_dir / "Application/3.1.0.0";
    Touch(folder / "Kestrim.exe");
    Touch(folder / "KestrimStore.exe");
    if (fully) Touch(folder / "store_ui_dll.dll");
  }

  // Makes the window with a flow that posts `script` once the task runs (no flow for nullopt).
  void Make(std::optional<std::vector<InstallNotice>> script = std::vector<InstallNotice>{}) {
    window = InstallWindow::Create(Services());
    if (script) {
      flow = std::make_shared<ScriptedFlow>(window->front_end(), *script);
      window->front_end()->SetFlow(flow);
    }
  }

  // Delivers posted messages until pred holds (messages come from other threads too).
  bool PumpUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      uikit::DispatchPending();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  template <typename T = uikit::Control>
  T* Control(const char* name) {
    return window->FindControl<T>(name);
  }
  std::string Text(const char* name) { return Control(name)->GetText(); }
  int Bar() { return Control<uikit::Progress>("installing_progress")->GetValue(); }

  std::vector<std::string> ExposedCards(bool shown) {
    std::vector<std::string> cards;
    for (const auto& e : sink.events(shown ? "dt_imp" : "dt_imp_end")) {
      const std::string& card = e.params.at("card_id");
      if (cards.empty() || cards.back() != card) cards.push_back(card);
    }
    return cards;
  }

  // The next message box: remembers its content and clicks a button ("" leaves it unanswered).
  void AnswerBox(const std::string& button) {
    fake->Then([this, button] {
      uikit::Window* box = fake->TopWindow();
      ASSERT_NE(box, window.get());
      box_texts.push_back(box->FindControl("title_label")->GetText() + "|" +
                          box->FindControl("content_label")->GetText());
      if (!button.empty()) fake->Click(*box, button);
    });
  }

  testing_support::RecordingSink sink;
  std::shared_ptr<InstallWindow> window;
  std::shared_ptr<ScriptedFlow> flow;
  std::atomic<bool> finished_at_uninstall{false};  // the flow had ended when the uninstaller ran
  data::PellowGroupCfg fetched_group{"42", "https://group.example.test/join"};
  std::atomic<bool> store_running{false};
  std::mutex calls_mutex;
  std::vector<std::string> calls;
  std::vector<std::string> box_texts;
};

TEST_F(InstallWindowTest, FreshInstallGoesFromStartToInstallingToTheEnd) {
  Make(std::vector<InstallNotice>{Notice(1), Notice(3, ComponentType::kClient, 40.0), Notice(5),
                                  Notice(6, ComponentType::kClient), Notice(7), Notice(8)});
  ASSERT_TRUE(window->Open());
  auto* host_window = fake->windows().front();
  EXPECT_EQ(host_window->attrs().class_name, "kestrim_install");
  EXPECT_EQ(host_window->attrs().title, "澄岚软件坊");
  EXPECT_GT(host_window->icon_bytes(), 0u);
  EXPECT_TRUE(host_window->IsShown());
  EXPECT_EQ(window->page().card_id, "install_start_card");
  auto* install_btn = Control<uikit::Button>("install_btn");
  EXPECT_FALSE(install_btn->IsEnabled());
  EXPECT_EQ(install_btn->normal_image(), "img/main_btn_disable.png");
  EXPECT_EQ(Control("mini_btn")->padding().left, 340);
  EXPECT_FALSE(Control("title_tag_label")->IsVisible());
  EXPECT_TRUE(Text("installing_brand_hint").starts_with("澄岚星屿引擎｜Powered by"));

  // The agreement, then the main button.
  ASSERT_TRUE(fake->Click(*window, "authorize_option"));
  EXPECT_TRUE(GetGlobalConfig().agreement_accepted.load());
  EXPECT_TRUE(install_btn->IsEnabled());
  EXPECT_EQ(install_btn->normal_image(), "img/main_btn_normal.png");
  EXPECT_EQ(install_btn->text_color(), 0xffffffffu);
  ASSERT_TRUE(fake->Click(*window, "install_btn"));
  EXPECT_EQ(window->page().card_id, "installing_card");
  EXPECT_FALSE(install_btn->IsEnabled());
  EXPECT_TRUE(Control("installing_card")->IsVisible());
  EXPECT_FALSE(Control("main_display_card")->IsVisible());
  EXPECT_EQ(Control("display_card")->bk_image(), "img/carousel_0.png");

  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_TRUE(flow->started);
  EXPECT_EQ(flow->stops, 1);
  EXPECT_TRUE(window->front_end()->ending().stopped());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"desktop-link", "store"}));
  EXPECT_EQ(ExposedCards(true), (std::vector<std::string>{"install_start_card", "installing_card"}));

  auto clicks = sink.events("dt_clck");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].params.at("element_id"), "authorize_option");
  EXPECT_EQ(clicks[0].params.at("setup"), "enable");
  EXPECT_EQ(clicks[1].params.at("element_id"), "install_btn");
  EXPECT_EQ(clicks[1].params.at("setup_create_desktop_link"), "enable");
  bool stage4 = false;
  for (const auto& e : sink.events("installer_stage")) stage4 |= e.params.count("state") && e.params.at("state") == "4";
  EXPECT_TRUE(stage4);
}

TEST_F(InstallWindowTest, ReinstallShowsHalfwayProgressAndTheSmallerCustomCard) {
  InstallStore(false);
  ASSERT_TRUE(GetGlobalConfig().IsReinstall());

  Make(std::vector<InstallNotice>{Notice(1), Notice(5), Notice(6), Notice(7), Notice(8)});
  ASSERT_TRUE(window->Open());
  EXPECT_EQ(Text("installing_precent_label"), "50.00% 正在下载，请稍候...");
  EXPECT_EQ(Bar(), 50);
  // No custom install over an installed store: the expander is hidden; the card itself is smaller.
  EXPECT_FALSE(fake->Click(*window, "expand_label"));
  window->ShowCard(window->page(), "custom_install_card", false);
  EXPECT_EQ(window->page().card_id, "custom_install_card");
  EXPECT_EQ(window->client_size().cy, 528);
  EXPECT_FALSE(Control("browse_layout")->IsVisible());
  EXPECT_EQ(Control<uikit::Button>("expand_btn")->normal_image(), "img/expand_up_btn_normal.png");
  ASSERT_TRUE(fake->Click(*window, "authorize_option"));
  ASSERT_TRUE(fake->Click(*window, "install_btn"));
  EXPECT_EQ(window->client_size().cy, 480);
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_EQ(ExposedCards(true),
            (std::vector<std::string>{"install_start_card", "custom_install_card", "installing_card"}));
}

TEST_F(InstallWindowTest, CustomCardWithoutOptionsForAnEngineTarget) {
  GetGlobalConfig().flags = base::kFlagRelateEngine;
  Make();
  ASSERT_TRUE(window->Open());
  ASSERT_TRUE(fake->Click(*window, "expand_btn"));
  EXPECT_EQ(window->client_size().cy, 580 - 16);
  EXPECT_FALSE(Control("options_panel")->IsVisible());
  EXPECT_TRUE(Control("browse_layout")->IsVisible());
  ASSERT_TRUE(fake->Click(*window, "expand_label"));  // back
  EXPECT_EQ(window->page().card_id, "install_start_card");
  EXPECT_EQ(window->client_size().cy, 480);
  auto clicks = sink.events("dt_clck");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[1].params.at("element_id"), "expand_btn");
}

TEST_F(InstallWindowTest, FailedInstallStaysOnTheFailureTextUntilTheUserQuits) {
  GetGlobalConfig().error_code = 2;
  Make(std::vector<InstallNotice>{Notice(1), Notice(3, ComponentType::kClient, 10.0), Notice(100)});
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  ASSERT_TRUE(PumpUntil([&] { return Text("installing_precent_label") == "网络下载失败，请检查网络后重新安装"; }));
  EXPECT_EQ(Control("installing_precent_label")->text_color(), 0xffff0055u);
  EXPECT_TRUE(window->IsOpen());
  EXPECT_FALSE(window->close_locked());
  EXPECT_EQ(sink.events("dt_error").size(), 1u);
  // The user closes: the quit question, confirmed.
  AnswerBox("confirm_btn");
  fake->Click(*window, "close_btn");
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_EQ(Count("uninstall"), 0);
  EXPECT_EQ(Count("store"), 0);
}

TEST_F(InstallWindowTest, NoticesDriveTheProgressLineAndTheCloseButton) {
  struct Case {
    uint32_t flags;
    double scale_bar_download;  // the bar at a 50 % download
    std::string download_text;
    int installing_bar;
  } cases[] = {
      {0, 50, "50.00% 正在下载虚拟化组件，请稍候...", 100},
      {base::kFlagShowProgress, 9, "9.00% 正在下载虚拟化组件，请稍候...", 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    GetGlobalConfig().flags = c.flags;
    Make(std::nullopt);
    ASSERT_TRUE(window->Open());
    window->OnInstallCtrl(Notice(3, ComponentType::kEngine, 50.0));
    EXPECT_EQ(Text("installing_precent_label"), c.download_text);
    EXPECT_EQ(Bar(), c.scale_bar_download);
    window->OnInstallCtrl(Notice(3, static_cast<ComponentType>(9), 60.0));  // a type without a name
    EXPECT_NE(Text("installing_precent_label").find("正在下载，请稍候"), std::string::npos);
    window->OnInstallCtrl(Notice(5));
    EXPECT_TRUE(window->close_locked());
    EXPECT_FALSE(Control("close_btn")->IsVisible());
    window->OnInstallCtrl(Notice(6, ComponentType::kEngine));
    EXPECT_EQ(Text("installing_precent_label"), "正在安装虚拟化组件，请稍候...");
    EXPECT_EQ(Bar(), c.installing_bar);
    window->OnInstallCtrl(Notice(1));  // nothing
    window->OnInstallCtrl(Notice(7));
    EXPECT_FALSE(window->close_locked());
    EXPECT_TRUE(Control("close_btn")->IsVisible());
    EXPECT_TRUE(Control("close_btn")->IsEnabled());
    window.reset();
  }
}

TEST_F(InstallWindowTest, FailureTexts) {
  struct Case {
    int32_t install_ui;
    int32_t error_code;
    int32_t notice;
    std::string text;
  } cases[] = {
      {0, 1, 100, "网络下载失败，请检查网络后重新安装"}, {0, 6, 101, "网络下载失败，请检查网络后重新安装"},
      {0, 2, 100, "网络下载失败，请检查网络后重新安装"}, {0, 5, 100, "安装失败，请重试"},
      {1, 2, 100, "安装失败，请重新尝试下载"},
  };
  Make(std::nullopt);
  ASSERT_TRUE(window->Open());
  for (const Case& c : cases) {
    GetGlobalConfig().install_ui = c.install_ui;
    GetGlobalConfig().error_code = c.error_code;
    window->OnInstallCtrl(Notice(c.notice));
    EXPECT_EQ(Text("installing_precent_label"), c.text);
  }
  EXPECT_TRUE(window->IsOpen());
}

TEST_F(InstallWindowTest, FailureWithRollbackShowsTheBoxUninstallsAndEnds) {
  GetGlobalConfig().flags = base::kFlagRollbackOnFailure;
  GetGlobalConfig().install_config.display_name = "Demo";
  Make();
  ASSERT_TRUE(window->Open());
  AnswerBox("confirm_btn");
  window->OnInstallCtrl(Notice(100));
  EXPECT_EQ(box_texts, (std::vector<std::string>{"Demo安装失败|请重新安装"}));
  EXPECT_EQ(Count("uninstall"), 1);
  EXPECT_TRUE(window->front_end()->ending().stopped());
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
}

TEST_F(InstallWindowTest, CloseLockRefusesEveryCloseUntilTheSafetyTimer) {
  Make();
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  window->OnInstallCtrl(Notice(5));
  ASSERT_TRUE(window->close_locked());
  // The window manager's close and Alt+F4 are refused without a question.
  fake->RequestClose(*window);
  uikit::DispatchPending();
  EXPECT_TRUE(window->IsOpen());
  EXPECT_EQ(fake->windows().size(), 1u);
  EXPECT_FALSE(fake->stalled());  // no box ran a loop
  // 20 s per component (the scripted flow has none: one period).
  fake->Advance(kCloseTimerPerComponentMs - 1);
  EXPECT_TRUE(window->close_locked());
  fake->Advance(1);
  EXPECT_FALSE(window->close_locked());
  EXPECT_TRUE(Control("close_btn")->IsVisible());
  // A second lock gets no timer of its own.
  window->OnInstallCtrl(Notice(5));
  EXPECT_TRUE(window->close_timer_armed());
  fake->Advance(10 * kCloseTimerPerComponentMs);
  EXPECT_TRUE(window->close_locked());
  window->OnInstallCtrl(Notice(7));
  // Now a close asks the question.
  AnswerBox("cancel_btn");
  fake->RequestClose(*window);
  uikit::DispatchPending();
  EXPECT_EQ(box_texts.size(), 1u);
  EXPECT_TRUE(window->IsOpen());
}

TEST_F(InstallWindowTest, QuitQuestionRefusedChangesNothing) {
  GetGlobalConfig().install_config.display_name = "Demo App";
  const struct {
    uint32_t flags;
    std::string content;
  } cases[] = {
      {0, "确定要退出安装澄岚软件坊程序吗？"},
      {base::kFlagRollbackOnFailure, "确定要退出安装澄岚软件坊程序吗？"},
      {base::kFlagShowProgress, "确定要退出安装Demo App程序吗？"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    GetGlobalConfig().flags = c.flags;
    box_texts.clear();
    const std::size_t clicks_before = sink.events("dt_clck").size();
    Make();
    ASSERT_TRUE(window->Open());
    AnswerBox("cancel_btn");
    fake->Click(*window, "close_btn");
    uikit::DispatchPending();
    EXPECT_EQ(box_texts, (std::vector<std::string>{"退出安装|" + c.content}));
    EXPECT_TRUE(window->IsOpen());
    EXPECT_FALSE(window->front_end()->ending().stopped());
    EXPECT_EQ(window->page().card_id, "install_start_card");
    EXPECT_EQ(Count("uninstall"), 0);
    const auto clicks = sink.events("dt_clck");
    ASSERT_EQ(clicks.size() - clicks_before, 2u);  // close_btn, then the box's cancel_btn
    EXPECT_EQ(clicks[clicks_before].params.at("element_id"), "close_btn");
    window.reset();  // no task was started: nothing to stop
  }
}

// Confirmed: with the flags bit 8 on a fresh install the product is taken back, once the stop
// has ended the install task (never beside it).
TEST_F(InstallWindowTest, QuitQuestionConfirmedWithRollbackUninstalls) {
  GetGlobalConfig().install_config.display_name = "Demo App";
  GetGlobalConfig().flags = base::kFlagRollbackOnFailure | base::kFlagShowProgress;
  Make();
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  ASSERT_TRUE(PumpUntil([&] { return flow->started.load(); }));
  AnswerBox("confirm_btn");
  fake->Click(*window, "close_btn");
  uikit::DispatchPending();
  EXPECT_EQ(box_texts, (std::vector<std::string>{"退出安装|确定要退出安装Demo App程序吗？"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"uninstall"}));
  EXPECT_TRUE(finished_at_uninstall.load());
  EXPECT_TRUE(window->front_end()->ending().stopped());
  EXPECT_FALSE(window->IsOpen());
  EXPECT_EQ(flow->stops, 1);
  EXPECT_FALSE(fake->windows().empty() ? false : fake->windows().front()->IsShown());
}

TEST_F(InstallWindowTest, QuitQuestionConfirmedWithoutRollbackOnlyStops) {
  GetGlobalConfig().flags = base::kFlagShowProgress;
  Make();
  ASSERT_TRUE(window->Open());
  AnswerBox("confirm_btn");
  fake->RequestClose(*window);  // the window manager's close takes the same road
  uikit::DispatchPending();
  EXPECT_EQ(box_texts, (std::vector<std::string>{"退出安装|确定要退出安装澄岚软件坊程序吗？"}));
  EXPECT_EQ(Count("uninstall"), 0);
  EXPECT_TRUE(window->front_end()->ending().stopped());
  EXPECT_FALSE(window->IsOpen());
}

// A flow whose stage the stop does not interrupt, as "Setup.exe" is not: it publishes INIT and
// waits for `go`; then, unless it stays in the download stage, begins installing and waits
// for `release` before it ends the install.
class StageFlow : public InstallImpl {
 public:
  StageFlow(const std::shared_ptr<IInstallNotify>& n, bool install_stage) : InstallImpl(n), install_stage_(install_stage) {}

  InstErrorCode Main() override {
    Publish("INIT");
    Wait(go_);
    if (install_stage_) NotifyInstallStart();
    began = true;
    Wait(release_);
    if (install_stage_) NotifyInstallEnd();
    NotifyComplete();
    finished = true;
    return kInstSuccess;
  }
  void Stop() override { ++stops; }
  void Pause() override {}
  void Resume() override {}

  void Go() { Set(go_); }
  void Release() {
    Set(go_);
    Set(release_);
  }

  std::atomic<int> stops{0};
  std::atomic<bool> began{false};  // its notices are posted
  std::atomic<bool> finished{false};

 private:
  void Wait(bool& flag) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return flag; });
  }
  void Set(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    cv_.notify_all();
  }

  bool install_stage_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool go_ = false;
  bool release_ = false;
};

// A confirmed quit always ends the window. When the stop cannot end the flow (it is running
// "Setup.exe", or its request hangs), the stop gives up after its wait and the caller still
// hears the run end ("removed") before the process does; what the flow publishes afterwards is
// dropped. The three ways there: the install stage began while the question was up, the safety
// timer gave the button back during the stage, and a quit before the stage.
TEST_F(InstallWindowTest, QuitWhileTheFlowCannotStopEndsTheWindowAndTheCallerHearsIt) {
  IpcInit(ipc::kInstaller);
  std::vector<std::string> installer_states;
  std::mutex states_mutex;
  SetInstallerStateTransport([&](int, int, const std::string& data, bool, bool global) {
    std::lock_guard lock(states_mutex);
    if (global) installer_states.push_back(nlohmann::json::parse(data).at("state").get<std::string>());
    return true;
  });
  enum class Way { kStageBeganWhileAsked, kSafetyTimer, kBeforeTheStage };
  for (Way way : {Way::kStageBeganWhileAsked, Way::kSafetyTimer, Way::kBeforeTheStage}) {
    SCOPED_TRACE(static_cast<int>(way));
    testing_support::StateListener caller(true);
    installer_states.clear();
    GetGlobalConfig().error_code = 0;
    window = InstallWindow::Create(Services());
    auto stage = std::make_shared<StageFlow>(window->front_end(), way != Way::kBeforeTheStage);
    window->front_end()->SetFlow(stage);
    window->front_end()->set_stop_wait(50ms);
    ASSERT_TRUE(window->Open());
    fake->Click(*window, "authorize_option");
    fake->Click(*window, "install_btn");
    switch (way) {
      case Way::kStageBeganWhileAsked:
        // While the question is up the flow begins its install stage, and the window locks.
        fake->Then([&] {
          stage->Go();
          EXPECT_TRUE(testing_support::WaitUntil([&] { return stage->began.load(); }));
        });
        fake->Then([&] {
          EXPECT_TRUE(window->close_locked());
          fake->Click(*fake->TopWindow(), "confirm_btn");
        });
        break;
      case Way::kSafetyTimer:
        stage->Go();
        ASSERT_TRUE(PumpUntil([&] { return window->close_locked(); }));
        fake->Advance(kCloseTimerPerComponentMs);
        ASSERT_FALSE(window->close_locked());
        AnswerBox("confirm_btn");
        break;
      case Way::kBeforeTheStage:
        AnswerBox("confirm_btn");
        break;
    }
    fake->Click(*window, "close_btn");
    ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
    EXPECT_TRUE(window->front_end()->ending().stopped());
    EXPECT_EQ(stage->stops.load(), 1);
    EXPECT_TRUE(window->front_end()->ending().left_running());
    EXPECT_EQ(GetGlobalConfig().error_code.load(), kInstTaskStopped);
    {
      std::lock_guard lock(states_mutex);
      EXPECT_EQ(installer_states, (std::vector<std::string>{"cancel_install"}));
    }
    // The flow goes on and ends; the caller heard its last word already.
    stage->Release();
    ASSERT_TRUE(PumpUntil([&] { return stage->finished.load(); }));
    std::vector<std::string> states;
    for (const auto& state : caller.States(500ms)) states.push_back(state.at("status").get<std::string>());
    if (way == Way::kBeforeTheStage) {
      EXPECT_EQ(states, (std::vector<std::string>{"INIT", "removed"}));
    } else {
      EXPECT_EQ(states, (std::vector<std::string>{"INIT", "BeginInstall", "removed"}));
    }
    window.reset();
  }
  SetInstallerStateTransport({});
}

// The calling product's stop arrives at the front end on an IPC handler thread and runs the
// window's exit, not only the task's stop.
TEST_F(InstallWindowTest, CallerStopWhileLockedStillEndsTheWindow) {
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(5));
  std::thread caller([front_end = window->front_end()] {
    front_end->OnUserInstallCtrl({kCtrlStop, std::nullopt, std::string("prod")});
  });
  caller.join();
  EXPECT_EQ(flow->stops.load(), 1);
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
}

TEST_F(InstallWindowTest, AutoAuthorizeSelectsTheAgreementButLeavesTheFlag) {
  GetGlobalConfig().install_config.auto_authorize = 1;
  Make();
  ASSERT_TRUE(window->Open());
  EXPECT_TRUE(Control<uikit::Option>("authorize_option")->IsSelected());
  EXPECT_TRUE(Control("install_btn")->IsEnabled());
  EXPECT_FALSE(GetGlobalConfig().agreement_accepted.load());
  // A click takes the agreement back.
  fake->Click(*window, "authorize_option");
  EXPECT_FALSE(Control("install_btn")->IsEnabled());
  EXPECT_EQ(sink.events("dt_clck").back().params.at("setup"), "disable");
}

// The UI process starts with a configuration of its own: the value reaches its window only
// through the "window" record, though the settings' JSON never holds it.
TEST_F(InstallWindowTest, AutoAuthorizeReachesTheWindowThroughItsRecord) {
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.auto_authorize = 1;
  const std::string sent = window_records::WindowRecord(config, {}).dump();
  config.install_config.auto_authorize = 0;
  window_records::AdoptWindowRecord(nlohmann::json::parse(sent), config);
  EXPECT_EQ(config.install_config.auto_authorize, 1u);
  Make();
  ASSERT_TRUE(window->Open());
  EXPECT_TRUE(Control<uikit::Option>("authorize_option")->IsSelected());
  EXPECT_TRUE(Control("install_btn")->IsEnabled());
}

TEST_F(InstallWindowTest, LinksOpenTheTermsAndThePrivacyPage) {
  Make();
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "agreement_label");
  fake->Click(*window, "policy_label");
  EXPECT_EQ(Calls(), (std::vector<std::string>{std::string("open ") + kTermsUrl, std::string("open ") + kPrivacyUrl}));
  for (const auto& e : sink.events("dt_clck")) EXPECT_EQ(e.params.at("element_id"), "terms_label");
}

TEST_F(InstallWindowTest, TheFetchedGroupReachesTheWindowAsAPostedCopy) {
  Make();
  EXPECT_EQ(window->pellow_group().number, data::DefaultPellowGroupNumber());
  ASSERT_TRUE(window->Open());
  ASSERT_TRUE(PumpUntil([&] { return window->pellow_group().number == "42"; }));
  EXPECT_EQ(window->pellow_group().link, fetched_group.link);
}

// The fetch uses process-wide objects, so it must not run under the process's exit: the window's
// exit joins it, or, when it outlasts the stop's bound, reports it as detached (the entry then
// ends without destructors).
TEST_F(InstallWindowTest, TheExitJoinsTheGroupFetchOrReportsItDetached) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void Release() {
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    }
  };
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "still fetching");
    const auto gate = std::make_shared<Gate>();
    WindowServices s = Services();
    s.fetch_feedback_group = [gate](const std::string&) {
      std::unique_lock lock(gate->m);
      gate->cv.wait(lock, [&] { return gate->released; });
      return data::PellowGroupCfg{};
    };
    window = InstallWindow::Create(s);
    s = WindowServices{};  // only the window and its thread hold the fetch now
    ASSERT_TRUE(window->Open());
    if (answered) gate->Release();
    window->front_end()->set_stop_wait(answered ? 10s : 20ms);
    window->StopInstallTaskOnce();
    EXPECT_EQ(window->front_end()->ending().left_running(), !answered);
    window.reset();
    // A joined thread has dropped its copy of the fetch by now.
    if (answered) {
      EXPECT_EQ(gate.use_count(), 1);
    }
    gate->Release();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (gate.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
}

class AppWindowTest : public InstallWindowTest {
 protected:
  void SetUp() override {
    InstallWindowTest::SetUp();
    GetGlobalConfig().install_config.app_id = "com.demo.app";
    GetGlobalConfig().install_config.display_name = "Demo App";
    GetGlobalConfig().flags = base::kFlagShowProgress;
  }
  void State(const std::string& s, const std::string& progress = "", const std::string& app = "com.demo.app") {
    InstallerAppInstallState st;
    st.app_id = app;
    st.state = s;
    st.progress = progress;
    st.is_installing_engine = true;
    window->OnAppInstallCtrl(st);
  }
};

TEST_F(AppWindowTest, AppModeStartCard) {
  Make();
  ASSERT_TRUE(window->Open());
  EXPECT_FALSE(Control("main_logo_card")->IsVisible());
  EXPECT_TRUE(Control("app_logo_card")->IsVisible());
  EXPECT_EQ(Text("app_install_name_label"), "Demo App");
  EXPECT_EQ(Text("app_install_tips_label"), "安装澄岚软件坊，在电脑端使用Demo App");
  EXPECT_EQ(Control<uikit::Button>("install_btn")->normal_image(), "img/main_app_btn_disable.png");
  fake->Click(*window, "authorize_option");
  EXPECT_EQ(Control<uikit::Button>("install_btn")->normal_image(), "img/main_app_btn_normal.png");
  EXPECT_EQ(Control("install_btn")->text_padding().left, 25);
}

TEST_F(AppWindowTest, AppStatesAfterTheHandOff) {
  Make();
  ASSERT_TRUE(window->Open());
  // Before the hand-off the store's pause and exit are ignored.
  State("kestrim_store_exit");
  EXPECT_TRUE(window->IsOpen());
  State("app_downloading", "0.5");
  EXPECT_EQ(Text("installing_precent_label"), "59.00% 正在下载Demo App，请稍候...");
  EXPECT_EQ(Bar(), 59);
  EXPECT_FALSE(window->close_locked());
  State("app_downloading", "0.95");
  EXPECT_TRUE(window->close_locked());
  State("app_downloading", "0.5");
  EXPECT_FALSE(window->close_locked());
  State("app_downloading", "abc");  // the line keeps its value
  EXPECT_EQ(Bar(), 59);
  State("app_downloading", "0.1", "com.other.app");  // another app
  EXPECT_EQ(Bar(), 59);
  State("app_download_complete");
  EXPECT_TRUE(window->close_locked());
  EXPECT_EQ(Text("installing_precent_label"), "100.00% 正在下载Demo App，请稍候...");
  State("app_install_start");
  EXPECT_EQ(Text("installing_precent_label"), "正在安装Demo App，请稍候...");
  EXPECT_EQ(Bar(), 100);
  EXPECT_TRUE(window->app_handoff_pending());
  // The store ends after the hand-off: the quit question (refused here).
  AnswerBox("cancel_btn");
  State("kestrim_store_exit");
  uikit::DispatchPending();
  EXPECT_EQ(box_texts.size(), 1u);
  EXPECT_TRUE(window->IsOpen());
  EXPECT_FALSE(window->app_handoff_pending());
  State("app_install_complete");
  EXPECT_TRUE(window->front_end()->ending().stopped());
  EXPECT_EQ(Count("store"), 1);
}

// The store's pause, removal or exit after the hand-off asks whether to quit; confirmed, the
// run ends.
TEST_F(AppWindowTest, TheStoreGivingUpAfterTheHandOffAsksTheQuitQuestion) {
  for (const char* state : {"app_download_pause", "app_download_removed", "kestrim_store_exit"}) {
    SCOPED_TRACE(state);
    box_texts.clear();
    Make();
    ASSERT_TRUE(window->Open());
    State(state);  // before the hand-off: ignored
    EXPECT_TRUE(box_texts.empty());
    State("app_installing");
    EXPECT_EQ(Text("installing_precent_label"), "正在安装Demo App，请稍候...");
    EXPECT_TRUE(window->close_locked());
    AnswerBox("confirm_btn");
    State(state);
    uikit::DispatchPending();
    EXPECT_EQ(box_texts, (std::vector<std::string>{"退出安装|确定要退出安装Demo App程序吗？"}));
    EXPECT_TRUE(window->front_end()->ending().stopped());
    EXPECT_EQ(Count("install-app"), 0);
  }
}

// Confirming the quit while the store still installs the app sends it the app once more.
TEST_F(AppWindowTest, QuitDuringTheHandOffSendsTheAppToTheStoreOnceMore) {
  Make();
  ASSERT_TRUE(window->Open());
  State("app_downloading", "0.5");
  AnswerBox("confirm_btn");
  fake->Click(*window, "close_btn");
  uikit::DispatchPending();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"install-app"}));
  EXPECT_FALSE(window->app_handoff_pending());
  EXPECT_TRUE(window->front_end()->ending().stopped());
}

TEST_F(AppWindowTest, AppDownloadComplete) {
  const struct {
    int32_t app_type;
    int32_t install_ui;
    std::string engine;
    std::string text;
    bool ends_callers_install;
  } cases[] = {
      {0, 0, "ZIDir", "100.00% 正在下载Demo App，请稍候...", false},
      {1, 0, "", "正在启动虚拟化组件，请稍候...", false},
      {0, 1, "other", "100.00% 正在下载Demo App，请稍候...", false},
      {0, 1, "ZIDir", "100.00% 正在下载Demo App，请稍候...", true},
  };
  Make();
  ASSERT_TRUE(window->Open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.engine);
    GetGlobalConfig().install_config.app_type = c.app_type;
    GetGlobalConfig().install_ui = c.install_ui;
    calls.clear();
    State("app_downloading", "0.5");
    InstallerAppInstallState st;
    st.app_id = "com.demo.app";
    st.state = "app_download_complete";
    st.is_installing_engine = true;
    st.engine_name = c.engine;
    window->OnAppInstallCtrl(st);
    EXPECT_EQ(Text("installing_precent_label"), c.text);
    EXPECT_TRUE(window->close_locked());
    EXPECT_TRUE(window->app_handoff_pending());
    EXPECT_EQ(Bar(), c.ends_callers_install ? 100 : 59);
    EXPECT_EQ(base::RegistryMark("devav.sdk.mark").IsSet(), c.ends_callers_install);
    const std::vector<std::string> told_caller = {"state end_install prod", "desktop-link"};
    EXPECT_EQ(Calls(), c.ends_callers_install ? told_caller : std::vector<std::string>{});
  }
}

TEST_F(AppWindowTest, AppInstallErrorEndsThroughTheCompletionCard) {
  GetGlobalConfig().install_config.install_mode = 1;
  Make(std::nullopt);
  ASSERT_TRUE(window->Open());
  ASSERT_EQ(window->page().card_id, "installing_card");
  State("app_install_error");
  EXPECT_TRUE(window->front_end()->ending().stopped());
  EXPECT_EQ(Count("uninstall"), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"desktop-link", "store"}));
}

TEST_F(AppWindowTest, AppInstallErrorWithRollback) {
  GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRollbackOnFailure;
  GetGlobalConfig().install_config.install_mode = 1;
  Make();
  ASSERT_TRUE(window->Open());
  AnswerBox("confirm_btn");
  State("app_download_error");
  EXPECT_TRUE(window->front_end()->ending().stopped());
  EXPECT_EQ(Count("uninstall"), 1);
  EXPECT_EQ(Count("store"), 0);
  EXPECT_EQ(box_texts, (std::vector<std::string>{"Demo App安装失败|请重新安装，错误码0"}));
}

// Over a store that stood before the run (a re-install is due) the rollback flag takes nothing
// back: the install's failure and the app's error show their box and end the run, and the
// product stays. The window and root judge the take-back alike (GlobalConfig::TakeBackAllowed).
TEST_F(AppWindowTest, AFailedReinstallTakesNothingBack) {
  InstallStore(false);
  GetGlobalConfig().CaptureInstallState();
  ASSERT_TRUE(GetGlobalConfig().IsReinstall());
  GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRollbackOnFailure;
  for (const bool app_error : {false, true}) {
    SCOPED_TRACE(app_error ? "the app's error" : "the install's failure");
    calls.clear();
    box_texts.clear();
    Make();
    ASSERT_TRUE(window->Open());
    AnswerBox("confirm_btn");
    if (app_error) {
      State("app_download_error");
    } else {
      window->OnInstallCtrl(Notice(100));
    }
    EXPECT_EQ(box_texts.size(), 1u);
    EXPECT_EQ(Count("uninstall"), 0);
    EXPECT_TRUE(window->front_end()->ending().stopped());
    ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  }
}

TEST_F(AppWindowTest, CompleteHandsTheAppToTheStoreAndEndsWhenTheStoreExits) {
  Make();
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  window->OnInstallCtrl(Notice(8));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"desktop-link", "install-app"}));
  EXPECT_TRUE(window->app_handoff_pending());
  // The store watch sees no store: the completion card ends the window and starts the store.
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_EQ(Count("store"), 1);
  EXPECT_EQ(ExposedCards(true).back(), "install_complete_card");
}

TEST_F(AppWindowTest, StoreStillRunningKeepsTheWindow) {
  store_running = true;
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  std::this_thread::sleep_for(50ms);
  uikit::DispatchPending();
  EXPECT_TRUE(window->IsOpen());
  EXPECT_EQ(Count("store"), 0);
}

TEST_F(AppWindowTest, EnvironmentCheckResultsAreAppliedOnce) {
  GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRequestEnvTest;
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  EXPECT_TRUE(window->env_watcher_running());
  ASSERT_EQ(Count("install-app"), 0);
  const auto calls_now = Calls();
  ASSERT_FALSE(calls_now.empty());
  EXPECT_TRUE(calls_now.back().starts_with("market kestrim://client/openDeviceCheck?isSdk=false&source=installer"))
      << calls_now.back();
  EXPECT_TRUE(calls_now.back().ends_with(" silent"));
  // The next logon may resume the run while the check has not answered.
  const std::optional<ContinueInstallTaskInfo> task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->count, 1);
  EXPECT_NE(task->installer_param.find("\"app_id\":\"com.demo.app\""), std::string::npos) << task->installer_param;
  // A failed check: the box, the exit; the watcher is stopped.
  AnswerBox("confirm_btn");
  InstallNotice failed = Notice(12);
  failed.message = "显卡不支持";
  window->OnInstallCtrl(failed);
  EXPECT_FALSE(window->env_watcher_running());
  EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value());
  EXPECT_EQ(box_texts, (std::vector<std::string>{"显卡不支持|当前设备无法运行软件，期待您再次回来"}));
  EXPECT_TRUE(window->front_end()->ending().stopped());
  // A later pass is discarded: no hand-off.
  window->OnInstallCtrl(Notice(9));
  EXPECT_EQ(Count("install-app"), 0);
}

// The app id comes from the command line and may hold bytes that are not UTF-8: settings that
// cannot be written leave no task to continue, and the run goes on to the check.
TEST_F(AppWindowTest, AnAppIdThatIsNotUtf8LeavesNoTaskAndTheCheckStillStarts) {
  GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRequestEnvTest;
  GetGlobalConfig().install_config.app_id = "com.demo.app\xff";
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  EXPECT_TRUE(window->env_watcher_running());
  EXPECT_TRUE(Calls().back().starts_with("market kestrim://client/openDeviceCheck?")) << Calls().back();
  EXPECT_FALSE(std::filesystem::exists(ContinueInstallTaskPath()));
}

// A cancelled or unfinished check ends the run; a fresh install is taken back only with the
// flags bit 8.
TEST_F(AppWindowTest, EnvironmentCheckCancelledOrTimedOutEndsTheRun) {
  const struct {
    int32_t notice;
    uint32_t rollback;
    std::vector<std::string> box;
  } cases[] = {
      {10, base::kFlagRollbackOnFailure, {}},
      {10, 0, {}},
      {11, base::kFlagRollbackOnFailure, {"环境检测不支持|当前设备无法运行软件，期待您再次回来"}},
      {11, 0, {"环境检测不支持|当前设备无法运行软件，期待您再次回来"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.notice << " " << c.rollback);
    GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRequestEnvTest | c.rollback;
    calls.clear();
    box_texts.clear();
    Make();
    ASSERT_TRUE(window->Open());
    if (!c.box.empty()) AnswerBox("confirm_btn");
    window->OnInstallCtrl(Notice(c.notice));
    EXPECT_EQ(box_texts, c.box);
    EXPECT_EQ(Count("uninstall"), c.rollback != 0 ? 1 : 0);
    EXPECT_TRUE(window->front_end()->ending().stopped());
    // The check's result is applied once.
    window->OnInstallCtrl(Notice(9));
    EXPECT_EQ(Count("install-app"), 0);
    ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  }
}

// Over an installed store the user is told the install was cancelled; nothing is uninstalled.
TEST_F(AppWindowTest, EnvironmentCheckCancelledOverAnInstalledStore) {
  InstallStore(true);
  GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRequestEnvTest | base::kFlagRollbackOnFailure;
  Make(std::nullopt);
  ASSERT_TRUE(window->Open());
  AnswerBox("confirm_btn");
  window->OnInstallCtrl(Notice(10));
  EXPECT_EQ(box_texts, (std::vector<std::string>{"已为你取消安装|期待您再次回来"}));
  EXPECT_EQ(Count("uninstall"), 0);
  EXPECT_TRUE(window->front_end()->ending().stopped());
}

// A "lite" client gets nothing to install: the main button shows the refusal and ends the run.
TEST_F(AppWindowTest, ALiteClientIsRefusedWhenThereIsNothingToInstall) {
  InstallStore(true);
  ASSERT_TRUE(base::SetClientType(1));
  Make(std::nullopt);
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  AnswerBox("close_btn");
  fake->Click(*window, "install_btn");
  EXPECT_EQ(box_texts, (std::vector<std::string>{"环境检测不支持|当前设备无法运行软件，期待您再次回来"}));
  EXPECT_TRUE(window->front_end()->ending().stopped());
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_EQ(Count("store"), 0);
}

TEST_F(AppWindowTest, EnvironmentResultWithoutARequestIsDiscarded) {
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(9));
  window->OnInstallCtrl(Notice(10));
  EXPECT_EQ(Count("install-app"), 0);
  EXPECT_FALSE(window->front_end()->ending().stopped());
}

TEST_F(AppWindowTest, EnvironmentCheckPassedHandsOver) {
  GetGlobalConfig().flags = base::kFlagShowProgress | base::kFlagRequestEnvTest;
  store_running = true;
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  window->OnInstallCtrl(Notice(9));
  EXPECT_FALSE(window->env_watcher_running());
  EXPECT_EQ(Count("install-app"), 1);
  EXPECT_TRUE(window->app_handoff_pending());
  EXPECT_TRUE(window->IsOpen());
}

// The calling product ("install-ui" 1) hears when the user started the install and when it ended.
TEST_F(InstallWindowTest, TheCallingProductHearsTheStartAndTheEndOfTheInstall) {
  GetGlobalConfig().install_ui = 1;
  // The start carries the window's X11 id (0x3a00007 here); the end carries none.
  fake->set_x11_window_id(0x3a00007);
  Make();
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"state start_install prod hwnd 60817415"}));
  window->OnInstallCtrl(Notice(8));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"state start_install prod hwnd 60817415", "state end_install prod",
                                               "desktop-link", "store"}));
  EXPECT_TRUE(base::RegistryMark("devav.sdk.mark").IsSet());
  EXPECT_TRUE(window->front_end()->ending().stopped());
}

// On Wayland there is no window id to give.
TEST_F(InstallWindowTest, TheStartCarriesNoWindowIdWithoutX11) {
  GetGlobalConfig().install_ui = 1;
  fake->set_x11_window_id(std::nullopt);
  Make();
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"state start_install prod"}));
}

// Nothing to install: the main button still leads through the installing card to the end.
TEST_F(InstallWindowTest, WithoutAFlowTheMainButtonEndsTheRunThroughItsOwnNotices) {
  Make(std::nullopt);
  ASSERT_TRUE(window->Open());
  fake->Click(*window, "authorize_option");
  fake->Click(*window, "install_btn");
  EXPECT_EQ(window->page().card_id, "installing_card");
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"desktop-link", "store"}));
  EXPECT_EQ(ExposedCards(true), (std::vector<std::string>{"install_start_card", "installing_card"}));
}

TEST_F(InstallWindowTest, EndOfRunStartsTheStore) {
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"desktop-link", "store"}));
  EXPECT_TRUE(window->front_end()->ending().stopped());
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  EXPECT_EQ(sink.events("dt_imp_end").back().params.at("card_id"), "install_start_card");
}

TEST_F(InstallWindowTest, EndOfRunWithoutStartingTheStore) {
  GetGlobalConfig().install_config.pullup_type = 0;
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  EXPECT_EQ(Count("store"), 0);
  EXPECT_EQ(Count("desktop-link"), 1);
  EXPECT_TRUE(window->front_end()->ending().stopped());
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
}

TEST_F(InstallWindowTest, InstalledStoreWithoutAFlowIsHandedOverWithoutShowingTheWindow) {
  InstallStore(true);
  Make(std::nullopt);
  EXPECT_FALSE(window->Open());
  EXPECT_FALSE(fake->windows().front()->IsShown());
  EXPECT_EQ(Count("store"), 1);
  EXPECT_TRUE(window->front_end()->ending().stopped());
}

TEST_F(InstallWindowTest, PostsAfterTheWindowClosedAreDropped) {
  Make();
  ASSERT_TRUE(window->Open());
  window->OnInstallCtrl(Notice(8));
  ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }));
  std::thread late([w = std::weak_ptr<WindowFrontEnd>(window->front_end())] {
    if (auto f = w.lock()) {
      f->PostInstallCtrl(Notice(100));
      f->PostAppInstallCtrl(InstallerAppInstallState{});
    }
  });
  late.join();
  uikit::DispatchPending();
  EXPECT_EQ(sink.events("dt_error").size(), 0u);
}

TEST(ComponentNames, Table) {
  EXPECT_EQ(ComponentDisplayName(std::nullopt), "软件坊组件");
  EXPECT_EQ(ComponentDisplayName(static_cast<ComponentType>(0)), "Other");
  EXPECT_EQ(ComponentDisplayName(static_cast<ComponentType>(12)), "翎岫引擎");
  EXPECT_EQ(ComponentDisplayName(static_cast<ComponentType>(14)), "Quillet");
  EXPECT_EQ(ComponentDisplayName(static_cast<ComponentType>(8)), "");
  EXPECT_EQ(ComponentDisplayName(static_cast<ComponentType>(15)), "");
  EXPECT_EQ(ComponentDisplayName(static_cast<ComponentType>(-1)), "");
}

}  // namespace
