// The installer's main job with real peers: an installer made with kestrim-trailer runs silently
// against kestrim-demo-services, while kestrim-ipc-peer listens as the calling product (80001)
// and acts as the caller (50002). The demo's "KestrimStore.exe" records how it was started.
#include "tests/e2e/install/demo_install.h"

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "platform/desktop/desktop_entry.h"
#include "sysinfo/probes/power_status.h"
#include "sysinfo/probes/wifi_ssid.h"
#include "tests/fixtures/dovix/dovix_control.h"
#include "tests/support/device_id/dovix_library.h"
#include "tests/support/uikit/gtk_module_probe.h"
#include "tests/support/uikit/xsettings_manager.h"

// Last: Xlib defines names such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace e2e;

class SilentInstall : public DemoInstall {};

TEST_F(SilentInstall, FromStartToEnd) {
  Start();
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  // "install_mode" 2 on a fresh install: the silent front end, without looking for a display.
  EXPECT_EQ(Log().find("install window not available"), std::string::npos) << Log();
  // Every throw is logged as a crash line, so a run that went well throws nothing.
  EXPECT_EQ(Log().find("Crash!!!"), std::string::npos) << Log();
  ReadStates([](const std::string& s) { return s == "Installed"; }, Patience());
  // Repeated states collapse: INIT -> active... -> complete -> BeginInstall -> Installing... -> Installed.
  EXPECT_EQ(states_, (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall", "Installing", "Installed"}));

  const fs::path client = InstallRoot() / "Application" / "1.0.1.0";
  EXPECT_TRUE(fs::exists(client / "product" / "README.txt"));
  EXPECT_TRUE(fs::exists(client / "KestrimLauncher.exe"));
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "Version", ""),
            "1.0.1.0");
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim", "Version", ""), "1.0.1.0");

  // The store was started with its command (it did not run before).
  EXPECT_TRUE(StoreLaunchesReach(client, 1));
  const std::string launches = ReadText(client / "store-launches.txt");
  EXPECT_NE(launches.find("[kestrim://app/callAppAutoAdaptiveEnv?rjf_downloader_channel_id=2000&pkgname=" +
                          std::string(kAppId) + "&"),
            std::string::npos)
      << launches;

  // The installer's analytics events reached the collector and were decoded there.
  std::vector<std::string> events;
  testing_support::WaitUntil([&] {
    events = CollectedEvents();
    return std::count(events.begin(), events.end(), "installer_stage") >= 2 &&
           std::count(events.begin(), events.end(), "installer_install_complete") >= 1;
  }, Patience());
  for (const char* code : {"installer_stage", "installer_download_complete", "installer_install_complete", "cgi_monitor"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), code), events.end()) << code;
  }
  // Self-update was switched off: the policy service was not asked.
  EXPECT_EQ(std::find(events.begin(), events.end(), "installer_update"), events.end());
  EXPECT_EQ(ReadText(work_ / "services" / "requests.log").find("devav_get_downloader_policy"), std::string::npos);
}

TEST_F(SilentInstall, ANewerInstallerTakesOverAndInstalls) {
  const fs::path newer = testing_support::SandboxRootOfTest() / "newer" / "KestrimInstaller.exe";
  MakeInstaller({{"version", "9.9.9.9"}}, newer);
  Start({"--self-update", newer.string()});
  installer_process_.emplace(installer_.string(), std::vector<std::string>{});
  // The old installer starts the new one and ends at once.
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("self update, exit..."), std::string::npos);

  // The new one (its own version in the log) installs the product; both ran to their log end.
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return count(Log(), " log end") >= 2; }, Patience())) << Log();
  EXPECT_NE(Log().find("install version: 9.9.9.9"), std::string::npos);
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
  EXPECT_NE(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim", "InstallSource", "")
                .find("\"version\":\"9.9.9.9\""),
            std::string::npos);

  // The new one was started with the check switched off.
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(\[cmd\]: /\S*/kestrim_installer_\d+\.exe --disable-self-update 1\n)")))
      << Log();

  // The old run's "installer_update" steps 0 and 1, both successful, reached the collector.
  std::vector<json> updates;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return (updates = CollectedParams("installer_update")).size() >= 2; },
                                         Patience()));
  std::map<std::string, std::string> result_of_step;
  for (const json& update : updates) result_of_step[update.at("update_step")] = update.at("result");
  EXPECT_EQ(updates.size(), 2u);
  EXPECT_EQ(result_of_step, (std::map<std::string, std::string>{{"0", "1"}, {"1", "1"}}));
  EXPECT_EQ(count(ReadText(work_ / "services" / "requests.log"), "POST /pc_rjf/devav_get_downloader_policy"), 1);
}

