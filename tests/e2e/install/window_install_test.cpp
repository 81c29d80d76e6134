// The installer with its window on a real X display (Xvfb): the test clicks the agreement option
// and the main button through XTest, like a user, and the install runs to its end; a second run
// is closed during the download and the quit question confirmed; the window's UI process is
// killed at a card and the run ends as the person's quit. Run by the CTest test
// "e2e.window_xvfb.*" under xvfb-run; skipped elsewhere.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <sys/stat.h>

#include <regex>

#include "installer/dialog/tiny_message_box.h"
#include "installer/global_config.h"
#include "installer/skin/skin_archive.h"
#include "installer/frontend/install_window.h"
#include "installer/services/ui_process.h"
#include "kits/uikit/fake_host.h"
#include "platform/folders.h"
#include "tests/e2e/install/demo_install.h"
#include "tests/support/diagnosis/diagnosis_fixture.h"
#include "tests/support/uikit/gtk_module_probe.h"
#include "tests/support/uikit/x_clicker.h"
#include "tests/support/uikit/x_clipboard.h"
#include "tests/support/uikit/xsettings_manager.h"

namespace {

using namespace e2e;

constexpr char kWindowRole[] = "kestrim_install";
constexpr char kBoxRole[] = "kestrim_install_messagebox";

// Where the start card's controls lie in the window: the real window laid out by the kit
// without a display.
class WindowLayout {
 public:
  WindowLayout() {
    uikit::FakeHost::Install();
    EXPECT_TRUE(skin::LoadSkinArchive());
    // The installer's settings name an app: the start card shows the app's logo area.
    GetGlobalConfig().install_config.app_id = kAppId;
    window_ = InstallWindow::Create();
    EXPECT_TRUE(window_->Open());
    window_->UpdateLayout();
  }
  // Moves the laid-out copy to another card, as the real window goes there.
  void ShowCard(const char* card) {
    window_->ShowCard(window_->page(), card, false);
    window_->UpdateLayout();
  }
  std::pair<int, int> Center(const char* name) const { return CenterOf(window_->FindControl(name)); }

  // A control of a message box with one button (the failure box).
  static std::pair<int, int> BoxCenter(const char* name) {
    dialog::TinyMessageBox box("install_failed_card", "install_start_card");
    EXPECT_TRUE(box.Create(nullptr, "box"));
    box.SetTexts("title", "content", "confirm", "");
    box.UpdateLayout();
    return CenterOf(box.FindControl(name));
  }

 private:
  static std::pair<int, int> CenterOf(const uikit::Control* control) {
    const uikit::Rect& r = control->pos();
    return {r.left + r.width() / 2, r.top + r.height() / 2};
  }

  std::shared_ptr<InstallWindow> window_;
};

class WindowInstall : public DemoInstall {
 protected:
  void SetUp() override {
    if (std::getenv("KESTRIM_XVFB_E2E") == nullptr) GTEST_SKIP() << "run by the CTest test e2e.window_xvfb";
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    // A window nobody can end must not hang the run: the process ends just before its time.
    alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(testing_support::TimeLeft(5s)).count()));
    layout_.emplace();
  }
  void TearDown() override { alarm(0); }

  bool Click(const char* control) {
    const auto [x, y] = layout_->Center(control);
    return ClickWindowAt(kWindowRole, x, y);
  }

  // Ticks the agreement, presses the main button and waits until the caller hears the download.
  void ClickThroughToTheDownload() {
    ASSERT_TRUE(Click("authorize_option")) << Log();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Click("install_btn")) << Log();
    ASSERT_TRUE(ReadStates([](const std::string& s) { return s == "active"; }, Patience())) << Log();
  }

  std::optional<WindowLayout> layout_;
};

