// The fresh install's install stage with real component archives, the archive plugin written
// out of resource "CUSTOM" 103 and "Setup.exe" scripts that record their arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "base/process/registry_mark.h"
#include "base/registry/registry_access.h"
#include "base/text/md5.h"
#include "installer/global_config.h"
#include "installer/flow/install.h"
#include "installer/flow/install_state.h"
#include "installer/frontend/install_wrapper.h"
#include "installer/shell/desktop_files.h"
#include "installer/shell/shortcut.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/folders.h"
#include "tests/support/access_acl.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/http/test_server.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/install/registry_export.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ArchiveEntry;
using testing_support::ExportedValue;
using testing_support::ExportRegistry;
using testing_support::RecordedArguments;
using testing_support::SetupScript;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

using testing_support::ReadText;

class InstallStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& config = GetGlobalConfig();
    config.data_dir = Root() / "var/lib/KestrimData";
    config.component_dir.Set(config.data_dir / "Component");
    config.install_dir.Set(Root() / "opt/Quorvix/Kestrim");
    config.install_action = 2;
    config.sdk_product = "sdk_test";
    config.full_install = true;
    config.install_ui = 0;
    config.flags = 0;
    config.error_code = 0;
    config.registration_done = false;
    config.install_config.channel_id = 3001;
    config.install_config.client_type = -1;
    config.install_config.auto_start_market = 1;
    info.version = "5.1.0.2";
    front_end = std::make_shared<testing_support::RecordingFrontEnd>();
    SetInstallStateSaver([](const PackageStateRecord&) { return true; });
  }
  void TearDown() override { SetInstallStateSaver({}); }

  // A component archive in the download folder; `record` names the file its Setup.exe writes.
  void AddComponent(const std::string& name, int type, std::vector<ArchiveEntry> entries) {
    testing_support::Write7z(GetGlobalConfig().component_dir.Get() / (name + ".7z"), entries);
    info.components.push_back({0, static_cast<ComponentType>(type), name, "", "", "1.0"});
  }
  static fs::path Record(const std::string& name) { return Root() / ("setup-" + name + ".args"); }
  // The client's launcher where the client's "Setup.exe" leaves it: what starts it is written
  // only for it.
  static void PlaceLauncher() {
    const fs::path launcher = installer::shell::LauncherPath();
    std::ofstream(launcher) << "#!/bin/sh\n";
    fs::permissions(launcher, fs::perms(0755));
  }
  static std::vector<ArchiveEntry> Files(const std::string& name, int exit_code, bool client) {
    std::vector<ArchiveEntry> entries{SetupScript(Record(name), exit_code)};
    if (client) {
      for (auto& e : testing_support::ClientKeyFiles()) entries.push_back(e);
    }
    return entries;
  }

  std::unique_ptr<Install> MakeFlow() {
    InstallServices services;
    services.request_client_update_info = [this](const ClientUpdateHooks&) { return std::optional<data::ClientUpdateInfo>(info); };
    services.oem_get = [this](uint64_t) { return std::optional<data::ClientUpdateInfo>(info); };
    services.oem_remove = [this](uint64_t channel) { removed.push_back(channel); };
    services.update_oem_counter = [this](const std::string& name) {
      if (before_count) before_count();
      counted.push_back(name);
      return true;
    };
    auto flow = std::make_unique<Install>(front_end, services);
    flow->set_sleeper([this](std::chrono::milliseconds span) { sleeps.push_back(span); });
    return flow;
  }

  data::ClientUpdateInfo info;
  std::shared_ptr<testing_support::RecordingFrontEnd> front_end;
  std::vector<uint64_t> removed;
  std::vector<std::string> counted;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> before_count;  // called as the OEM counter is written
};

