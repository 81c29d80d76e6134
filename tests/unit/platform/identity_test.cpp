#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
namespace fs = std::filesystem;

TEST(UserFolders, CreatesTheMissingChainWithItsMode) {
  const fs::path space = testing_support::SandboxRootOfTest() / "home";
  ASSERT_TRUE(platform::EnsureUserFolder(space / "a/b/c", 0700, space));
  EXPECT_TRUE(fs::is_directory(space / "a/b/c"));
  struct stat st {};
  ASSERT_EQ(stat((space / "a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE(platform::EnsureUserFolder(space / "a/b/c", 0700, space)) << "existing folders are fine";
}

TEST(UserFolders, NeverFollowsALinkPlantedInTheUsersSpace) {
  const fs::path root = testing_support::SandboxRootOfTest();
  const fs::path space = root / "home";
  fs::create_directories(space);
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", space / "planted");
  EXPECT_FALSE(platform::EnsureUserFolder(space / "planted/made", 0755, space));
  EXPECT_FALSE(fs::exists(root / "elsewhere/made"));
}

// The account entry is read once, but HOME, which a caller may change, is taken at every call.
TEST(InteractiveUser, TheAccountIsKeptAndHomeFollowsTheEnvironment) {
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const std::string name = account->pw_name;
  const std::string account_home = account->pw_dir;
  unsetenv("HOME");
  platform::InteractiveUser user = platform::GetInteractiveUser();
  EXPECT_EQ(user.uid, getuid());
  EXPECT_EQ(user.name, name);
  EXPECT_EQ(user.home, account_home);
  for (const char* home : {"/tmp/first-home", "/tmp/second-home"}) {
    setenv("HOME", home, 1);
    user = platform::GetInteractiveUser();
    EXPECT_EQ(user.home, home);
    EXPECT_EQ(user.name, name);
  }
}


// A PKEXEC_UID that names no user of the machine: that user has no home, so none of its
// locations exists, and what callers make of them (a relative path) names nothing either: no
// folder is made below "/" or below the working folder.
TEST(InteractiveUser, AUidWithoutAnAccountHasNoPerUserLocation) {
  uid_t stranger = 3999999;
  while (getpwuid(stranger) != nullptr) ++stranger;
  const fs::path scratch = testing_support::SandboxRootOfTest() / "working";
  fs::create_directories(scratch);
  struct WorkIn {
    explicit WorkIn(const fs::path& folder) : before(fs::current_path()) { fs::current_path(folder); }
    ~WorkIn() { fs::current_path(before); }
    fs::path before;
  };
  {
    const WorkIn work_in(scratch);
    ScopedEnv sandbox("KESTRIM_SYSROOT", nullptr);
    ScopedEnv pk("PKEXEC_UID", std::to_string(stranger).c_str());
    const platform::InteractiveUser user = platform::GetInteractiveUser();
    EXPECT_EQ(user.uid, stranger);
    EXPECT_FALSE(user.has_account());
    EXPECT_TRUE(user.home.empty()) << user.home;
    using platform::Folder;
    for (Folder folder : {Folder::kUserHome, Folder::kUserAppData, Folder::kUserTemp, Folder::kDesktop,
                          Folder::kUserStartMenu, Folder::kAutostart, Folder::kUserConfig, Folder::kRegistryHkcu}) {
      EXPECT_TRUE(platform::FolderPath(folder).empty()) << static_cast<int>(folder) << ": " << platform::FolderPath(folder);
    }
    EXPECT_TRUE(platform::ProductTempFolder().empty()) << platform::ProductTempFolder();
    EXPECT_EQ(platform::FolderPath(Folder::kProgramFiles), "/opt") << "machine folders stay";
    // Outside the sandbox a write to a location found above would land on this machine.
    if (HasFailure()) return;

    const fs::path made = platform::FolderPath(Folder::kUserTemp) / "Quorvix" / "Kestrim";
    EXPECT_FALSE(platform::EnsureUserFolder(made, 0700));
    EXPECT_NE(platform::ReplaceFile(made / "kestrim_install.log", "line", 0600, true), 0);
    EXPECT_FALSE(platform::HeldFolder::Open(".", true));
  }
  EXPECT_TRUE(fs::is_empty(scratch)) << "a per-user folder was made in the working folder";
}

}  // namespace