// With the window up, the installer's own process has no drawing library mapped, nor a library
// that speaks to the X server or the compositor: the window and its pictures are drawn and
// decoded by the UI process.
void ExpectNoDrawingLibraries(pid_t installer) {
  const std::string maps = ReadText(fs::path("/proc") / std::to_string(installer) / "maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library :
       {"libgtk-3", "libgdk-3", "libpango", "libcairo", "libX11.so", "libxcb.so", "libwayland-client"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

TEST_F(WindowInstall, AgreementThenInstallRunsToTheEnd) {
  Start({}, 0);
  RunInstaller({"--install-ui", "1"});
  ASSERT_TRUE(Click("authorize_option")) << Log();
  const std::optional<unsigned long> window_id = WindowIdOf(kWindowRole);
  ASSERT_TRUE(window_id);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Click("install_btn")) << Log();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("install window not available"), std::string::npos);
  const fs::path client = InstallRoot() / "Application" / "1.0.1.0";
  EXPECT_TRUE(fs::exists(client / "product" / "README.txt"));
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim", "Version", ""), "1.0.1.0");
  // The window's desktop link step ended the install: the next run finds the product installed.
  EXPECT_FALSE(base::RegTryReadQwordHklm("SOFTWARE\\Quorvix\\Kestrim", "RegistrationPending"));
  // The window asked for the install: the flow reported every stage to the caller.
  ReadStates([](const std::string& s) { return s == "Installed"; }, Patience());
  EXPECT_EQ(states_.back(), "Installed");
  // "start_install" names the window by its X11 id.
  std::vector<json> start;
  for (const json& packet : packets_) {
    if (packet.value("msg_id", 0) != 80005) continue;
    const json data = json::parse(packet.at("data").get<std::string>());
    if (data.at("state") == "start_install") start.push_back(data);
  }
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.front().value("hwnd", int64_t{-1}), static_cast<int64_t>(*window_id)) << start.front().dump();
  // Every event, the run's first among them, carries the screen of the display (xvfb-run's
  // "-screen 0 1280x1024x24").
  std::vector<json> stages;
  auto run_stage = [&stages](const char* begin) {
    return std::any_of(stages.begin(), stages.end(),
                       [begin](const json& p) { return p.at("state") == "0" && p.at("begin") == begin; });
  };
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return !(stages = CollectedParams("installer_stage")).empty() && run_stage("1") && run_stage("0"); },
      Patience()));
  for (const json& params : stages) {
    EXPECT_EQ(params.at("resolution"), "1280x1024") << params.dump();
    const double scale = std::stod(params.at("dpi").get<std::string>());
    EXPECT_TRUE(scale >= 0.5 && scale <= 4) << params.at("dpi");
    EXPECT_NE(params.at("screen_inch"), "-1");
  }
}

// "--auto-authorize 1" reaches the window in the UI process: the start card comes up with the
// agreement ticked and the main button enabled, so one click on it starts the install.
TEST_F(WindowInstall, AutoAuthorizeLetsTheMainButtonStartTheInstall) {
  Start({}, 0);
  RunInstaller({"--auto-authorize", "1"});
  ASSERT_TRUE(Click("install_btn")) << Log();
  ASSERT_TRUE(ReadStates([](const std::string& s) { return s == "active"; }, Patience()))
      << "the main button did not start the install\n" << Log();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
}

// The display's settings manager names a GTK module in the person's home: the installer's own
// process never loads it; a process that draws for it may, with the rights of the person.
TEST_F(WindowInstall, RootLoadsNoModuleTheDisplayNames) {
  const fs::path modules = testing_support::SandboxRootOfTest() / "home" / "gtk-modules";
  const fs::path probe = testing_support::GtkModuleProbe::Place(modules);
  const testing_support::XSettingsManager settings(std::getenv("DISPLAY"), "Gtk/Modules", probe.string());
  ASSERT_TRUE(settings.ok());
  Start({}, 0);
  RunInstaller();
  const pid_t root = installer_process_->pid();
  ASSERT_TRUE(Click("authorize_option")) << Log();
  ExpectNoDrawingLibraries(root);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Click("install_btn")) << Log();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  testing_support::GtkModuleProbe::ExpectLoadedOnlyByOthers(modules, root);
}

TEST_F(WindowInstall, CloseDuringTheDownloadAndConfirmTheQuestion) {
  Start({"--throttle", "50"}, 0);
  RunInstaller();
  ClickThroughToTheDownload();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Click("close_btn")) << Log();
  // The quit question's confirm button ("退出") lies at 212,164 - 324,204 in the box.
  ASSERT_TRUE(ClickWindowAt(kBoxRole, 268, 184)) << Log();
  EXPECT_EQ(WaitInstaller(), 102) << Log();
  EXPECT_FALSE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
}

