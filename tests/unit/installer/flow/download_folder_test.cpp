// The run's own download folder: made once in the named folder and given back as the run ends,
// and a drop that never waits for a file call that does not come back (a make held in its mkdir,
// a removal held in the file system): the held call is the test's, through the folder's seam.
#include "installer/flow/download_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/logger.h"
#include "installer/global_config.h"
#include "platform/file/tree_removal.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installer::DownloadFolder;

constexpr std::chrono::milliseconds kVerdictBound = 60s;

// A file call the test holds until it lets it go.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    // Bounded, so that a caller that waits for this call fails the test instead of hanging it.
    cv_.wait_for(lock, 2 * kVerdictBound, [this] { return open_; });
  }
  bool Reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kVerdictBound, [this] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class DownloadFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::SandboxRootOfTest();
    named_ = root_ / "downloads";
    fs::create_directories(named_);
    fs::permissions(named_, fs::perms(0755));
    GlobalConfig& config = GetGlobalConfig();
    default_dir_ = root_ / "var/lib/KestrimData/Component";
    config.component_dir.Set(default_dir_);
    config.held_folders.Set({});
    config.error_code = 0;
    base::GetAppLogger().Start("kestrim_install");
  }
  void TearDown() override { base::GetAppLogger().Stop(); }


  // The log so far; the logger writes behind, so it is ended first.
  std::string Log() {
    base::GetAppLogger().Stop();
    return testing_support::ReadInstallLog();
  }

  fs::path root_;
  fs::path named_;
  fs::path default_dir_;
  const platform::Person person_{0, 0, {}};
};

TEST_F(DownloadFolderTest, MadeOnceAndGivenBackAtTheDrop) {
  DownloadFolder folder;
  ASSERT_EQ(folder.Make(kInstDownloadFailed, named_, person_, {}), DownloadFolder::Made::kOwn);
  const fs::path own = GetGlobalConfig().component_dir.Get();
  EXPECT_EQ(own.parent_path(), named_);
  EXPECT_TRUE(own.filename().string().starts_with(DownloadFolder::kPrefix));
  EXPECT_EQ(Entries(named_), std::vector<std::string>{own.filename().string()});
  // Kept: a later call only finds it standing.
  ASSERT_EQ(folder.Make(kInstDownloadFailed, named_, person_, {}), DownloadFolder::Made::kOwn);
  EXPECT_EQ(Entries(named_).size(), 1u);

  folder.Drop(false);
  EXPECT_EQ(Entries(named_), std::vector<std::string>{});
  EXPECT_EQ(GetGlobalConfig().component_dir.Get(), default_dir_);
  EXPECT_TRUE(GetGlobalConfig().held_folders.Get().empty());
  // Never made again.
  EXPECT_EQ(folder.Make(kInstDownloadFailed, named_, person_, {}), DownloadFolder::Made::kFailed);
  EXPECT_EQ(GetGlobalConfig().error_code.load(), kInstDownloadFailed);
  EXPECT_EQ(Entries(named_), std::vector<std::string>{});
  const std::string log = Log();
  EXPECT_NE(log.find("download folder " + own.string() + " removed"), std::string::npos) << log;
  EXPECT_NE(log.find("download folder of this run already removed"), std::string::npos) << log;
}

// The drop does not wait for a make held in the file system; the make that ends after it
// removes what it made and uses nothing.
TEST_F(DownloadFolderTest, ADropDoesNotWaitForAMakeHeldInTheFileSystem) {
  Gate mkdir_gate;
  DownloadFolder::Disk disk;
  disk.make_fresh = [&](const platform::RootFolder& named, std::string_view prefix) {
    platform::RootFolder made = named.MakeFresh(prefix, 0755);
    mkdir_gate.Pass();
    return made;
  };
  DownloadFolder folder(disk);
  DownloadFolder::Made made = DownloadFolder::Made::kOwn;
  std::thread task([&] { made = folder.Make(kInstDownloadFailed, named_, person_, {}); });
  ASSERT_TRUE(mkdir_gate.Reached());
  std::atomic<bool> dropped{false};
  std::thread stop([&] {
    folder.Drop(true);
    dropped = true;
  });
  const bool returned = testing_support::WaitUntil([&] { return dropped.load(); }, kVerdictBound);
  EXPECT_TRUE(returned) << "the drop waited for the make held in its mkdir";
  mkdir_gate.Open();
  task.join();
  stop.join();
  EXPECT_EQ(made, DownloadFolder::Made::kFailed);
  EXPECT_EQ(GetGlobalConfig().component_dir.Get(), default_dir_);
  EXPECT_EQ(Entries(named_), std::vector<std::string>{}) << "the late make left its folder";
}

// A removal that does not come back leaves the folder, with a log line, and the drop goes on.
TEST_F(DownloadFolderTest, ARemovalThatHangsLeavesTheFolderWithALine) {
  Gate removal_gate;
  DownloadFolder::Disk disk;
  disk.remove_entry = [&](int parent, const char* name) {
    removal_gate.Pass();
    return platform::RemoveEntryAt(parent, name);
  };
  auto folder = std::make_unique<DownloadFolder>(disk);
  ASSERT_EQ(folder->Make(kInstDownloadFailed, named_, person_, {}), DownloadFolder::Made::kOwn);
  const fs::path own = GetGlobalConfig().component_dir.Get();
  folder->Drop(false, 1ms);
  ASSERT_TRUE(removal_gate.Reached());
  EXPECT_EQ(GetGlobalConfig().component_dir.Get(), default_dir_);
  // The removal goes on by itself, past the folder's own end.
  folder.reset();
  removal_gate.Open();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Entries(named_).empty(); }, kVerdictBound));
  const std::string log = Log();
  EXPECT_NE(log.find("download folder " + own.string() + " left: its removal did not end within 1 ms"),
            std::string::npos)
      << log;
}

// Never in or below a folder this run's own steps empty or replace, reached by any path.
TEST_F(DownloadFolderTest, NotInAFolderOfTheRunsOwnSteps) {
  const fs::path install = root_ / "opt/Quorvix/Kestrim";
  fs::create_directories(install / "inner");
  DownloadFolder folder;
  EXPECT_EQ(folder.Make(kInstDownloadFailed, install / "inner", person_, {install}), DownloadFolder::Made::kDefault);
  EXPECT_EQ(GetGlobalConfig().component_dir.Get(), default_dir_);
  EXPECT_EQ(Entries(install / "inner"), std::vector<std::string>{});
  EXPECT_EQ(DownloadFolder::OwnStepHolding(platform::RootFolder::Open(named_), {install}), std::nullopt);
}

}  // namespace