TEST_F(InstallStageTest, InstallsEveryComponentAndRegistersTheProduct) {
  GlobalConfig& config = GetGlobalConfig();
  config.flags = 2;  // the install targets the engine
  config.install_ui = 1;
  config.install_config.auto_start_market = 0;
  AddComponent("Kestrim", 1, Files("Kestrim", 0, true));
  AddComponent("KestrimBox", 2, Files("KestrimBox", 0, false));
  AddComponent("Image", 3, Files("Image", 0, false));

  auto flow = MakeFlow();
  ASSERT_EQ(flow->Main(), 0) << config.error_message.Get();
  EXPECT_EQ(config.error_code, 0);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1s), 0);  // every key file was there at once

  // Options in name order; only the client component is told to install the engine.
  EXPECT_EQ(RecordedArguments(Record("Kestrim")),
            (std::vector<std::string>{"--install", "1", "--install-engine", "1", "--no-create-desktop-link", "1",
                                      "--no-create-service", "", "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(RecordedArguments(Record("KestrimBox")),
            (std::vector<std::string>{"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
                                      "--no-create-start-menu-link", "1"}));
  // Extracted under the data folder with the permission bits kept; archives deleted (install-ui 1).
  const fs::path setup = config.data_dir / "Component/Kestrim/Setup.exe";
  EXPECT_EQ(fs::status(setup).permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_TRUE(fs::exists(config.data_dir / "Component/Kestrim/resources/icon/apk.ico"));
  EXPECT_FALSE(fs::exists(config.component_dir.Get() / "Kestrim.7z"));
  // The archive plugin written for the run does not outlive its load.
  EXPECT_FALSE(fs::exists(base::GetProductTempPath(base::TempFolder::kInstallResources) / "7za.dll"));

  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{1, 5, 6, 6, 6, 7, 8}));
  EXPECT_EQ(config.current_component.Get(), "");
  EXPECT_EQ(removed, std::vector<uint64_t>{3001});
  EXPECT_EQ(counted, std::vector<std::string>{"rjf"});

  // The registry as an operator sees it.
  const auto hklm = ExportRegistry("HKLM\\SOFTWARE");
  ASSERT_TRUE(hklm);
  const std::string product = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvix\\Kestrim";
  EXPECT_EQ(ExportedValue(*hklm, product, "InstallPath"), nlohmann::json((Root() / "opt/Quorvix/Kestrim").string()));
  EXPECT_EQ(ExportedValue(*hklm, product, "KestrimData"), nlohmann::json(config.data_dir.string()));
  EXPECT_EQ(ExportedValue(*hklm, product, "Version"), nlohmann::json("5.1.0.2"));
  EXPECT_EQ(ExportedValue(*hklm, product, "ClientType"), nlohmann::json(0));  // types 1, 2 and 3
  const std::string settings = product + "\\Settings\\KestrimStore";
  EXPECT_EQ(ExportedValue(*hklm, settings, "KestrimAutoStartSwitch"), nlohmann::json(0));
  EXPECT_EQ(ExportedValue(*hklm, settings, "AppStoreAutoStartSwitch"), nlohmann::json(0));
  const std::string entry = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim-ms";
  const fs::path client_dir = base::ProductPaths::Instance().ComponentInstallDir(base::ComponentKind::kKestrim, false);
  const std::string uninstaller = (client_dir / "Uninstall.exe").string();
  EXPECT_EQ(ExportedValue(*hklm, entry, "DisplayName"), nlohmann::json("澄岚软件坊-星屿引擎"));
  EXPECT_EQ(ExportedValue(*hklm, entry, "DisplayIcon"), nlohmann::json(uninstaller));
  EXPECT_EQ(ExportedValue(*hklm, entry, "DisplayVersion"), nlohmann::json("5.1.0.2"));
  EXPECT_EQ(ExportedValue(*hklm, entry, "Publisher"), nlohmann::json("澄岚科技(深圳)有限公司"));
  EXPECT_EQ(ExportedValue(*hklm, entry, "UninstallString"),
            nlohmann::json("\"" + uninstaller + "\" --oem-uninstall=0 --uninstall-entry=1"));
  const std::string launcher = (client_dir / "KestrimLauncher.exe").string();
  EXPECT_EQ(ExportedValue(*hklm, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Kestrim\\shell\\open\\command", ""),
            nlohmann::json("\"" + launcher + "\" \"%1\""));
  const auto hkcu = ExportRegistry("HKCU\\SOFTWARE\\Quorvix\\Kestrim");
  ASSERT_TRUE(hkcu);
  EXPECT_EQ(ExportedValue(*hkcu, "HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "BrandCode"),
            nlohmann::json(0));
  // Removed by the front end's desktop link step, after the flow.
  EXPECT_TRUE(ExportedValue(*hklm, product, "RegistrationPending"));
}

TEST_F(InstallStageTest, ClientTypeFollowsTheComponentKinds) {
  // Types 1 and 2 only (no image): client type 1; the client entry "Kestrim" with entry 2.
  AddComponent("Kestrim", 1, Files("Kestrim", 0, true));
  AddComponent("KestrimBox", 2, Files("KestrimBox", 0, false));
  ASSERT_EQ(MakeFlow()->Main(), 0);
  EXPECT_EQ(base::GetClientType(), 1);
  EXPECT_EQ(RecordedArguments(Record("Kestrim")),
            (std::vector<std::string>{"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link",
                                      "1"}));
  const auto tree = ExportRegistry("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim");
  ASSERT_TRUE(tree);
  EXPECT_NE(ExportedValue(*tree, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim",
                          "UninstallString")
                ->get<std::string>()
                .find("--uninstall-entry=2"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(GetGlobalConfig().component_dir.Get() / "Kestrim.7z"));  // install-ui 0 keeps archives
}

// The mark that the registration is pending stands while "Setup.exe" runs and outlives the
// flow: the front end's desktop link step, made after it, removes it. A lost registration write
// fails the run with 4 before the end; the link step of a run that did not register keeps it.
TEST_F(InstallStageTest, TheRegistrationMarkCoversTheStageAndALostWriteFailsTheRun) {
  const fs::path seen = Root() / "mark-during-setup.txt";
  const std::string reg = testing_support::BinPath("kestrim-reg").string();
  std::vector<ArchiveEntry> entries = testing_support::ClientKeyFiles();
  entries.push_back({"Setup.exe",
                     "#!/bin/sh\n'" + reg + "' query 'HKLM\\SOFTWARE\\Quorvix\\Kestrim' RegistrationPending > '" +
                         seen.string() + "'\n",
                     0755, false, ""});
  AddComponent("Kestrim", 1, entries);
  ASSERT_EQ(MakeFlow()->Main(), 0) << GetGlobalConfig().error_message.Get();
  EXPECT_NE(ReadText(seen).find("RegistrationPending"), std::string::npos) << ReadText(seen);
  const std::string product = base::ProductPaths::Instance().product_key;
  EXPECT_TRUE(base::RegTryReadQwordHklm(product, base::kRegistrationPendingValue));
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.create_desktop_link = 0;
  config.install_config.create_start_menu_link = 0;
  CreateDesktopLinkOnce();
  EXPECT_FALSE(base::RegTryReadQwordHklm(product, base::kRegistrationPendingValue));

  // The OEM counter cannot be written: no "Installed", code 4, the cached list kept.
  InstallServices services;
  services.oem_get = [this](uint64_t) { return std::optional<data::ClientUpdateInfo>(info); };
  services.oem_remove = [this](uint64_t channel) { removed.push_back(channel); };
  services.update_oem_counter = [](const std::string&) { return false; };
  removed.clear();
  front_end = std::make_shared<testing_support::RecordingFrontEnd>();
  Install failing(front_end, services);
  EXPECT_EQ(failing.Main(), 4);
  const std::vector<int32_t> codes = front_end->codes();
  EXPECT_EQ(codes.back(), 100);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), 0);
  EXPECT_TRUE(removed.empty());
  // A mark left by an earlier run stays through a link step of a run that did not register.
  EXPECT_FALSE(config.registration_done);
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, product, base::kRegistrationPendingValue, 1));
  CreateDesktopLinkOnce();
  EXPECT_TRUE(base::RegTryReadQwordHklm(product, base::kRegistrationPendingValue));
}

