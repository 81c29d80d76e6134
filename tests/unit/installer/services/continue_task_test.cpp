/*
 * Exercises the continue-install task: saving and reading its JSON file, the checks that make a
 * file count as no task, and the per-user autostart set up and removed with it. The fixture
 * initialises ProductPaths with the product name before each test, and the task and autostart
 * paths come from it. Its RecordingSink collects the auto_continue_install events, whose action,
 * result, pkgname and extra_code the tests check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/auto_continue_install.h"
#include "platform/folders.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace {

using testing_support::ReadText;

class ContinueTask : public ::testing::Test {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init("Kestrim"); }
  testing_support::RecordingSink sink;
};

// The file holds compact JSON with sorted keys and installer_param as an escaped string. Saving
// reports action 2 and reading reports action 3, whose pkgname comes from the app_id inside
// installer_param.
TEST_F(ContinueTask, SavedFileReadsBackByteForByte) {
  SaveContinueInstallTaskInfo({1, R"({"app_id":"x"})", "", 0});
  const fs::path path = ContinueInstallTaskPath();
  EXPECT_EQ(ReadText(path), R"({"count":1,"display_name":"","installer_param":"{\"app_id\":\"x\"}","timestamp":0})");
  auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->count, 1);
  EXPECT_EQ(task->installer_param, R"({"app_id":"x"})");
  auto events = sink.events("auto_continue_install");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("action"), "2");
  EXPECT_EQ(events[1].params.at("action"), "3");
  EXPECT_EQ(events[1].params.at("pkgname"), "x");
  // Only the file itself is left behind: no temporary names.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// A count of 3 is refused, though 1 and 2 are saved elsewhere here. No file appears, and the save
// event carries result 1 with an empty pkgname.
TEST_F(ContinueTask, ThirdContinuationIsNotSaved) {
  SaveContinueInstallTaskInfo({3, "{}", "", 0});
  EXPECT_FALSE(fs::exists(ContinueInstallTaskPath()));
  auto events = sink.events("auto_continue_install");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("action"), "2");
  EXPECT_EQ(events[0].params.at("result"), "1");
  EXPECT_EQ(events[0].params.at("pkgname"), "");
}

TEST_F(ContinueTask, FileContentRules) {
  struct Case {
    std::string text;
    bool read;
    int32_t count;
  };
  // A float count is cut (1.7 to 1) and true reads as 1. A count beyond 32 bits is refused instead
  // of wrapped, and so are a missing timestamp, a non-string installer_param and text that is not
  // JSON.
  const std::vector<Case> cases = {
      {R"({"count":1.7,"display_name":"","installer_param":"{}","timestamp":0})", true, 1},
      {R"({"count":true,"display_name":"","installer_param":"{}","timestamp":0})", true, 1},
      {R"({"count":1,"display_name":"","installer_param":"{}"})", false, 0},
      {R"({"count":4294967297,"display_name":"","installer_param":"{}","timestamp":0})", false, 0},
      {R"({"count":1,"display_name":"","installer_param":7,"timestamp":0})", false, 0},
      {"not json", false, 0},
  };
  const fs::path path = ContinueInstallTaskPath();
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    // Mode 0644 is set after each write so that only the content decides, because a file writable
    // by others is refused.
    chmod(path.c_str(), 0644);
    auto task = TryGetContinueInstallTaskInfo();
    EXPECT_EQ(task.has_value(), c.read) << c.text;
    if (task) {
      EXPECT_EQ(task->count, c.count);
    }
  }
}

TEST_F(ContinueTask, UntrustedFilesAreNoTask) {
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  const fs::path path = ContinueInstallTaskPath();
  ASSERT_TRUE(TryGetContinueInstallTaskInfo());

  // The same content that was read fine above is refused once others may write the file.
  chmod(path.c_str(), 0666);  // writable by others
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());

  fs::remove(path);
  const fs::path elsewhere = path.parent_path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})";
  fs::create_symlink(elsewhere, path);
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());

  fs::remove(path);
  // A file one byte over kMaxTaskFileBytes is refused.
  std::ofstream(path) << std::string(kMaxTaskFileBytes + 1, ' ');
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());

  // Saving replaces a planted link instead of writing through it.
  fs::remove(path);
  // The save must replace the link with a regular file of its own and leave the link's target
  // unchanged.
  fs::create_symlink(elsewhere, path);
  const std::string before = ReadText(elsewhere);
  SaveContinueInstallTaskInfo({2, "{}", "", 0});
  EXPECT_EQ(ReadText(elsewhere), before);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(TryGetContinueInstallTaskInfo()->count, 2);

  // A task folder others can write takes no task: what it names a later run of root installs.
  fs::remove(path);
  // With mode 0777 on the task folder, the save writes nothing.
  fs::permissions(path.parent_path(), fs::perms(0777));
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  EXPECT_FALSE(fs::exists(path));
  fs::permissions(path.parent_path(), fs::perms(0755));
}

// The per-user Run value holds one quoted command line, while the autostart entry quotes each
// argument. Both start the launcher with --auto-continue-install 1, --from 9 and the installer's
// process name.
TEST_F(ContinueTask, AutoStartValueAndEntryComeAndGo) {
  SetInstallerAutoStart();
  const std::string value = base::RegReadStringAsUser(base::Hive::kCurrentUser, kRunKey, kRunValueName, "");
  EXPECT_NE(value.find("KestrimLauncher.exe\" --auto-continue-install \"1\" --from \"9\" --launch-proc-name "
                       "\"KestrimInstaller.exe\" "),
            std::string::npos)
      << value;
  const fs::path entry = platform::FolderPath(platform::Folder::kAutostart) / kAutostartEntryName;
  const std::string text = ReadText(entry);
  EXPECT_NE(text.find("\"--auto-continue-install\" \"1\" \"--from\" \"9\" \"--launch-proc-name\" "
                      "\"KestrimInstaller.exe\"\n"),
            std::string::npos)
      << text;

  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  // Removal takes away the Run value, the autostart entry and the task file together.
  RemoveContinueInstallTask("{}", 1, 1);
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kCurrentUser, kRunKey, kRunValueName, "gone"), "gone");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(ContinueInstallTaskPath()));

  RemoveContinueInstallTask("{}", 1, 0);  // nothing left to remove is still success
  auto events = sink.events("auto_continue_install");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().params.at("action"), "1");
  EXPECT_EQ(events.back().params.at("result"), "0");
  // The earlier removal was called with 1 as its last argument and must report extra_code 1.
  EXPECT_EQ(events[events.size() - 2].params.at("extra_code"), "1");
}

}  // namespace
