// The re-install: switching an installed store to normal mode, with real IPC peers as the store
// and the AI assistant.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/client_type.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/registry_mark.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "installer/flow/install_state.h"
#include "installer/flow/reinstall.h"
#include "installer/flow/store_ui_support.h"
#include "installer/shell/shortcut.h"
#include "kits/ipc/presence.h"
#include "platform/folders.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/install/registry_export.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

using testing_support::ReadText;

class ReinstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& paths = base::ProductPaths::Instance();
    paths.Init("Kestrim");
    const std::string client_key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, client_key, "Version", "5.1.0.2"));
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kCurrentUser, client_key, "Version", "5.1.0.2"));
    ASSERT_TRUE(base::SetClientType(0));
    GlobalConfig& config = GetGlobalConfig();
    config.error_code = 0;
    config.install_config.create_desktop_link = 1;
    config.install_config.create_start_menu_link = 1;
    // Pull-up type 1 maps to show_main_window and show_tray both true (see the table test), which
    // the switch packet in the first flow test is checked against.
    config.install_config.pullup_type = 1;
    config.install_config.kestrim_main_version = "5.1.0.2";
    front_end = std::make_shared<testing_support::RecordingFrontEnd>();
    // Every state save succeeds without writing anything, so Main's result depends only on the
    // switch itself.
    SetInstallStateSaver([](const PackageStateRecord&) { return true; });
  }
  void TearDown() override { SetInstallStateSaver({}); }

  // Each flow gets a retry sleep that only counts calls instead of waiting. A run with both peers
  // ready expects 0 sleeps; the run with neither a peer nor a backup expects 3.
  std::unique_ptr<Reinstall> MakeFlow() {
    auto flow = std::make_unique<Reinstall>(front_end);
    flow->set_retry_sleep([this](std::chrono::steady_clock::time_point) { ++retry_sleeps; });
    return flow;
  }

  std::shared_ptr<testing_support::RecordingFrontEnd> front_end;
  int retry_sleeps = 0;
};

// Maps pull-up type to switch options: 1 shows both the window and the tray, 3 shows neither, and
// 0 and 2 show the window only.
TEST(SwitchModeOptions, PullUpTypeChoosesTrayAndWindow) {
  const struct {
    int32_t pullup;
    const char* data;
  } cases[] = {
      {1, R"({"show_main_window":true,"show_tray":true})"},
      {3, R"({"show_main_window":false,"show_tray":false})"},
      {0, R"({"show_main_window":true,"show_tray":false})"},
      {2, R"({"show_main_window":true,"show_tray":false})"},
  };
  for (const auto& c : cases) {
    InstallConfig config;
    config.pullup_type = c.pullup;
    // The pull-up value is streamed on failure so the failing row can be identified.
    EXPECT_EQ(SwitchModeMessage(MakeSwitchModeOptions(config)).dump(), c.data) << c.pullup;
  }
}

