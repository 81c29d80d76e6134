#include "platform/file/user_space.h"
#include "platform/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/sandbox.h"

namespace {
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

}  // namespace