// A stop signal while the self-update check waits on the policy service (which answers only
// after 8 s) is read at once: the check is cut, the second client never asks, and the run ends as
// one stopped before its task (103) without the service's answer.
TEST_F(SilentInstall, AStopSignalCutsTheSelfUpdateCheck) {
  Start({"--fault", "policy-stall"});
  installer_process_.emplace(installer_.string(), std::vector<std::string>{});
  const fs::path requests = work_ / "services" / "requests.log";
  const std::string policy = "POST /pc_rjf/devav_get_downloader_policy";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ReadText(requests).find(policy) != std::string::npos; },
                                         Patience()))
      << Log();
  installer_process_->Kill(SIGTERM);
  EXPECT_EQ(WaitInstaller(), 103) << Log();
  const std::string log = Log();
  const std::size_t heard = log.find("signal SIGTERM during start-up");
  const std::size_t cut = log.find("self update check cut: the run was asked to stop");
  ASSERT_NE(heard, std::string::npos) << log;
  ASSERT_NE(cut, std::string::npos) << log;
  EXPECT_LT(heard, cut);
  EXPECT_EQ(log.find("http request fail"), std::string::npos) << log;
  // One policy request, and no install task asked for the component list.
  const std::string asked = ReadText(requests);
  EXPECT_EQ(asked.find(policy), asked.rfind(policy)) << asked;
  EXPECT_EQ(asked.find("devav_client_update"), std::string::npos) << asked;
}