// A second installer while the first installs: its box comes from its UI process, and once it is
// answered the second run ends with 0.
TEST_F(WindowInstall, ASecondInstallersBoxIsDrawnByItsUiProcess) {
  Start({"--throttle", "50"}, 0);
  RunInstaller();
  ClickThroughToTheDownload();
  if (HasFatalFailure()) return;
  ChildProcess second(installer_.string(), {"--disable-self-update", "1"});
  ASSERT_TRUE(testing_support::WaitUntil([] { return WindowIdOf(kBoxRole).has_value(); }, Patience())) << Log();
  ExpectNoDrawingLibraries(second.pid());
  const auto [x, y] = WindowLayout::BoxCenter("confirm_btn");
  ASSERT_TRUE(ClickWindowAt(kBoxRole, x, y)) << Log();
  EXPECT_EQ(second.Wait(Patience()), 0) << Log();
  installer_process_->Kill(SIGKILL);
}

// The quit's stop waits for what still runs (here the support-group fetch of a service that
// hangs); the window and the question must be gone before that wait ends, not after it.
TEST_F(WindowInstall, ConfirmedQuitTakesTheWindowAwayBeforeTheStopsWait) {
  Start({"--fault", "recall-stall"}, 0);
  RunInstaller();
  ASSERT_TRUE(Click("close_btn")) << Log();
  ASSERT_TRUE(ClickWindowAt(kBoxRole, 268, 184)) << Log();
  ASSERT_TRUE(WaitWindowGone(kWindowRole, static_cast<int>(Patience().count()))) << Log();
  EXPECT_TRUE(WaitWindowGone(kBoxRole, 0));
  EXPECT_EQ(Log().find("feedback group fetch still running at exit"), std::string::npos)
      << "the window stayed until the stop's wait was over";
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("feedback group fetch still running at exit"), std::string::npos) << Log();
}

// The installer's UI process: its child started as "<installer> --ui-process" (a zombie is gone).
std::optional<pid_t> UiProcessOf(pid_t root, const fs::path& program) {
  const std::string cmdline = fs::canonical(program).string() + '\0' + kUiRoleArgument + '\0';
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<name>) <state> <parent> ..."
    const std::string stat = ReadText(it->path() / "stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != root || state == 'Z') continue;
    if (ReadText(it->path() / "cmdline") == cmdline) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// The card the window shows when its UI process is killed.
enum class Card { kStart, kCustom, kInstalling };

class UiProcessKilled : public WindowInstall, public ::testing::WithParamInterface<Card> {};

// A UI process that dies is the window closed by the person: the run ends by the quit path with
// its code, the caller hears the cancel, and the next run installs the product.
TEST_P(UiProcessKilled, TheRunEndsByTheQuitAndARerunCompletes) {
  const Card card = GetParam();
  // A slow download keeps the installing card up.
  Start({"--throttle", "50"}, 0);
  RunInstaller();
  const pid_t root = installer_process_->pid();
  ASSERT_TRUE(testing_support::WaitUntil([] { return WindowIdOf(kWindowRole).has_value(); }, Patience())) << Log();
  if (card == Card::kCustom) {
    ASSERT_TRUE(Click("expand_btn")) << Log();
    layout_->ShowCard("custom_install_card");
    const auto [x, y] = layout_->Center("browse_btn");
    ASSERT_TRUE(testing_support::WaitUntil([&, x = x, y = y] { return WindowPixel(kWindowRole, x, y).has_value(); },
                                           Patience()));
    layout_->ShowCard("install_start_card");
  } else if (card == Card::kInstalling) {
    ClickThroughToTheDownload();
    if (HasFatalFailure()) return;
  }
  std::optional<pid_t> ui;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return (ui = UiProcessOf(root, installer_)).has_value(); }, Patience()));
  ASSERT_EQ(kill(*ui, SIGKILL), 0);

  EXPECT_EQ(WaitInstaller(), card == Card::kInstalling ? 102 : 0) << Log();
  EXPECT_NE(Log().find("install window gone without its exit"), std::string::npos) << Log();
  // The caller heard the cancel last; a started install was removed. The listener prints what it
  // heard in its own time: what came before the cancel is there once the cancel is.
  ASSERT_TRUE(ReadPackets(
      [](const json& packet) {
        return packet.value("msg_id", 0) == 80005 &&
               json::parse(packet.at("data").get<std::string>()).value("state", "") == "cancel_install";
      },
      Patience()))
      << Log();
  ReadStates([](const std::string&) { return false; }, 1s);
  std::vector<std::string> said;
  for (const json& packet : packets_) {
    if (packet.value("msg_id", 0) != 80005) continue;
    said.push_back(json::parse(packet.at("data").get<std::string>()).at("state").get<std::string>());
  }
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "cancel_install");
  if (card == Card::kInstalling) {
    ASSERT_FALSE(states_.empty());
    EXPECT_EQ(states_.back(), "removed");
  } else {
    EXPECT_EQ(states_, std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));

  StartServices({});
  ASSERT_FALSE(HasFatalFailure());
  RunInstaller();
  ASSERT_TRUE(Click("authorize_option")) << Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Click("install_btn")) << Log();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt")) << Log();
  ReadStates([](const std::string& s) { return s == "Installed"; }, Patience());
  EXPECT_EQ(states_.back(), "Installed");
}

