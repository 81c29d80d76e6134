// The archive plugin written out of resource "CUSTOM" 103 and loaded through its descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/flow/unzip_tool.h"
#include "kits/archive/bit7z.h"
#include "platform/person/person.h"
#include "tests/support/path_look_trap.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

TEST(UnzipTool, LoadsTheBytesItWroteEvenWhenTheNameIsSwapped) {
  const fs::path path = Root() / "home/.cache/Quorvix/Kestrim/install-resources/7za.dll";
  installer::UnzipTool tool;
  ASSERT_EQ(tool.Release(path), 0);
  EXPECT_TRUE(fs::is_regular_file(path));
  const std::string load = tool.LoadPath(path);
  EXPECT_EQ(load.rfind("/proc/self/fd/", 0), 0u) << load;

  // Someone replaces the file by name after it was written: the load still takes ours, and
  // their file is not ours to remove.
  fs::remove(path);
  std::ofstream(path) << "not a library";
  std::ofstream(Root() / "a.txt") << "alpha";
  const auto library = tool.Load(path);
  bit7z::BitCompressor(*library).Compress({(Root() / "a.txt").string()}, (Root() / "a.7z").string());
  bit7z::BitExtractor(*library).Extract((Root() / "a.7z").string(), (Root() / "out").string());
  EXPECT_TRUE(fs::exists(Root() / "out/a.txt"));
  EXPECT_THROW(bit7z::Bit7zLibrary(path.string()), bit7z::BitException);
  EXPECT_TRUE(fs::is_regular_file(path));
}

// Root's file does not stay in the user's space: its name goes once the plugin is loaded, and
// every later load goes through the descriptor; a tool that never loaded removes it at its end.
TEST(UnzipTool, RemovesTheWrittenFileOnceLoadedOrAtItsEnd) {
  const fs::path path = Root() / "home/.cache/Quorvix/Kestrim/install-resources/7za.dll";
  std::ofstream(Root() / "a.txt") << "alpha";
  {
    installer::UnzipTool tool;
    ASSERT_EQ(tool.Release(path), 0);
    ASSERT_TRUE(fs::is_regular_file(path));
    tool.Load(path);
    EXPECT_FALSE(fs::exists(path));
    const auto again = tool.Load(path);
    bit7z::BitCompressor(*again).Compress({(Root() / "a.txt").string()}, (Root() / "a.7z").string());
    EXPECT_TRUE(fs::exists(Root() / "a.7z"));
  }
  {
    installer::UnzipTool tool;
    ASSERT_EQ(tool.Release(path), 0);
    ASSERT_TRUE(fs::is_regular_file(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(UnzipTool, RefusesFoldersOthersControl) {
  const fs::path elsewhere = Root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = Root() / "cache/install-resources";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(elsewhere, linked);
  installer::UnzipTool tool;
  EXPECT_EQ(tool.Release(linked / "7za.dll"), EPERM);
  EXPECT_FALSE(fs::exists(elsewhere / "7za.dll"));
  EXPECT_FALSE(tool.released());
  EXPECT_EQ(tool.LoadPath(linked / "7za.dll"), (linked / "7za.dll").string());

  const fs::path shared = Root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));
  EXPECT_EQ(tool.Release(shared / "7za.dll"), EPERM);
  EXPECT_FALSE(fs::exists(shared / "7za.dll"));
}

// The folder lies in the user's space: swapped for a link after its check, the write must still
// go into the folder that was checked, never into the one the link names.
TEST(UnzipTool, WritesIntoTheCheckedFolderEvenWhenItIsSwapped) {
  const fs::path folder = Root() / "home/.cache/Quorvix/Kestrim/install-resources";
  const fs::path moved = Root() / "home/.cache/moved";
  const fs::path elsewhere = Root() / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  installer::UnzipTool tool;
  ASSERT_EQ(tool.Release(folder / "7za.dll",
                         [&] {
                           fs::rename(folder, moved);
                           fs::create_directory_symlink(elsewhere, folder);
                         }),
            0);
  EXPECT_FALSE(fs::exists(elsewhere / "7za.dll")) << "written where the swapped-in link points";
  EXPECT_TRUE(fs::is_regular_file(moved / "7za.dll"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  bit7z::Bit7zLibrary library(tool.LoadPath(folder / "7za.dll"));  // the bytes written, by descriptor
}

// Root's run for another person: the plugin is written and loaded with no call into the
// person's space (the child dies at a look by path there, and nothing is made there), from a
// memory file of root's that nobody can change once written.
TEST(UnzipTool, RootForAnotherPersonKeepsThePluginOutOfThePersonsSpace) {
  const fs::path home = Root() / "home";
  const fs::path path = home / ".cache/Quorvix/Kestrim/install-resources/7za.dll";
  std::ofstream(Root() / "a.txt") << "alpha";
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (!testing_support::StartTestPersonsProcess()) _exit(9);
    if (!testing_support::DieAtALookByPath({home})) _exit(10);
    installer::UnzipTool tool;
    if (tool.Release(path) != 0) _exit(11);
    const int copy = tool.DuplicateDescriptor();
    const int seals = ::fcntl(copy, F_GET_SEALS);
    constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (seals < 0 || (seals & kSealed) != kSealed) _exit(12);
    if (::pwrite(copy, "x", 1, 0) != -1 || errno != EPERM) _exit(13);
    ::close(copy);
    try {
      const auto library = tool.Load(path);
      bit7z::BitCompressor(*library).Compress({(Root() / "a.txt").string()}, (Root() / "a.7z").string());
    } catch (const bit7z::BitException&) {
      _exit(14);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "root looked into the person's space";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(fs::exists(home / ".cache")) << "root made folders in the person's space";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 10 no trap, 11 not written, 12 not sealed, 13.. the "
                                       "step that failed";
  EXPECT_TRUE(fs::is_regular_file(Root() / "a.7z"));
}

}  // namespace