// A hive that refuses writes from a moment of the install on (a folder in the place of its
// journal, as a full disk does) fails the run with 4 and the log names that hive; the version's
// read-back, which falls back to the machine hive, does not hide a lost user value. Whatever the
// failure path could not take back (after "Setup.exe", the user hive refuses the removal of the
// version it stored as it refused the write), the product does not count as installed, so the
// next run, the hive writable again, installs again and completes the registration, the front
// end's user-hive values after the flow ("LastLnk" and the desktop link mark) included.
TEST_F(InstallStageTest, AHiveThatRefusesWritesFailsTheRunAndTheNextRunCompletes) {
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.client_type = 1;
  config.install_config.create_desktop_link = 1;
  config.install_config.create_start_menu_link = 0;
  const std::string product = base::ProductPaths::Instance().product_key;
  const std::string client_key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kKestrim);
  const std::string env_values = base::ProductPaths::Instance().EnvRegistryKey() + "\\Values";
  const std::string reg = testing_support::BinPath("kestrim-reg").string();
  const fs::path desktop = platform::FolderPath(platform::Folder::kDesktop);
  const fs::path shortcut = desktop / (installer::shell::GetShortcutTitle() + ".desktop");
  enum class Moment { kBeforeSetup, kAfterSetup, kAfterVersion };
  const struct {
    const char* what;
    Moment moment;
    platform::Folder hive;
    std::vector<std::string> named;  // the lost writes the log names
  } cases[] = {
      {"user hive before Setup.exe", Moment::kBeforeSetup, platform::Folder::kRegistryHkcu, {}},
      {"user hive after Setup.exe", Moment::kAfterSetup, platform::Folder::kRegistryHkcu,
       {"HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Kestrim, value: Version"}},
      {"machine hive after Setup.exe", Moment::kAfterSetup, platform::Folder::kRegistryHklm,
       {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvix\\Kestrim, value: Version"}},
      {"user hive after the version", Moment::kAfterVersion, platform::Folder::kRegistryHkcu,
       {"HKEY_CURRENT_USER\\" + env_values + ", value: LastLnk",
        "HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Kestrim\\Mark, value: devav.sdk.desktop_link.mark"}},
      {"machine hive after the version", Moment::kAfterVersion, platform::Folder::kRegistryHklm,
       {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvix\\Kestrim, value: RegistrationPending"}},
  };
  base::GetAppLogger().Start("kestrim_install");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Root() / "home/.local/share/quorvix");
    fs::remove_all(Root() / "var/lib/quorvix");
    fs::remove_all(config.install_dir.Get());
    fs::remove_all(desktop);
    ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, product, "ClientType", 1));  // no ClientType write
    const fs::path journal = platform::FolderPath(c.hive).string() + "-journal";
    const auto refuse = [&] { fs::create_directories(journal); };
    // As the product's own: its files, then its version in both hives; only the first run's
    // takes the hive away after that.
    const fs::path client = config.install_dir.Get() / "Application/5.1.0.2";
    const fs::path once = Root() / (std::string("hive-taken-") + c.what);
    std::string setup = "#!/bin/sh\nmkdir -p '" + client.string() + "' || exit 4\n: > '" + client.string() +
                        "/KestrimStore.exe'\n: > '" + client.string() + "/Kestrim.exe'\necho '#!/bin/sh' > '" +
                        client.string() + "/KestrimLauncher.exe'\nchmod 0755 '" + client.string() +
                        "/KestrimLauncher.exe'\n";
    for (const char* hive : {"HKLM", "HKCU"}) {
      setup += "'" + reg + "' add '" + hive + "\\" + client_key + "' Version REG_SZ 5.1.0.2 >/dev/null || exit 4\n";
    }
    if (c.moment == Moment::kAfterSetup) {
      setup += "[ -e '" + once.string() + "' ] && exit 0\ntouch '" + once.string() + "'\nmkdir -p '" +
               journal.string() + "'\n";
    }
    std::vector<ArchiveEntry> entries = testing_support::ClientKeyFiles();
    entries.push_back({"Setup.exe", setup, 0755, false, ""});
    info.components.clear();
    AddComponent("Kestrim", 1, entries);
    if (c.moment == Moment::kBeforeSetup) refuse();
    // The last step of the stage before its end: the uninstall entry and the switches are stored.
    before_count = c.moment == Moment::kAfterVersion ? std::function<void()>(refuse) : nullptr;

    config.error_code = 0;
    MakeFlow()->Main();
    CreateDesktopLinkOnce();
    EXPECT_EQ(config.error_code, 4);
    EXPECT_FALSE(config.registration_done);

    // Writable again: the product counts as not installed, and the next run installs again and
    // stores every value.
    before_count = nullptr;
    fs::remove_all(journal);
    EXPECT_FALSE(GlobalConfig().IsRjfInstalled());
    config.error_code = 0;
    ASSERT_EQ(MakeFlow()->Main(), 0);
    CreateDesktopLinkOnce();
    EXPECT_EQ(config.error_code, 0);
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kCurrentUser, product, "Version", ""), "5.1.0.2");
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, product, "Version", ""), "5.1.0.2");
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, product, "InstallPath", ""),
              config.install_dir.Get().string());
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine,
                                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim",
                                        "DisplayVersion", ""),
              "5.1.0.2");
    EXPECT_NE(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Classes\\Kestrim", "URL Protocol", ""),
              "");
    EXPECT_TRUE(base::RegistryMark("bugfix.switch.autostart.mark").IsSet());
    EXPECT_TRUE(base::RegistryMark("devav.sdk.desktop_link.mark").IsSet());
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kCurrentUser, env_values, "LastLnk", ""),
              installer::shell::GetShortcutTitle());
    EXPECT_TRUE(fs::exists(shortcut));
    EXPECT_FALSE(base::RegTryReadQwordHklm(product, base::kRegistrationPendingValue));
    EXPECT_TRUE(GlobalConfig().IsRjfInstalled());
  }

  base::GetAppLogger().Stop();
  const std::string log = ReadText(base::GetAppLogger().path());
  for (const auto& c : cases) {
    for (const std::string& named : c.named) {
      EXPECT_NE(log.find("registry write fail, key: " + named), std::string::npos) << c.what << ": " << named;
    }
  }
}