// Happy path. It plants a library backup and a launcher, then starts two peer processes: one
// listening as 10001 and one answering query 70001 with {} as 10015. It runs the flow and checks
// the packet, the restored library, both shortcuts, the registry values and the uninstall entry.
TEST_F(ReinstallTest, SwitchesToNormalModeAndTellsTheStoreAndTheAssistant) {
  const fs::path backup = store_ui::support::GetStoreUiBackupPath();
  fs::create_directories(backup.parent_path());
  std::ofstream(backup, std::ios::binary) << "ui library";
  // The installed client, with the launcher its shortcuts start (written only for one that is there).
  const fs::path launcher =
      base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true) / "KestrimLauncher.exe";
  std::ofstream(launcher) << "#!/bin/sh\n";
  // Mode 0755 makes the launcher executable.
  fs::permissions(launcher, fs::perms(0755));

  // IPC is set up as the installer before the peers start and is torn down with IpcUninit at the
  // end.
  IpcInit(ipc::kInstaller);
  const std::string peer = testing_support::BinPath("kestrim-ipc-peer").string();
  // Each peer handles one message and gives up after 10 seconds, so a flow that never sends cannot
  // hang the test.
  ChildProcess store(peer, {"listen", "--as", "10001", "--global", "--count", "1", "--timeout-ms", "10000"});
  ChildProcess assistant(peer, {"answer", "--as", "10015", "--query", "70001", "--reply", "{}", "--count", "1",
                                "--timeout-ms", "10000"});
  // The flow only runs once the store's presence marker is held, so the store is up before the
  // flow looks for it.
  ASSERT_TRUE(testing_support::WaitUntil(
      [] { return kits::ipc::PresenceHeld("kestrim_ipc_inited_" + ClientTypeName(10001), true); }));
  // Either value of PeerListening's flag counts, so the assistant is accepted whichever way it
  // listens.
  ASSERT_TRUE(testing_support::WaitUntil([] {
    return ipc::PeerListening(10015, true) || ipc::PeerListening(10015, false);
  }));

  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);
  EXPECT_EQ(flow->status(), kStatusComplete);
  // Front-end codes are reported in this order on success; the failing run below ends 1, 5, 100
  // instead.
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{1, 5, 7, 8}));

  // The store got message 10011, the assistant its query.
  const auto line = store.ReadLine(testing_support::TimeLeft());
  // The listening peer writes the received packet as one JSON line, read within what is left of
  // the test's time.
  ASSERT_TRUE(line);
  const auto packet = nlohmann::json::parse(*line);
  EXPECT_EQ(packet["msg_id"], 10011);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  EXPECT_EQ(packet["data"], nlohmann::json::parse(R"({"show_main_window":true,"show_tray":true})"));
  // The answering peer exits with 0 once it has answered its single query.
  EXPECT_EQ(assistant.Wait(testing_support::TimeLeft()), 0);

  EXPECT_EQ(ReadText(store_ui::support::GetStoreUiDllPath()), "ui library");
  // With both peers ready and the backup present, no retry had to sleep.
  EXPECT_EQ(retry_sleeps, 0);
  const std::string title = installer::shell::kDefaultShortcutTitle;
  EXPECT_TRUE(installer::shell::IsOwnShortcut(platform::FolderPath(platform::Folder::kDesktop) / (title + ".desktop")));
  EXPECT_TRUE(installer::shell::IsOwnShortcut(platform::FolderPath(platform::Folder::kCommonStartMenu) /
                                              (title + ".desktop")));
  EXPECT_TRUE(base::RegistryMark("devav.sdk.desktop_link.mark").IsSet());
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kCurrentUser, "Software\\Classes\\.apk", "", ""), "Kestrim.apk");
  // The re-install always writes the client's entry.
  const std::string entry = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim";
  const auto tree = testing_support::ExportRegistry(entry);
  ASSERT_TRUE(tree);
  const auto uninstall = testing_support::ExportedValue(*tree, entry, "UninstallString");
  ASSERT_TRUE(uninstall);
  // The uninstall command must carry --uninstall-entry=2.
  EXPECT_NE(uninstall->get<std::string>().find("--uninstall-entry=2"), std::string::npos);
  EXPECT_EQ(testing_support::ExportedValue(*tree, entry, "DisplayName"), nlohmann::json("澄岚软件坊"));
  IpcUninit();
}

// With links off, no backup and no peers, Main still returns 0 after three retry sleeps. The
// library is created as an empty file, and the desktop folder is never created.
TEST_F(ReinstallTest, WithoutBackupAnEmptyLibraryIsMadeAndNobodyNeedsToListen) {
  GetGlobalConfig().install_config.create_desktop_link = 0;
  GetGlobalConfig().install_config.create_start_menu_link = 0;
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);
  EXPECT_EQ(retry_sleeps, 3);
  const fs::path library = store_ui::support::GetStoreUiDllPath();
  EXPECT_TRUE(fs::is_regular_file(library));
  EXPECT_EQ(fs::file_size(library), 0u);
  EXPECT_FALSE(fs::exists(platform::FolderPath(platform::Folder::kDesktop)));
}

