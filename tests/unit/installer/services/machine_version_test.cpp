// The client's version folder is the machine hive's: whatever the user's hive names, the desktop
// link points into the machine's version folder and the store is started from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/services/launch_market.h"
#include "installer/shell/desktop_files.h"
#include "installer/shell/shortcut.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/folders.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using base::Hive;

// A store stand-in that says it ran by a file beside itself, and the launcher links start.
void PlantStore(const fs::path& folder) {
  // Both scripts carry Windows-style names. The store script creates store-ran in its own folder
  // through dirname of $0, so each run shows which folder it was started from; the launcher script
  // does nothing.
  fs::create_directories(folder);
  const fs::path store = folder / "KestrimStore.exe";
  std::ofstream(store) << "#!/bin/sh\n: > \"$(dirname \"$0\")/store-ran\"\n";
  fs::permissions(store, fs::perms(0755));
  const fs::path launcher = folder / "KestrimLauncher.exe";
  std::ofstream(launcher) << "#!/bin/sh\n";
  fs::permissions(launcher, fs::perms(0755));
}

TEST(MachineVersion, TheDesktopLinkAndTheStoreStartFollowTheMachineHive) {
  base::ProductPaths& paths = base::ProductPaths::Instance();
  paths.Init("Kestrim");
  const std::string client = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, client, "Version", "1.0.1.0"));
  const fs::path application = paths.default_install_dir / "Application";
  PlantStore(application / "1.0.1.0");
  PlantStore(application / "kh-chose-this");
  const fs::path desktop_link =
      platform::FolderPath(platform::Folder::kDesktop) / (std::string(installer::shell::kDefaultShortcutTitle) + ".desktop");

  const std::string not_utf8 = "\xff\xfe";
  // The user-hive values tried are an existing other folder, a relative climb, an absolute path, a
  // 64 KiB name and bytes that are not a valid string; each must be ignored.
  for (const std::string& version :
       {std::string("kh-chose-this"), std::string("../x"), std::string("/etc"), std::string(64 * 1024, 'k'), not_utf8}) {
    // Only the first 20 characters label a failure, which keeps the 64 KiB case readable.
    const std::string shown = version.substr(0, 20);
    platform::registry::Key k;
    ASSERT_EQ(platform::registry::Key::Create(Hive::kCurrentUser, client, &k), 0);
    if (version == not_utf8) {
      const uint8_t lone_surrogate[4] = {0x00, 0xD8, 0, 0};
      // Written as raw REG_SZ bytes rather than through the string helper.
      ASSERT_EQ(k.SetValue("Version", platform::registry::kRegSz, lone_surrogate, 4), 0);
    } else {
      ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, client, "Version", version));
    }
    const fs::path launcher = application / "1.0.1.0/KestrimLauncher.exe";
    EXPECT_EQ(installer::shell::LauncherPath(), launcher) << shown;
    // Removed first so that the link read below is the one created in this pass.
    fs::remove(desktop_link);
    EXPECT_TRUE(installer::shell::CreateDesktopShortcutAndMark()) << shown;
    const auto exec = platform::desktop::ReadExecArguments(desktop_link);
    EXPECT_TRUE(exec && !exec->empty() && exec->front() == launcher.string()) << shown;

    // The marker is cleared so that the wait sees this pass's start of the store.
    fs::remove(application / "1.0.1.0/store-ran");
    EXPECT_TRUE(LaunchMarketEx("kestrim://client/windowActive", true)) << shown;
    // The store runs as a separate process, so the marker is polled for rather than checked once.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return fs::exists(application / "1.0.1.0/store-ran"); })) << shown;
  }
  EXPECT_FALSE(fs::exists(application / "kh-chose-this/store-ran"));
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(application)) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  // No value made a new folder, and /etc was not resolved into the sandbox root.
  EXPECT_EQ(folders, (std::vector<std::string>{"1.0.1.0", "kh-chose-this"}));
  EXPECT_FALSE(fs::exists(testing_support::SandboxRootOfTest() / "etc"));
}

}  // namespace