// The desktop shortcut starts the launcher of the installed version. A failed install makes
// none and sets no mark, so the good rerun makes it; an own shortcut that an earlier run pointed
// elsewhere is pointed at this run's launcher; one the person removed stays removed.
TEST_F(InstallStageTest, TheDesktopShortcutFollowsTheInstalledLauncher) {
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.create_desktop_link = 1;
  config.install_config.create_start_menu_link = 0;
  const fs::path shortcut =
      platform::FolderPath(platform::Folder::kDesktop) / (installer::shell::GetShortcutTitle() + ".desktop");
  const base::RegistryMark mark("devav.sdk.desktop_link.mark");
  const std::string client_key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kKestrim);
  // What the client's "Setup.exe" stores: the version whose folder holds its launcher.
  const auto install = [&](int setup_exit, const std::string& version) {
    info.components.clear();
    AddComponent("Kestrim", 1, Files("Kestrim", setup_exit, true));
    if (setup_exit == 0) base::RegWriteStringAsUser(base::Hive::kLocalMachine, client_key, "Version", version);
    config.error_code = 0;
    const InstErrorCode code = MakeFlow()->Main();
    if (code == 0) PlaceLauncher();
    CreateDesktopLinkOnce();
    return code;
  };
  const auto exec = [&] {
    const auto args = platform::desktop::ReadExecArguments(shortcut);
    return args ? args->front() : std::string();
  };

  EXPECT_EQ(install(5, ""), 3);
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(mark.IsSet());

  ASSERT_EQ(install(0, "1.0.1.0"), 0);
  EXPECT_EQ(exec(), (config.install_dir.Get() / "Application/1.0.1.0/KestrimLauncher.exe").string());
  EXPECT_TRUE(mark.IsSet());

  // The shortcut as a broken earlier run left it: the mark set, the launcher elsewhere.
  installer::shell::ShortcutInfo stale;
  stale.target = config.install_dir.Get() / "Application/1.0.0.0/KestrimLauncher.exe";
  stale.link_path = shortcut;
  ASSERT_TRUE(installer::shell::CreateShortcut(stale));
  ASSERT_EQ(install(0, "1.0.2.0"), 0);
  EXPECT_EQ(exec(), (config.install_dir.Get() / "Application/1.0.2.0/KestrimLauncher.exe").string());

  fs::remove(shortcut);
  ASSERT_EQ(install(0, "1.0.3.0"), 0);
  EXPECT_FALSE(fs::exists(shortcut));
}

// A desktop folder that is a link the user made is refused: no shortcut (nothing where the link
// leads), no mark, and a log line names the folder and why. A desktop shortcut not made fails
// no run: the result stays a success.
TEST_F(InstallStageTest, ARefusedDesktopFolderIsLoggedAndTheRunStaysASuccess) {
  const fs::path home = platform::FolderPath(platform::Folder::kUserHome);
  testing_support::WriteText(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/dlink\"\n");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink("elsewhere", home / "dlink");
  ASSERT_EQ(platform::FolderPath(platform::Folder::kDesktop), home / "dlink");
  PlaceLauncher();
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.create_desktop_link = 1;
  config.install_config.create_start_menu_link = 0;
  base::GetAppLogger().Start("kestrim_install");
  CreateDesktopLinkOnce();
  base::GetAppLogger().Stop();
  EXPECT_EQ(config.error_code.load(), kInstSuccess);
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
  EXPECT_FALSE(base::RegistryMark("devav.sdk.desktop_link.mark").IsSet());
  const std::string log = ReadText(base::GetAppLogger().path());
  EXPECT_NE(log.find("desktop folder refused, no desktop shortcut: " + (home / "dlink").string() +
                     ", a link or not a folder on its way"),
            std::string::npos)
      << log;
}

