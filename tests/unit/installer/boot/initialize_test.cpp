/*
 * Checks installer start-up and shut-down against the per-user temp folder, the registry, named
 * mutexes and the event and log outputs. RemoveInstallResources is driven with links inside the
 * resource tree, in its place and on the path to it. IsInstallerRunning is driven with several
 * channel and action pairs. Initialize and Uninitialize are always called as a pair, covering
 * three cases: another installer holds the global name, start-up completes, and no display is set.
 * Each RecordingSink is built before the calls whose events it checks.
 */
#include "installer/boot/initialize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/held_mutexes.h"
#include "base/system/module.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "installer/shell/firewall_rule.h"
#include "installer/skin/skin_archive.h"
#include "kits/uikit/resources.h"
#include "platform/folders.h"
#include "report/reporter.h"
#include "tests/support/config/install_files.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders and writes a one-byte file, so the path exists as a regular
// file.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(RemoveInstallResources, RemovesTheTreeButNoLinkTarget) {
  const fs::path resources = platform::ProductTempFolder() / "install-resources";
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  Touch(outside / "keep.txt");
  Touch(resources / "7za.dll");
  Touch(resources / "a/b/c.txt");
  // One directory link and one file link point out of the tree, so a removal that followed links
  // would delete keep.txt.
  fs::create_directory_symlink(outside, resources / "a/linked_dir");
  fs::create_symlink(outside / "keep.txt", resources / "linked_file");

  RemoveInstallResources();
  // symlink_status reports a dangling or present link itself, so this fails if even a link is left
  // at the resources path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(resources)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(RemoveInstallResources, ALinkInItsPlaceIsRemovedAsALink) {
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  Touch(outside / "keep.txt");
  fs::create_directories(platform::ProductTempFolder());
  const fs::path resources = platform::ProductTempFolder() / "install-resources";
  // The resources path itself is a link to a folder outside the sandboxed temp tree; only the link
  // may go.
  fs::create_directory_symlink(outside, resources);

  RemoveInstallResources();
  EXPECT_FALSE(fs::exists(fs::symlink_status(resources)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// The temporary folder is the user's: a folder on the way swapped for a link leads root nowhere.
TEST(RemoveInstallResources, ALinkOnTheWayIsNotFollowed) {
  // The vendor folder is the parent of the product temp folder; replacing it with a link would
  // redirect the whole path to elsewhere, whose contents mirror the layout the link leads into.
  const fs::path vendor = platform::ProductTempFolder().parent_path();
  const fs::path elsewhere = testing_support::SandboxRootOfTest() / "elsewhere";
  Touch(elsewhere / "Kestrim/install-resources/keep.txt");
  fs::create_directories(vendor.parent_path());
  // remove_all first so create_directory_symlink does not fail on an existing folder.
  fs::remove_all(vendor);
  fs::create_directory_symlink(elsewhere, vendor);

  RemoveInstallResources();
  EXPECT_TRUE(fs::exists(elsewhere / "Kestrim/install-resources/keep.txt"));
  // Removes only the link, leaving the elsewhere tree for the sandbox to clean.
  fs::remove(vendor);
}

TEST(RemoveInstallResources, NothingThereIsFine) {
  // The first call has no temp folder at all and the second has an empty one; neither may fail,
  // and the temp folder itself stays.
  RemoveInstallResources();
  fs::create_directories(platform::ProductTempFolder());
  RemoveInstallResources();
  EXPECT_TRUE(fs::is_directory(platform::ProductTempFolder()));
}

TEST(SingleInstance, NamesByInstallActionAndChannel) {
  // Channel 2000 with action 1 takes a name; channel 2001 gets its own name, so it is also free.
  // Repeating channel 2000 with action 1 finds that name held, and action 0 takes a different,
  // global name.
  EXPECT_FALSE(IsInstallerRunning(2000, 1, false));
  EXPECT_FALSE(IsInstallerRunning(2001, 1, false));  // another channel
  EXPECT_TRUE(IsInstallerRunning(2000, 1, false));   // a second holder is refused
  EXPECT_FALSE(IsInstallerRunning(2000, 0, false));  // the plain name, global
  // This pair finds its name already held; the two releases below show which names the earlier
  // calls created.
  EXPECT_TRUE(IsInstallerRunning(7, 2, true));
  // Only the channel-2000 local name and the global plain name are released here.
  EXPECT_TRUE(base::ReleaseNamedMutex("KestrimInstaller.exe-2000", false));
  EXPECT_TRUE(base::ReleaseNamedMutex("KestrimInstaller.exe", true));
}

TEST(Startup, AnotherInstallerEndsStartupWith101) {
  testing_support::RecordingSink events;
  // Holding the global plain name first makes Initialize see a running installer; ASSERT_FALSE
  // means the name was free and is now ours.
  ASSERT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true));
  fs::create_directories(platform::ProductTempFolder() / "install-resources");

  // Initialize returns false and leaves error code 101 in the global config, and must return
  // before it removes the resource folder.
  EXPECT_FALSE(Initialize());
  EXPECT_EQ(GetGlobalConfig().error_code.load(), 101);
  // Start-up ended before removing the resources.
  EXPECT_TRUE(fs::exists(platform::ProductTempFolder() / "install-resources"));
  Uninitialize();

  // Exactly one dt_error is sent, tagged with the start-up popup page and the run's channel.
  const auto errors = events.events("dt_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_code"), "101");
  EXPECT_EQ(errors[0].params.at("page_id"), "popup_install");
  EXPECT_EQ(errors[0].params.at("channel_id"), "2000");
  const auto stages = events.events("installer_stage");
  // Even a failed start-up reports a stage begin (1) followed by a stage end (0).
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].params.at("begin"), "1");
  EXPECT_EQ(stages[1].params.at("begin"), "0");

  const std::string log = testing_support::ReadInstallLog();
  EXPECT_NE(log.find("[Init]: install version: 1.0.0.0"), std::string::npos) << log;
  // No display here: no UI process, so no box either.
  EXPECT_NE(log.find("no display: DISPLAY and WAYLAND_DISPLAY are not set"), std::string::npos) << log;
  EXPECT_NE(log.find(" log end\n"), std::string::npos) << log;
}