bool IsLowerHex32(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(SilentInstall, DeviceIdsGoOutWithTheClientUpdateRequest) {
  Start();
  fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  testing_support::DovixLibrary::Place(work_);
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const json request = ClientUpdateRequest();
  ASSERT_TRUE(request.is_object()) << ReadText(work_ / "services" / "requests.log");
  const std::string guid = request.at("guid").get<std::string>();
  EXPECT_TRUE(IsLowerHex32(guid)) << guid;
  EXPECT_EQ(request.at("env_info").at("guid"), guid);
  EXPECT_EQ(request.at("env_info").at("dovix"), DOVIX_FIXTURE_FIRST_ID);
}

// A device-id library that answers with bytes that are not UTF-8 must not stop the requests
// (their JSON bodies could not be written): the id counts as absent.
TEST_F(SilentInstall, ADovixIdThatIsNotUtf8LeavesTheRequestsIntact) {
  Start();
  fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  testing_support::DovixLibrary::Place(work_);
  setenv("KESTRIM_TEST_DOVIX_FIRST_ID", "3f6d0c1e-\xff\xfe-8b2a", 1);
  RunInstaller();
  unsetenv("KESTRIM_TEST_DOVIX_FIRST_ID");
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const json request = ClientUpdateRequest();
  ASSERT_TRUE(request.is_object()) << ReadText(work_ / "services" / "requests.log");
  EXPECT_EQ(request.at("env_info").at("dovix"), "");
  EXPECT_NE(Log().find("dovix id refused"), std::string::npos);
}

TEST_F(SilentInstall, WithoutTheDeviceIdLibraryTheRunGoesOn) {
  Start();
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const json request = ClientUpdateRequest();
  ASSERT_TRUE(request.is_object());
  const std::string guid = request.at("guid").get<std::string>();
  EXPECT_TRUE(IsLowerHex32(guid)) << guid;
  EXPECT_EQ(request.at("env_info").at("guid"), guid);
  EXPECT_EQ(request.at("env_info").at("dovix"), "");
}

TEST_F(SilentInstall, EventsCarryTheMachineProbesValues) {
  Start();
  // What the store client and the product's graphics probes left on this machine.
  const std::string product = "SOFTWARE\\Quorvix\\Kestrim";
  const std::string graphics = product + "\\Env\\GraphicInfo\\";
  base::RegWriteQwordAsUser(base::Hive::kLocalMachine, product, "SecuritySoftwareType", 10010);
  base::RegWriteQwordAsUser(base::Hive::kLocalMachine, product + "\\Env", "OpenglDemoResult", 3);
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, graphics + "KestrimAssistant.exe", "OpenglVendor",
                             "NVIDIA Corporation");
  base::RegWriteQwordAsUser(base::Hive::kLocalMachine, graphics + "dxdiag.exe", "GraphicCardCount", 2);
  sysinfo::PowerStatus power;
  sysinfo::GetPowerStatus(power);
  const std::string wifi = sysinfo::GetWifiSsid();

  // Silent without a display: the screen facts stay unknown.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  std::vector<json> stages;
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return !(stages = CollectedParams("installer_stage")).empty(); }, Patience()));
  for (const json& params : stages) {
    EXPECT_EQ(params.at("graphics_vendor"), "NVIDIA");
    EXPECT_EQ(params.at("graphics_card_count"), "2");
    EXPECT_EQ(params.at("security_software_type"), "10010");
    EXPECT_EQ(params.at("opengl_demo_enable"), "3");
    EXPECT_EQ(params.at("laptop"), power.has_battery ? "1" : "0");
    EXPECT_EQ(params.at("ac_status"), std::to_string(power.ac_line_status));
    EXPECT_EQ(params.at("wifi"), wifi);
    EXPECT_EQ(params.at("resolution"), "0x0");
    EXPECT_EQ(params.at("dpi"), "0.00");
    EXPECT_EQ(params.at("screen_inch"), "-1");
  }
}

// Silent on a display (Xvfb, 1280x1024, run by the CTest test e2e.silent_xvfb): every event
// carries the screen, read without a window; the font resolution is the X resource "Xft.dpi"
// that a plain X session sets, since no settings daemon runs. The run waits a bounded time for
// the UI process that reads the screen: on a machine too loaded for it to answer within the
// bound, the log says so and every event carries the unknown screen, as designed.
TEST_F(SilentInstall, OnADisplayEveryEventCarriesTheScreen) {
  if (std::getenv("KESTRIM_XVFB_E2E") == nullptr) GTEST_SKIP() << "run by the CTest test e2e.silent_xvfb";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const std::string resources = "Xft.dpi:\t144\n";
  XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(display, False);
  Start();
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  XDeleteProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER);
  XCloseDisplay(display);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return CollectedParams("installer_install_complete").size() == 1; }, Patience()));
  const std::vector<std::string> codes = CollectedEvents();
  ASSERT_FALSE(codes.empty());
  const bool unanswered = Log().find("UI process gave no screen facts: no answer") != std::string::npos;
  if (unanswered) std::cout << "the UI process gave no screen facts within the run's bound: the screen is unknown\n";
  for (const std::string& code : std::set<std::string>(codes.begin(), codes.end())) {
    for (const json& params : CollectedParams(code)) {
      SCOPED_TRACE(code);
      EXPECT_EQ(params.at("resolution"), unanswered ? "0x0" : "1280x1024");
      EXPECT_EQ(params.at("dpi"), unanswered ? "0.00" : "1.50");
      EXPECT_EQ(params.at("screen_inch") == "-1", unanswered);
    }
  }
}