TEST_F(InstallStageTest, SetupFailuresEndWithCodeThree) {
  const struct {
    const char* what;
    std::vector<ArchiveEntry> entries;
    int32_t detail;
  } cases[] = {
      {"Setup.exe exits 5", Files("Kestrim", 5, true), 5},
      {"no Setup.exe", testing_support::ClientKeyFiles(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    info.components.clear();
    GetGlobalConfig().error_code = 0;
    AddComponent("Kestrim", 1, c.entries);
    AddComponent("Later", 3, Files("Later", 0, false));
    auto flow = MakeFlow();
    EXPECT_EQ(flow->Main(), 3);
    EXPECT_EQ(GetGlobalConfig().detail_code_0, c.detail);
    EXPECT_EQ(flow->status(), kStatusFailed);
    EXPECT_EQ(GetGlobalConfig().current_component.Get(), "Kestrim");
    EXPECT_FALSE(fs::exists(Record("Later")));  // later components are not touched
    // The failed install took the product key away again.
    EXPECT_EQ(ExportRegistry("HKLM\\SOFTWARE\\Quorvix\\Kestrim"), std::nullopt);
    EXPECT_TRUE(counted.empty());
  }
}

// Between the check of the extracted files and "Setup.exe", the component's folder or its
// program is swapped for one root cannot vouch for: nothing of it runs, and the run ends as for
// a missing "Setup.exe" (code 3, detail 2) with a log line naming the program and the step.
TEST_F(InstallStageTest, ASetupRootCannotVouchForIsNotRun) {
  const fs::path marker = Root() / "foreign-setup-ran";
  const std::string foreign = "#!/bin/sh\n: > '" + marker.string() + "'\n";
  const auto write = [](const fs::path& path, const std::string& text, unsigned mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(mode));
  };
  const auto chown_tree = [](const fs::path& top, uid_t uid) {
    ASSERT_EQ(lchown(top.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0);
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> swap;  // given the extracted folder
    bool needs_root;
  } cases[] = {
      {"a link to a program elsewhere",
       [&](const fs::path& folder) {
         write(Root() / "elsewhere/Setup.exe", foreign, 0755);
         fs::remove(folder / "Setup.exe");
         fs::create_symlink(Root() / "elsewhere/Setup.exe", folder / "Setup.exe");
       },
       false},
      {"group writable",
       [&](const fs::path& folder) { write(folder / "Setup.exe", foreign, 0775); },
       false},
      {"a FIFO",
       [](const fs::path& folder) {
         fs::remove(folder / "Setup.exe");
         ASSERT_EQ(mkfifo((folder / "Setup.exe").c_str(), 0755), 0);
       },
       false},
      {"another user's tree in the folder's place",
       [&](const fs::path& folder) {
         fs::rename(folder, Root() / "moved-away");
         for (const auto& e : testing_support::ClientKeyFiles()) {
           if (!e.folder) write(folder / e.name, e.data, 0644);
         }
         write(folder / "Setup.exe", foreign, 0755);
         chown_tree(folder, 65534);
       },
       true},
      {"another user's Setup.exe",
       [&](const fs::path& folder) {
         write(folder / "Setup.exe", foreign, 0755);
         ASSERT_EQ(chown((folder / "Setup.exe").c_str(), 65534, 65534), 0);
       },
       true},
  };
  base::GetAppLogger().Start("kestrim_install");
  const fs::path folder = GetGlobalConfig().data_dir / "Component/Kestrim";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;  // other owners need root; the rest runs anyway
    fs::remove_all(Root() / "moved-away");
    fs::remove(marker);
    // The icon lands late: the file check waits, and the swap happens in that wait.
    std::vector<ArchiveEntry> entries = Files("Kestrim", 0, true);
    std::erase_if(entries, [](const ArchiveEntry& e) { return e.name == "resources/icon/apk.ico"; });
    info.components.clear();
    AddComponent("Kestrim", 1, entries);
    GetGlobalConfig().error_code = 0;
    auto flow = MakeFlow();
    bool swapped = false;
    flow->set_sleeper([&](std::chrono::milliseconds) {
      if (swapped) return;
      swapped = true;
      c.swap(folder);
      write(folder / "resources/icon/apk.ico", "ico", 0644);
    });
    EXPECT_EQ(flow->Main(), 3);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(GetGlobalConfig().detail_code_0, 2);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(Record("Kestrim")));
  }
  base::GetAppLogger().Stop();
  const std::string log = ReadText(base::GetAppLogger().path());
  EXPECT_NE(log.find((folder / "Setup.exe").string() + " not run: "), std::string::npos) << log;
  if (geteuid() != 0) GTEST_SKIP() << "the swaps to another user's files need root";
}

// A folder root made for the install is swapped after that: by "Setup.exe" as it runs (as
// another user who may write a step above would), for a link to a folder of the swapper's
// choosing or for another folder, or after the flow and before the desktop link step. The run
// ends with code 3 naming the folder, never as installed: no "Installed" notice, the product key
// taken away with the failure, or the pending mark kept when the flow had ended; no shortcut.
TEST_F(InstallStageTest, AFolderSwappedAfterRootMadeItEndsTheRunAsAFailure) {
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.create_desktop_link = 1;
  config.install_config.create_start_menu_link = 0;
  const fs::path install_dir = config.install_dir.Get();
  const fs::path chosen = Root() / "chosen";
  const std::string to_link = "mv '" + install_dir.parent_path().string() + "' '" + Root().string() +
                              "/held'\nmkdir -p '" + chosen.string() + "/Kestrim'\nln -s '" + chosen.string() + "' '" +
                              install_dir.parent_path().string() + "'\n";
  const std::string to_other = "mv '" + install_dir.string() + "' '" + Root().string() + "/held'\nmkdir '" +
                               install_dir.string() + "'\n";
  const struct {
    const char* what;
    std::string swap;  // shell commands
    bool by_setup;     // else after the flow
    fs::path folder;   // the folder found swapped
    int error;
  } cases[] = {
      {"a step above for a link, by Setup.exe", to_link, true, install_dir, ELOOP},
      {"the folder for another, by Setup.exe", to_other, true, install_dir, ESTALE},
      {"a step above for a link, after the flow", to_link, false, install_dir, ELOOP},
  };
  const fs::path shortcut =
      platform::FolderPath(platform::Folder::kDesktop) / (installer::shell::GetShortcutTitle() + ".desktop");
  const std::string product = base::ProductPaths::Instance().product_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_dir.parent_path());
    fs::remove_all(Root() / "held");
    fs::remove_all(chosen);
    std::vector<ArchiveEntry> entries = testing_support::ClientKeyFiles();
    entries.push_back({"Setup.exe",
                       "#!/bin/sh\nset -e\n" + (c.by_setup ? c.swap : std::string()) + "echo product > '" +
                           (install_dir / "product.txt").string() + "'\n",
                       0755, false, ""});
    info.components.clear();
    AddComponent("Kestrim", 1, entries);
    config.error_code = 0;
    config.detail_code_0 = 0;
    front_end = std::make_shared<testing_support::RecordingFrontEnd>();
    const InstErrorCode code = MakeFlow()->Main();
    if (!c.by_setup) {
      ASSERT_EQ(code, 0) << config.error_message.Get();
      ASSERT_EQ(std::system(c.swap.c_str()), 0);
    } else {
      EXPECT_EQ(code, 3);
      const std::vector<int32_t> codes = front_end->codes();
      EXPECT_EQ(codes.back(), 100);
      EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), 0) << "announced as installed";
      EXPECT_EQ(ExportRegistry("HKLM\\SOFTWARE\\Quorvix\\Kestrim"), std::nullopt);
      EXPECT_TRUE(counted.empty());
    }
    CreateDesktopLinkOnce();
    EXPECT_EQ(config.error_code, 3);
    EXPECT_EQ(config.detail_code_0, c.error);
    EXPECT_EQ(config.error_message.Get(), c.folder.string());
    EXPECT_FALSE(fs::exists(shortcut));
    if (!c.by_setup) {
      EXPECT_TRUE(base::RegTryReadQwordHklm(product, base::kRegistrationPendingValue));
    }
    counted.clear();
  }
}