INSTANTIATE_TEST_SUITE_P(Cards, UiProcessKilled, ::testing::Values(Card::kStart, Card::kCustom, Card::kInstalling),
                         [](const ::testing::TestParamInfo<Card>& info) {
                           switch (info.param) {
                             case Card::kStart:
                               return "start";
                             case Card::kCustom:
                               return "custom";
                             case Card::kInstalling:
                               return "installing";
                           }
                           return "unknown";
                         });

TEST_F(WindowInstall, TheFailureBoxFeedbackLinkSendsTheDiagnosis) {
  Start({"--fault", "setup-fails"}, 0);
  // The failure box comes with the "rollback on failure" flag.
  MakeInstaller({{"install_mode", 0}, {"ctrl_code", 8}}, installer_);
  setenv("KESTRIM_DIAGNOSIS_HOST", std::getenv("KESTRIM_API_HOST"), 1);  // the demo services keep uploads
  // The browser: an xdg-open that notes what it was asked to open.
  const fs::path opened = work_ / "opened.txt";
  const fs::path bin = work_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  chmod((bin / "xdg-open").c_str(), 0755);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  RunInstaller();
  ASSERT_TRUE(Click("authorize_option")) << Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Click("install_btn")) << Log();
  const auto [link_x, link_y] = WindowLayout::BoxCenter("feedback_label");
  ASSERT_TRUE(ClickWindowAt(kBoxRole, link_x, link_y)) << Log();

  // The support group's link, as the recall service named it, was opened and the clipboard holds
  // the diagnosis facts, read while the box (the clipboard's owner) is still open.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !ReadText(opened).empty(); }, Patience()));
  EXPECT_EQ(ReadText(opened), "https://" + std::string(std::getenv("KESTRIM_API_HOST")) + "/group\n");
  std::optional<std::string> clipboard;
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return (clipboard = ReadClipboardText(1000)).has_value(); }, Patience()));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*clipboard, match,
                               std::regex("Diagnosis Path: (kestrim/diagnosis/\\d{4}/\\d{2}/\\d{2}/[0-9a-f]{32}/\\d+\\.7z)\n"
                                          "Channel Id: 2000\ncode-3-d0-5-d1-0-d2-0-d3-0")))
      << *clipboard;
  const std::string remote_path = match[1];

  // The demo's diagnosis service received the archive under that path.
  std::string uploads;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return !(uploads = ReadText(work_ / "services" / "uploads.log")).empty(); }, Patience()))
      << Log();
  const json upload = json::parse(uploads.substr(0, uploads.find('\n')));
  EXPECT_EQ(upload.at("remote_path"), remote_path);
  const auto entries = testing_support::ReadArchive(upload.at("file").get<std::string>());
  EXPECT_TRUE(entries.contains("diagnosis.log")) << upload.dump();
  ASSERT_TRUE(entries.contains("[temp-install]kestrim_install.log")) << upload.dump();
  EXPECT_NE(entries.at("[temp-install]kestrim_install.log").find("execute setup fail"), std::string::npos);
  // Packed with a plugin written for it, whose name went with the pack.
  EXPECT_FALSE(fs::exists(platform::ProductTempFolder() / "install-resources" / "7za.dll"));

  // "取消安装" ends the run with the failure's code.
  const auto [confirm_x, confirm_y] = WindowLayout::BoxCenter("confirm_btn");
  ASSERT_TRUE(ClickWindowAt(kBoxRole, confirm_x, confirm_y)) << Log();
  EXPECT_EQ(WaitInstaller(), 3) << Log();
}

