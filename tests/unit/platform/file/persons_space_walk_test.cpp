// Root's walkers refuse a step in the person's space themselves, whoever calls them and in
// whatever order the caller checks: a machine folder named there, a judged path into it (by a
// link too), and the volume of a folder there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/file/trusted_file_system.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/volumes/volumes.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

TEST(PersonsSpaceWalk, EachWalkerRefusesAStepThereWithoutItsCallerChecking) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root acts for another user";
  const fs::path home = platform::FolderPath(platform::Folder::kUserHome);
  fs::create_directories(home / "x" / "y");
  const fs::path elsewhere = testing_support::SandboxRootOfTest() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(home / "x", elsewhere / "into");
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // Root acting for another user: the sandbox's interactive user is the real uid, the home ours.
    if (::setenv("HOME", home.c_str(), 1) != 0 || ::setresuid(65534, 0, 0) != 0) _exit(9);
    if (platform::PersonsSpaceOf(home / "x") != home.lexically_normal()) _exit(10);
    // HeldFolder's machine branch: the folder lies below another space than the one named.
    if (platform::HeldFolder::Open(home / "x", false, 0755, elsewhere)) _exit(11);
    if (platform::HeldFolder::Open(home / "x" / "new", true, 0755, elsewhere) || fs::exists(home / "x" / "new")) {
      _exit(12);
    }
    platform::FileSystemTrust refused;
    if (platform::OpenJudgedPath(home / "x" / "y", true, &refused) || errno != EACCES) _exit(13);
    if (platform::OpenJudgedPath(elsewhere / "into" / "y", true, &refused) || errno != EACCES) _exit(14);
    if (platform::volumes::SystemDiskFacts().VolumeOf(home / "x" / "y")) _exit(15);
    // The machine's folders are still walked.
    if (!platform::OpenJudgedPath(elsewhere, true, &refused)) _exit(16);
    if (!platform::HeldFolder::Open(elsewhere / "made", true)) _exit(17);
    if (!platform::volumes::SystemDiskFacts().VolumeOf(elsewhere)) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "9 setup, 10 not the person's space, 11 held folder, 12 made there, 13 judged "
                                       "path, 14 by a link, 15 volume, 16.. the machine's";
}

}  // namespace