// "Setup.exe", run by root, leaves something below the install or data folder that another user
// may change (by its mode, through an ACL, as a link), or the run refused a machine folder it
// was to make: the run ends with code 3 naming the folder, never as installed: no "Installed"
// notice and the product key taken away; found after the flow, before the desktop link step,
// the pending mark stays. No shortcut, no URL handler.
TEST_F(InstallStageTest, WhatRootsProgramsLeaveOpenToOthersEndsTheRunAsAFailure) {
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.create_desktop_link = 1;
  config.install_config.create_start_menu_link = 0;
  const fs::path install_dir = config.install_dir.Get();
  const std::string install = "'" + install_dir.string() + "'";
  const struct {
    const char* what;
    std::string setup;            // shell commands of "Setup.exe"
    std::function<void()> after;  // else run after the flow
    fs::path folder;              // the folder named
    int error;
    bool acl = false;
  } cases[] = {
      {"a file others may write", "chmod 0646 " + install + "/product.txt\n", {}, install_dir, EPERM},
      {"a folder others may write", "mkdir -p " + install + "/Application/1.0.1.0\nchmod 0777 " + install +
       "/Application\n", {}, install_dir, EPERM},
      {"a link to a program elsewhere", "mkdir -p " + install + "/Application\nln -s /bin/true " + install +
       "/Application/KestrimLauncher.exe\n", {}, install_dir, ELOOP},
      {"its own file in the data folder open to others", "chmod 0666 \"$0\"\n", {}, config.data_dir, EPERM},
      {"a file a user may write through its ACL, after the flow", "",
       [&] { ASSERT_TRUE(testing_support::SetAccessAcl(install_dir / "product.txt", {{ACL_USER, 6, testing_support::OtherUser()}}, 7)); },
       install_dir, EPERM, true},
      {"a machine folder refused in the run", "",
       [&] {
         fs::create_directory_symlink(Root(), config.data_dir / "app");
         base::ProductPaths::Instance().AppDataDir();
       },
       config.data_dir / "app", ELOOP},
  };
  const fs::path shortcut =
      platform::FolderPath(platform::Folder::kDesktop) / (installer::shell::GetShortcutTitle() + ".desktop");
  const fs::path handler = installer::shell::ApplicationsFolder(base::Hive::kLocalMachine) / installer::shell::kUrlHandlerId;
  const std::string product = base::ProductPaths::Instance().product_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.acl && !testing_support::AclsKept(c.what)) continue;
    fs::remove_all(install_dir.parent_path());
    fs::remove_all(config.data_dir);
    fs::remove(shortcut);
    std::vector<ArchiveEntry> entries = testing_support::ClientKeyFiles();
    entries.push_back({"Setup.exe",
                       "#!/bin/sh\nset -e\necho product > " + install + "/product.txt\n" + c.setup, 0755, false,
                       ""});
    info.components.clear();
    AddComponent("Kestrim", 1, entries);
    config.error_code = 0;
    config.detail_code_0 = 0;
    front_end = std::make_shared<testing_support::RecordingFrontEnd>();
    const InstErrorCode code = MakeFlow()->Main();
    if (c.after) {
      ASSERT_EQ(code, 0) << config.error_message.Get();
      c.after();
    } else {
      EXPECT_EQ(code, 3);
      const std::vector<int32_t> codes = front_end->codes();
      EXPECT_EQ(codes.back(), 100);
      EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), 0) << "announced as installed";
      EXPECT_EQ(ExportRegistry("HKLM\\SOFTWARE\\Quorvix\\Kestrim"), std::nullopt);
      EXPECT_FALSE(fs::exists(handler));
    }
    CreateDesktopLinkOnce();
    EXPECT_EQ(config.error_code, 3);
    EXPECT_EQ(config.detail_code_0, c.error);
    EXPECT_EQ(config.error_message.Get(), c.folder.string());
    EXPECT_FALSE(fs::exists(shortcut));
    if (c.after) {
      EXPECT_TRUE(base::RegTryReadQwordHklm(product, base::kRegistrationPendingValue));
    }
    fs::remove(handler);
    counted.clear();
  }
}