TEST_F(WindowInstall, AnInstalledProductIsHandedToTheStoreWithoutAFlow) {
  Start({}, 0);
  // A plain client install (no app asked for): nothing to show once the product is there.
  MakeInstaller({{"install_mode", 0}, {"app_id", ""}}, installer_);
  const json product = Preinstall("installed");
  const fs::path client = product.at("client_folder").get<std::string>();
  RunInstaller();
  // Nothing to click: the window is made but never shown, and the store gets its command.
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("already install fully rjf. no actual install"), std::string::npos) << log;
  // The window front end did it, without showing its window.
  EXPECT_NE(log.find("kestrim already install"), std::string::npos) << log;
  EXPECT_EQ(log.find("install window shown"), std::string::npos) << log;
  EXPECT_TRUE(StoreLaunchesReach(client, 1));
  EXPECT_EQ(ReadText(work_ / "services" / "requests.log").find("devav_client_update"), std::string::npos);
}

TEST_F(WindowInstall, AProductThatNeedsAReinstallIsSwitchedBackFromTheWindow) {
  Start({}, 0);
  const json product = Preinstall("reinstall");
  const fs::path client = product.at("client_folder").get<std::string>();
  StartReinstallPeers();
  RunInstaller();
  ASSERT_TRUE(Click("authorize_option")) << Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Click("install_btn")) << Log();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_EQ(Log().find("install window not available"), std::string::npos);
  EXPECT_TRUE(assistant_->ReadLine(Patience())) << "the 70001 query was not answered";
  EXPECT_EQ(ReadText(client / "store_ui_dll.dll"), ReadText(product.at("store_ui_backup").get<std::string>()));
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim",
                                      "DisplayVersion", ""),
            "3.0.87.0");
}

TEST_F(WindowInstall, CarouselPicturesFromTheServicesAndAFolderChosenInThePicker) {
  Start({"--throttle", "20000"}, 0);  // a slow download keeps the installing card up
  MakeInstaller({{"install_mode", 0}, {"carousel_image_url", addresses_.at("carousel_urls")}}, installer_);
  // The sandbox root is one solid-state ext4 volume: the chosen folder gets no advice.
  const fs::path root = testing_support::SandboxRootOfTest();
  const fs::path facts = work_ / "disks.json";
  std::ofstream(facts) << json{{"volumes", json::array({{{"mount_point", root.string()}, {"fs_type", "ext4"},
                                                          {"rotational", false}, {"bus", "nvme"}, {"system", true},
                                                          {"free_bytes", 1ull << 40}}})}}
                              .dump();
  setenv("KESTRIM_DISK_FACTS", facts.c_str(), 1);
  const fs::path chosen = root / "apps";
  fs::create_directories(chosen);
  // The folder dialog keeps its settings in memory (no session bus here) and its recent folders
  // in the sandbox's home, so every run starts it alike and nothing outside the sandbox changes.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("HOME", (root / "home").c_str(), 1);
  RunInstaller();
  unsetenv("GSETTINGS_BACKEND");
  setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(Click("authorize_option")) << Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Click("expand_btn")) << Log();
  layout_->ShowCard("custom_install_card");
  // The custom card makes the window taller: a click before it has grown lands outside it.
  const auto [browse_x, browse_y] = layout_->Center("browse_btn");
  ASSERT_TRUE(testing_support::WaitUntil(
      [&, x = browse_x, y = browse_y] { return WindowPixel(kWindowRole, x, y).has_value(); }, Patience()));
  ASSERT_TRUE(Click("browse_btn")) << Log();
  // The folder dialog: a typed "/" opens its location field, where the path is set and read back
  // (a key typed while the field was still coming up is lost), and Return chooses the folder.
  ASSERT_TRUE(TypeIntoWindow(uikit::kFolderPickerRole, "/")) << Log();
  ASSERT_TRUE(SetTextInWindow(uikit::kFolderPickerRole, chosen.string() + "/")) << Log();
  ASSERT_TRUE(TypeIntoWindow(uikit::kFolderPickerRole, "\n")) << Log();
  ASSERT_TRUE(WaitWindowGone(uikit::kFolderPickerRole, static_cast<int>(Patience().count())))
      << "the folder dialog stayed open";
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return Log().find("install folder set: " + (chosen / "Kestrim").string()) != std::string::npos; },
      Patience()))
      << Log();
  ASSERT_TRUE(Click("install_btn")) << Log();
  // The downloaded pictures are dark, the skin's light: the installing card shows one of them.
  layout_->ShowCard("installing_card");
  const auto [x, y] = layout_->Center("display_card");
  bool dark = false;
  const auto end = std::chrono::steady_clock::now() + Patience();
  while (!dark && std::chrono::steady_clock::now() < end) {
    const auto pixel = WindowPixel(kWindowRole, x, y);
    dark = pixel && ((*pixel >> 16) & 0xff) + ((*pixel >> 8) & 0xff) + (*pixel & 0xff) < 384;
    if (!dark) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(dark) << "no downloaded picture on the installing card";
  ExpectNoDrawingLibraries(installer_process_->pid());
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  unsetenv("KESTRIM_DISK_FACTS");
  EXPECT_EQ(InstallRoot(), chosen / "Kestrim");
  EXPECT_TRUE(fs::exists(chosen / "Kestrim" / "Application" / "1.0.1.0" / "product" / "README.txt")) << Log();
  const fs::path pictures = root / "home/.cache/Quorvix/Kestrim/install-resources/2000_com.kestrim.demo";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(pictures / ("carousel_" + std::to_string(i) + ".png")));
}

}  // namespace