// Silent on a display whose settings manager names a GTK module in the person's home (run by
// the CTest test e2e.silent_xvfb_modules): the process the caller started never loads it; the
// UI process that reads the screen does, with the person's rights.
TEST_F(SilentInstall, OnADisplayRootLoadsNoModuleTheDisplayNames) {
  if (std::getenv("KESTRIM_XVFB_E2E") == nullptr) GTEST_SKIP() << "run by the CTest test e2e.silent_xvfb_modules";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  const fs::path modules = testing_support::SandboxRootOfTest() / "home" / "gtk-modules";
  const fs::path probe = testing_support::GtkModuleProbe::Place(modules);
  const testing_support::XSettingsManager settings(std::getenv("DISPLAY"), "Gtk/Modules", probe.string());
  ASSERT_TRUE(settings.ok());
  Start();
  RunInstaller();
  const pid_t root = installer_process_->pid();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  testing_support::GtkModuleProbe::ExpectLoadedOnlyByOthers(modules, root);
}

TEST_F(SilentInstall, ASecondRunFindsTheProductInstalledAndOnlyHandsOverToTheStore) {
  Start();
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const fs::path client = InstallRoot() / "Application" / "1.0.1.0";
  ASSERT_TRUE(StoreLaunchesReach(client, 1));
  const std::string requests = ReadText(work_ / "services" / "requests.log");

  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("already install fully rjf. no actual install"), std::string::npos) << Log();
  EXPECT_TRUE(StoreLaunchesReach(client, 2)) << "the store gets its command again";
  // Nothing was asked for or downloaded a second time.
  EXPECT_EQ(ReadText(work_ / "services" / "requests.log").find("devav_client_update", requests.size()),
            std::string::npos);
}

TEST_F(SilentInstall, ARunOnAProductThatNeedsAReinstallSwitchesItToNormalMode) {
  Start();
  const json product = Preinstall("reinstall");
  const fs::path client = product.at("client_folder").get<std::string>();
  ASSERT_FALSE(fs::exists(client / "store_ui_dll.dll"));
  StartReinstallPeers();

  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_EQ(Log().find("not install rjf"), std::string::npos) << Log();
  // A re-install asks for the window even with "install_mode" 2; without a display it runs silently.
  EXPECT_NE(Log().find("install window not available, running silent"), std::string::npos) << Log();
  const auto answered = assistant_->ReadLine(Patience());
  ASSERT_TRUE(answered) << "the 70001 query was not answered";
  EXPECT_EQ(json::parse(*answered), (json{{"data", nullptr}, {"query", 70001}}));
  EXPECT_EQ(assistant_->Wait(Patience()), 0);
  const auto message = store_->ReadLine(Patience());
  ASSERT_TRUE(message);
  const json packet = json::parse(*message);
  EXPECT_EQ(packet.at("msg_id"), 10011);
  json data = packet.at("data");
  if (data.is_string()) data = json::parse(data.get<std::string>());
  EXPECT_EQ(data, (json{{"show_main_window", true}, {"show_tray", true}}));

  // The library came back from its backup; the uninstall entry and the URL scheme were written.
  EXPECT_EQ(ReadText(client / "store_ui_dll.dll"), ReadText(product.at("store_ui_backup").get<std::string>()));
  const std::string entry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim";
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, entry, "DisplayVersion", ""), "3.0.87.0");
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, entry, "UninstallString", ""),
            "\"" + (InstallRoot() / "Application" / "Uninstall.exe").string() +
                "\" --oem-uninstall=0 --uninstall-entry=2");
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kClassesRoot, "Kestrim", "URL Protocol", ""),
            (InstallRoot() / "Application" / "KestrimLauncher.exe").string());
  EXPECT_TRUE(StoreLaunchesReach(client, 1));

  // Back in normal mode, the next run has nothing to do.
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("already install fully rjf. no actual install"), std::string::npos) << Log();
}