// A "Setup.exe" that is a script finds its folder from "$0", as a program started by its path
// does: what it writes beside itself lands in its extraction folder, and "$0" is its path there.
TEST_F(InstallStageTest, AScriptSetupFindsItsFolderFromItsPath) {
  std::vector<ArchiveEntry> entries = testing_support::ClientKeyFiles();
  entries.push_back({"Setup.exe", "#!/bin/sh\nprintf '%s' \"$0\" > \"$(dirname \"$0\")/beside.txt\"\n", 0755, false, ""});
  AddComponent("Kestrim", 1, entries);
  ASSERT_EQ(MakeFlow()->Main(), 0) << GetGlobalConfig().error_message.Get();
  const fs::path folder = GetGlobalConfig().data_dir / "Component/Kestrim";
  EXPECT_EQ(ReadText(folder / "beside.txt"), (folder / "Setup.exe").string());
}

TEST_F(InstallStageTest, BadArchivesAreTriedThreeTimesAndRefused) {
  base::GetAppLogger().Start("kestrim_install");
  const fs::path outside = Root() / "var/lib/KestrimData/escaped";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"corrupt", [] { std::ofstream(GetGlobalConfig().component_dir.Get() / "Kestrim.7z") << "7z? no"; }},
      {"traversal",
       [] {
         testing_support::Write7z(GetGlobalConfig().component_dir.Get() / "Kestrim.7z",
                                  {{"Setup.exe", "x", 0755, false, ""}, {"../escaped", "gotcha", 0644, false, ""}});
       }},
      {"link", [] {
         testing_support::Write7z(GetGlobalConfig().component_dir.Get() / "Kestrim.7z",
                                  {{"Setup.exe", "x", 0755, false, ""}, {"lnk", "", 0777, false, "/etc"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    info.components = {{0, ComponentType::kClient, "Kestrim", "", "", "1.0"}};
    fs::create_directories(GetGlobalConfig().component_dir.Get());
    c.make();
    // A stale folder is cleared before the tries.
    const fs::path folder = GetGlobalConfig().data_dir / "Component/Kestrim";
    fs::create_directories(folder / "stale");
    GetGlobalConfig().error_code = 0;
    EXPECT_EQ(MakeFlow()->Main(), 5);
    EXPECT_NE(GetGlobalConfig().detail_code_0, 0);
    EXPECT_FALSE(fs::exists(folder / "stale"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(folder / "lnk"));
  }
  base::GetAppLogger().Stop();
  const std::string log = ReadText(base::GetAppLogger().path());
  std::size_t tries = 0;
  for (auto at = log.find("extract file fail"); at != std::string::npos; at = log.find("extract file fail", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 9u);
  EXPECT_NE(log.find("install comps fail"), std::string::npos);
}

TEST_F(InstallStageTest, AFailedTryFollowedByAGoodOneLeavesTheEarlierCode) {
  // The first try reads no 7z archive; before the second, the real archive's bytes are written
  // into the same file, which the held descriptor then reads.
  base::GetAppLogger().Start("kestrim_install");
  AddComponent("Kestrim", 1, Files("Kestrim", 0, true));
  const fs::path archive = GetGlobalConfig().component_dir.Get() / "Kestrim.7z";
  const std::string real = ReadText(archive);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << "garbage";
  GetGlobalConfig().error_code = 0;
  GetGlobalConfig().detail_code_0 = 0;
  auto flow = MakeFlow();
  flow->set_before_extraction([&](int attempt) {
    if (attempt == 1) std::ofstream(archive, std::ios::binary | std::ios::trunc) << real;
  });
  const InstErrorCode code = flow->Main();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(GetGlobalConfig().error_code, 0);
  EXPECT_EQ(GetGlobalConfig().detail_code_0, 0);
  EXPECT_FALSE(RecordedArguments(Record("Kestrim")).empty());
  base::GetAppLogger().Stop();
  const std::string log = ReadText(base::GetAppLogger().path());
  const auto first = log.find("extract file fail, error code: ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("extract file fail", first + 1), std::string::npos);
}

// What root checked is what it extracts: another archive put under the checked one's name
// between the MD5 check and the extraction changes nothing, for an archive downloaded now and
// for one an earlier run left.
TEST_F(InstallStageTest, TheArchiveWhoseMd5WasCheckedIsTheOneExtracted) {
  GlobalConfig& config = GetGlobalConfig();
  config.install_action = 0;
  config.sdk_product = "";
  const fs::path archive = config.component_dir.Get() / "Kestrim.7z";
  testing_support::Write7z(Root() / "checked.7z", Files("Kestrim", 0, true));
  const std::string checked = ReadText(Root() / "checked.7z");
  testing_support::TestServer server;
  server.ServeBytes("/Kestrim.7z", checked);
  for (const bool earlier_run : {true, false}) {
    SCOPED_TRACE(earlier_run ? "left by an earlier run" : "downloaded");
    std::error_code ec;
    fs::remove(archive, ec);
    fs::remove(Record("Kestrim"), ec);
    fs::remove(Record("Other"), ec);
    config.error_code = 0;
    info.components = {{checked.size(), ComponentType::kClient, "Kestrim", server.Url("/Kestrim.7z"),
                        base::Md5Hex(checked), "1.0"}};
    if (earlier_run) {
      fs::create_directories(config.component_dir.Get());
      std::ofstream(archive, std::ios::binary) << checked;
    }
    const std::size_t downloads = server.CountOf("/Kestrim.7z");
    auto flow = MakeFlow();
    flow->set_before_extraction([&](int attempt) {
      if (attempt != 0) return;
      testing_support::Write7z(Root() / "other.7z", Files("Other", 0, true));
      fs::rename(Root() / "other.7z", archive);
    });
    ASSERT_EQ(flow->Main(), 0) << config.error_message.Get();
    EXPECT_EQ(server.CountOf("/Kestrim.7z") > downloads, !earlier_run);
    EXPECT_NE(ReadText(archive), checked);  // the name was taken
    EXPECT_FALSE(RecordedArguments(Record("Kestrim")).empty());
    EXPECT_FALSE(fs::exists(Record("Other"))) << "the archive under the name was extracted";
  }
}

TEST_F(InstallStageTest, AMissingKeyFileFailsAfterFiveWaits) {
  std::vector<ArchiveEntry> entries = Files("Kestrim", 0, true);
  std::erase_if(entries, [](const ArchiveEntry& e) { return e.name == "Uninstall.exe"; });
  AddComponent("Kestrim", 1, entries);
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 9);
  EXPECT_EQ(GetGlobalConfig().error_message.Get(), "Uninstall.exe");
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(5, 1s));
  EXPECT_FALSE(fs::exists(Record("Kestrim")));  // Setup.exe never ran
}

TEST_F(InstallStageTest, WithoutACachedListTheStageFails) {
  InstallServices services;
  const struct {
    int32_t before;
    int32_t after;
  } cases[] = {{0, 1}, {6, 6}};  // an earlier code stays; none becomes 1, never a success
  for (const auto& c : cases) {
    GetGlobalConfig().error_code = c.before;
    auto flow = std::make_unique<Install>(front_end, services);
    EXPECT_EQ(flow->Main(), c.after);
    EXPECT_EQ(flow->status(), kStatusFailed);
  }
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{1, 5, 100, 1, 5, 100}));
}

}  // namespace

namespace {

TEST_F(InstallStageTest, RegistryAndPluginFailuresHaveTheirCodes) {
  AddComponent("Kestrim", 1, Files("Kestrim", 0, true));

  // The archive plugin cannot go into a folder that others may write: code 8 with the path.
  const fs::path resources = base::GetProductTempPath(base::TempFolder::kInstallResources);
  fs::permissions(resources, fs::perms(0777));
  EXPECT_EQ(MakeFlow()->Main(), 8);
  EXPECT_EQ(GetGlobalConfig().detail_code_0, EPERM);
  EXPECT_EQ(GetGlobalConfig().error_message.Get(), (resources / "7za.dll").string());
  EXPECT_FALSE(fs::exists(resources / "7za.dll"));

  // A machine hive that cannot be written fails the first registry step: code 4.
  const fs::path hklm = platform::FolderPath(platform::Folder::kRegistryHklm);
  fs::remove(hklm);
  fs::create_directories(hklm);
  GetGlobalConfig().error_code = 0;
  EXPECT_EQ(MakeFlow()->Main(), 4);
  EXPECT_FALSE(fs::exists(Record("Kestrim")));
}

TEST_F(InstallStageTest, AComponentWithAnArm64LibraryMadeBy7zzInstalls) {
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) GTEST_SKIP() << "7zz not installed";
  const fs::path src = Root() / "src";
  fs::create_directories(src / "lib");
  const std::string elf = testing_support::Arm64Elf();
  std::ofstream(src / "lib/libengine.so", std::ios::binary) << elf;
  const ArchiveEntry setup = SetupScript(Record("KestrimBox"), 0);
  std::ofstream(src / "Setup.exe") << setup.data;
  fs::permissions(src / "Setup.exe", fs::perms(0755));
  const fs::path archive = GetGlobalConfig().component_dir.Get() / "KestrimBox.7z";
  fs::create_directories(archive.parent_path());
  const std::string cmd = "cd '" + src.string() + "' && 7zz a -bd '" + archive.string() + "' . >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // 7zz chose its ARM64 filter by itself.
  const std::string listing = Root() / "listing.txt";
  ASSERT_EQ(std::system(("7zz l -slt '" + archive.string() + "' > '" + listing + "'").c_str()), 0);
  ASSERT_NE(ReadText(listing).find("ARM64"), std::string::npos) << ReadText(listing);
  info.components.push_back({0, static_cast<ComponentType>(2), "KestrimBox", "", "", "1.0"});

  ASSERT_EQ(MakeFlow()->Main(), 0) << GetGlobalConfig().error_message.Get();
  EXPECT_TRUE(ReadText(GetGlobalConfig().data_dir / "Component/KestrimBox/lib/libengine.so") == elf);
  EXPECT_FALSE(RecordedArguments(Record("KestrimBox")).empty());
}

// Made on Windows: DOS attributes only (files 0666 and folders 0777 to libarchive), but for
// "Setup.exe", which says -rwxrwxrwx. Nothing installed may be written by group or others.
TEST_F(InstallStageTest, AWindowsMadeComponentInstallsWithNothingOthersCanWrite) {
  using testing_support::Raw7z;
  const fs::path folder = GetGlobalConfig().data_dir / "Component/KestrimBox";
  Raw7z archive;
  archive.folders = {testing_support::SolidFolder({SetupScript(Record("KestrimBox"), 0).data, "data", "more"})};
  archive.files = {{u"bin", false, true, 0x10},
                   {u"res", false, true, 0x10},
                   {u"Setup.exe", true, false, 0x8000 | (0100777u << 16) | 0x20},
                   {u"bin/tool.dll", true, false, 0x20},
                   {u"res/readme.txt", true, false, 0x21}};
  testing_support::WriteRaw7z(GetGlobalConfig().component_dir.Get() / "KestrimBox.7z", archive);
  info.components.push_back({0, static_cast<ComponentType>(2), "KestrimBox", "", "", "1.0"});

  ASSERT_EQ(MakeFlow()->Main(), 0) << GetGlobalConfig().error_message.Get();
  EXPECT_FALSE(RecordedArguments(Record("KestrimBox")).empty());
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
  }
  EXPECT_EQ(fs::status(folder / "Setup.exe").permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_EQ(fs::status(folder / "bin").permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_EQ(fs::status(folder / "res").permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_EQ(fs::status(folder / "res/readme.txt").permissions() & fs::perms(0777), fs::perms(0644));
}

}  // namespace