namespace {

// A run that asks for the window where none can be opened goes on silently and ends.
class NoDisplay : public DemoInstall {};

TEST_F(NoDisplay, WindowRunGoesOnSilentlyWhenTheDisplayCannotBeOpened) {
  Start({}, 0);
  setenv("DISPLAY", ":65000", 1);  // no server listens there
  RunInstaller();
  const auto code = WaitInstaller();
  unsetenv("DISPLAY");
  ASSERT_EQ(code, 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("cannot open the display"), std::string::npos) << log;
  EXPECT_NE(log.find("install window not available, running silent"), std::string::npos);
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
}

// A folder first on the library path where `name` is a library that lacks its functions.
fs::path StandInLibraries(const char* name) {
  const fs::path libs = testing_support::SandboxRootOfTest() / "stand-in-libs";
  fs::create_directories(libs);
  fs::create_symlink(testing_support::LibPath("liblacking-stand-in.so"), libs / name);
  return libs;
}

// Without the libraries the window is drawn with, a window run goes on silently too, and the
// log says why.
TEST_F(NoDisplay, WindowRunGoesOnSilentlyWithoutTheDrawingLibraries) {
  Start({}, 0);
  setenv("DISPLAY", ":65000", 1);
  setenv("LD_LIBRARY_PATH", StandInLibraries("libcairo.so.2").c_str(), 1);
  RunInstaller();
  const auto code = WaitInstaller();
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("DISPLAY");
  ASSERT_EQ(code, 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("GTK cannot be used: libcairo.so.2 lacks "), std::string::npos) << log;
  EXPECT_NE(log.find("install window not available, running silent"), std::string::npos);
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
}

// Without the zip reader the skin archive cannot be read (it is read only once the display is
// open): the run goes on without its window, and the log says why. (The archive plugin needs
// the same library, so the install itself cannot succeed either.)
TEST_F(WindowInstall, WithoutTheZipReaderTheSkinArchiveIsNotRead) {
  Start({}, 0);
  setenv("LD_LIBRARY_PATH", StandInLibraries("libarchive.so.13").c_str(), 1);
  RunInstaller();
  WaitInstaller();
  unsetenv("LD_LIBRARY_PATH");
  const std::string log = Log();
  EXPECT_NE(log.find("skin archive cannot be read: libarchive.so.13 lacks "), std::string::npos) << log;
  EXPECT_NE(log.find("install window not available, running silent"), std::string::npos) << log;
}

}  // namespace