TEST_F(SilentInstall, ARunOnAProductWhoseRegistrationIsPendingInstallsItAgain) {
  Start();
  const json product = Preinstall("pending");
  EXPECT_EQ(product.at("registration_pending"), true);
  ASSERT_TRUE(base::RegTryReadQwordHklm("SOFTWARE\\Quorvix\\Kestrim", "RegistrationPending"));

  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("registration unfinished, install again"), std::string::npos) << Log();
  EXPECT_FALSE(base::RegTryReadQwordHklm("SOFTWARE\\Quorvix\\Kestrim", "RegistrationPending"));
}

TEST_F(SilentInstall, PauseAndResumeFromTheCallerDuringTheDownload) {
  Start({"--throttle", "150"});
  RunInstaller();
  ASSERT_TRUE(ReadStates([](const std::string& s) { return s == "active"; }, Patience())) << Log();
  EXPECT_EQ(SendControl(1), 0);
  ASSERT_TRUE(
      testing_support::WaitUntil([this] { return Log().find("[user-ctrl] pause") != std::string::npos; }, Patience()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(SendControl(0), 0);
  ASSERT_TRUE(
      testing_support::WaitUntil([this] { return Log().find("[user-ctrl] resume") != std::string::npos; }, Patience()));
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
}

TEST_F(SilentInstall, StopFromTheCallerEndsWith102) {
  Start({"--throttle", "50"});
  RunInstaller();
  ASSERT_TRUE(ReadStates([](const std::string& s) { return s == "active"; }, Patience())) << Log();
  EXPECT_EQ(SendControl(2), 0);
  EXPECT_EQ(WaitInstaller(), 102) << Log();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos);
}

// A failed install makes no desktop shortcut and sets no mark; the good rerun makes the shortcut,
// and it starts the launcher that run installed.
TEST_F(SilentInstall, AFailedInstallLeavesNoShortcutAndTheRerunMakesARightOne) {
  const fs::path shortcut = testing_support::SandboxRootOfTest() / "home/Desktop/澄岚软件坊-畅玩手机软件游戏.desktop";
  const auto mark = [] {
    return base::RegReadQwordAsUser(base::Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim\\Mark",
                                    "devav.sdk.desktop_link.mark", 0);
  };
  for (const char* fault : {"setup-fails", "wrong-md5"}) {
    SCOPED_TRACE(fault);
    Start({"--fault", fault}, 2, {{"create_desktop_link", 1}});
    RunInstaller();
    EXPECT_NE(WaitInstaller(), 0) << Log();
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_EQ(mark(), 0u);
    services_.reset();
    listener_.reset();
    installer_process_.reset();
    fs::remove_all(work_);
  }

  Start({}, 2, {{"create_desktop_link", 1}});
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const auto args = platform::desktop::ReadExecArguments(shortcut);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->front(), (InstallRoot() / "Application/1.0.1.0/KestrimLauncher.exe").string());
  EXPECT_TRUE(fs::exists(args->front()));
  EXPECT_EQ(mark(), 1u);
}

TEST_F(SilentInstall, FaultsGiveTheirExitCodes) {
  struct Case {
    const char* fault;
    int exit_code;
  };
  // The failing client-update service costs its 15 attempts 2 s apart.
  for (const Case& c : {Case{"wrong-md5", 7}, Case{"setup-fails", 3}, Case{"client-update-500", 1}}) {
    SCOPED_TRACE(c.fault);
    fs::remove_all(testing_support::SandboxRootOfTest() / "var");
    fs::remove_all(testing_support::SandboxRootOfTest() / "opt");
    fs::remove_all(testing_support::SandboxRootOfTest() / "home");
    Start({"--fault", c.fault});
    RunInstaller();
    EXPECT_EQ(WaitInstaller(), c.exit_code) << Log();
    services_.reset();
    listener_.reset();
    installer_process_.reset();
    states_.clear();
    fs::remove_all(work_);
  }
}

}  // namespace