// Every user's store loads the library, so root takes the backup only from a tree nobody else
// can change: a link planted on the way, a FIFO, a folder or backup others may write, or a
// backup of another user is left alone, the empty library stands in and the log says why. The
// library never takes the backup's permission bits.
TEST_F(ReinstallTest, BackupIsTakenOnlyFromATreeNobodyElseCanChange) {
  // The logger runs so the refusal lines can be read back from the install log at the end.
  base::GetAppLogger().Start("kestrim_install");
  const fs::path root = testing_support::SandboxRootOfTest();
  const fs::path backup = store_ui::support::GetStoreUiBackupPath();
  const fs::path folder = backup.parent_path();
  // Links point into this folder; the last checks show its file is never copied over or changed.
  const fs::path secret_folder = root / "secret";
  fs::create_directories(secret_folder);
  std::ofstream(secret_folder / "kestrim.bak", std::ios::binary) << "root only";
  base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true);
  const fs::path library = store_ui::support::GetStoreUiDllPath();
  const auto no_sleep = [](std::chrono::steady_clock::time_point) {};
  const auto write_backup = [&] { std::ofstream(backup, std::ios::binary) << "ui library"; };
  // Only root can chown the backup to another user, so this flag decides whether the last case
  // runs.
  const bool as_root = ::geteuid() == 0;

  const struct {
    const char* name;
    std::function<void()> plant;
    // Each case plants one thing at or above the backup. Its why text must appear in the matching
    // refusal line.
    const char* why;  // in the log line
  } cases[] = {
      {"link at the backup", [&] { fs::create_symlink(secret_folder / "kestrim.bak", backup); }, ": a link"},
      {"link at a folder on the way", [&] { fs::create_directory_symlink(secret_folder, folder); }, ": a link"},
      {"a fifo", [&] { ASSERT_EQ(mkfifo(backup.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder others may write", [&] { write_backup(); ::chmod(folder.c_str(), 0777); }, "with mode 777"},
      {"a backup others may write", [&] { write_backup(); ::chmod(backup.c_str(), 0666); }, "with mode 666"},
      {"a backup of another user",
       [&] {
         write_backup();
         if (as_root) {
           // The owner id 65534 is the one the refusal line names.
           ASSERT_EQ(::chown(backup.c_str(), 65534, 65534), 0);
         }
       },
       "owned by 65534"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    // The skipped case is last in the table, so the refusal lines still pair up index by index
    // with the cases that ran.
    if (name == "a backup of another user" && !as_root) {
      std::cout << "not root: a backup of another user cannot be made, that case is left out\n";
      continue;
    }
    // Each case starts over; remove_all deletes a link itself and leaves its target alone.
    fs::remove_all(folder);  // a link there goes, not what it points to
    fs::create_directories(folder.parent_path());
    // The folder link case needs the folder absent, so create_directory_symlink can put the link
    // there.
    if (name != "link at a folder on the way") fs::create_directory(folder);
    c.plant();
    // A refused backup is not an error: the restore reports success and leaves an empty library.
    EXPECT_TRUE(store_ui::support::RestoreStoreUiDll(no_sleep)) << c.name;
    EXPECT_EQ(ReadText(library), "") << c.name << ": the planted file was copied";
    ::chmod(folder.c_str(), 0755);
  }
  EXPECT_EQ(ReadText(secret_folder / "kestrim.bak"), "root only");

  // A backup owned by this user with mode 0600 is taken. The library still ends up 0644, showing
  // it never copies the backup's permission bits.
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_backup();
  fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(store_ui::support::RestoreStoreUiDll(no_sleep));
  EXPECT_EQ(ReadText(library), "ui library");
  EXPECT_EQ(fs::status(library).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The logger is stopped before the install log is read.
  base::GetAppLogger().Stop();
  std::vector<std::string> refusals;  // one line per refused backup, in order
  std::istringstream log(testing_support::ReadInstallLog());
  for (std::string line; std::getline(log, line);) {
    if (line.find("store library backup not taken (") != std::string::npos) refusals.push_back(line);
  }
  // Six refusals are expected as root and five otherwise, one for each case that ran.
  const std::size_t run = std::size(cases) - (as_root ? 0 : 1);
  ASSERT_EQ(refusals.size(), run) << testing::PrintToString(refusals);
  for (std::size_t i = 0; i < run; ++i) EXPECT_NE(refusals[i].find(cases[i].why), std::string::npos) << refusals[i];
}

// Forces a failure by placing a plain file where the client folder should be.
TEST_F(ReinstallTest, AFailedSwitchExitsWithCodeFour) {
  // The client folder cannot be made: its parent is a file.
  const fs::path client = base::ProductPaths::Instance().ComponentInstallDir(base::ComponentKind::kKestrim, false);
  fs::create_directories(client.parent_path());
  std::ofstream(client) << "not a folder";
  auto flow = MakeFlow();
  // On failure, Main returns 4, error_code is set to 4 and the status is failed. Code 100 replaces
  // the success codes 7 and 8.
  EXPECT_EQ(flow->Main(), 4);
  EXPECT_EQ(GetGlobalConfig().error_code, 4);
  EXPECT_EQ(flow->status(), kStatusFailed);
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{1, 5, 100}));
}

}  // namespace