TEST(Startup, CompletesAndDrainsItsReportsAtShutdown) {
  testing_support::RecordingSink events;
  fs::create_directories(platform::ProductTempFolder() / "install-resources/x");
  ASSERT_TRUE(Initialize());
  EXPECT_FALSE(fs::exists(platform::ProductTempFolder() / "install-resources"));
  // A completed start-up writes a firewall rule whose ApplicationName is this program's own path;
  // Uninitialize deletes it, so the read afterwards falls back to the default.
  const std::string rule = installer::shell::FirewallRuleKey("Kestrim Installer");
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, rule, "ApplicationName", ""),
            base::GetModuleFilePath().string());
  Uninitialize();
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, rule, "ApplicationName", "gone"), "gone");
  // Shut-down reported everything queued; a late report runs on its caller's thread.
  EXPECT_EQ(events.events("installer_stage").size(), 2u);
  // After shut-down the reporter has no queue, so the late report below is recorded at once, with
  // no wait.
  EXPECT_FALSE(kestrim_report::Reporter::Instance().has_queue());
  kestrim_report::Reporter::Instance().Report("late", {});
  EXPECT_EQ(events.events("late").size(), 1u);
}

TEST(Startup, WithoutADisplayTheSkinArchiveIsNotRead) {
  // Clears resources left by earlier tests so an empty list here can only mean start-up skipped
  // the archive.
  uikit::ResetResources();
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(uikit::ResourceZipEntries().empty());
  Uninitialize();
  // Not for want of one: the program carries the archive.
  ASSERT_TRUE(skin::LoadSkinArchive());
  EXPECT_FALSE(uikit::ResourceZipEntries().empty());
}

TEST(Startup, EnvStatusCarriesItsSevenKeys) {
  testing_support::RecordingSink events;
  ReportEnvStatus("KestrimInstaller.exe");
  const auto sent = events.events("env_status");
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].params;
  // Seven parameters in all: source, three 0-or-1 virtualisation flags and three others, with none
  // of the common ones such as channel_id.
  EXPECT_EQ(p.size(), 7u);
  EXPECT_EQ(p.at("source"), "KestrimInstaller.exe");
  for (const char* key : {"hyperv_state", "vt_state", "ept_state"}) {
    EXPECT_TRUE(p.at(key) == "0" || p.at(key) == "1") << key;
  }
  EXPECT_FALSE(p.contains("channel_id"));  // no common parameters
}

}  // namespace
