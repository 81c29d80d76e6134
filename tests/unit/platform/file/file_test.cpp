// The shared file pieces of platform/: lock files, the atomic replace, folder makers and the
// text helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file/create_folders.h"
#include "platform/file/lock_file.h"
#include "platform/file/replace_file.h"
#include "platform/file/user_space.h"
#include "platform/text/lines.h"
#include "tests/support/lock_holder.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;
using platform::LockProbe;
using platform::LockType;

// Each test gets its own sandbox root, so fixed names such as "lock" or "folder" never collide
// between tests.
fs::path Root() { return testing_support::SandboxRootOfTest(); }

using testing_support::ReadText;

// Two opens of one file are two holders, also inside one process.
TEST(LockFile, ExclusiveSharedDowngradeAndProbe) {
  const fs::path path = Root() / "lock";
  const platform::UniqueFd first = platform::OpenLockFile(path, O_RDWR, true);
  const platform::UniqueFd second = platform::OpenLockFile(path, O_RDWR, false);
  ASSERT_TRUE(first && second);
  // ProbeLockFile reports another holder's lock without taking one; before any lock it sees kFree.
  EXPECT_EQ(platform::ProbeLockFile(second.get()), LockProbe::kFree);
  ASSERT_TRUE(platform::TryLockFile(first.get(), LockType::kExclusive));
  EXPECT_EQ(platform::ProbeLockFile(second.get()), LockProbe::kHeld);
  EXPECT_FALSE(platform::TryLockFile(second.get(), LockType::kShared));
  // LockedElsewhere classifies the errno left by the failed TryLockFile as a conflict; it must be
  // read right after that call, before anything else can overwrite errno.
  EXPECT_TRUE(platform::LockedElsewhere(errno));
  // After first turns its exclusive lock into a shared one, second may share too, but second's
  // exclusive attempt still fails while first holds shared.
  ASSERT_TRUE(platform::TryLockFile(first.get(), LockType::kShared)) << "a downgrade never conflicts";
  EXPECT_TRUE(platform::TryLockFile(second.get(), LockType::kShared));
  EXPECT_FALSE(platform::TryLockFile(second.get(), LockType::kExclusive));
  // With both holding shared locks, a probe from first sees second's lock as kHeld, and repeating
  // the probe leaves the answer unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::ProbeLockFile(first.get()), LockProbe::kHeld);
}

TEST(LockFile, OnlyRegularFilesAndNoLinks) {
  fs::create_directories(Root() / "dir");
  fs::create_symlink(Root() / "target", Root() / "link");
  // A folder is refused with errno EINVAL.
  EXPECT_FALSE(platform::OpenLockFile(Root() / "dir", O_RDONLY, false));
  EXPECT_EQ(errno, EINVAL);
  // The link is not followed: the open fails, and the check below shows its missing target was not
  // created through it.
  EXPECT_FALSE(platform::OpenLockFile(Root() / "link", O_RDWR, true));
  EXPECT_FALSE(fs::exists(Root() / "target"));
}

TEST(ReplaceFile, ReplacesAPlantedLinkAndSetsTheMode) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder);
  std::ofstream(Root() / "victim") << "keep";
  fs::create_symlink(Root() / "victim", folder / "file");
  // A 077 mask would strip group and other bits, so getting 0644 shows ReplaceFile sets the mode
  // itself; the mask is restored at once so later tests see the old one.
  const mode_t old_mask = umask(077);
  EXPECT_EQ(platform::ReplaceFile(folder / "file", "new", 0644), 0);
  umask(old_mask);
  // The victim keeps "keep", so the planted link was replaced by a regular file and never written
  // through.
  EXPECT_EQ(ReadText(Root() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "file"));
  EXPECT_EQ(ReadText(folder / "file"), "new");
  struct stat st {};
  ASSERT_EQ(stat((folder / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The folder holds one entry, so the fresh file used for the replace was renamed onto the
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no fresh file left";
}

TEST(ReplaceFile, FailureLeavesTheTargetAndNoLeftovers) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder / "target");  // a folder cannot be replaced by a file
  std::ofstream(folder / "target/inside") << "x";
  // The failure leaves the folder in place, and the count of one entry shows no fresh file was
  // left behind.
  EXPECT_NE(platform::ReplaceFile(folder / "target", "new", 0644), 0);
  EXPECT_TRUE(fs::is_directory(folder / "target"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // Errors come back as the return value: ENOENT for a missing parent folder, EINVAL for a name
  // with a slash passed to ReplaceFileAt.
  EXPECT_EQ(platform::ReplaceFile(Root() / "missing/file", "new", 0644), ENOENT);
  EXPECT_EQ(platform::ReplaceFileAt(AT_FDCWD, "a/b", "new", {}), EINVAL);
}

// Written in steps: the target keeps its old content until the commit, and a discarded one
// leaves nothing behind.
TEST(ReplaceFile, PendingFileInStepsCommitsOrLeavesNoTrace) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder);
  std::ofstream(folder / "target") << "old";
  {
    // This file goes out of scope without Commit; the single folder entry checked after the block
    // shows the discarded fresh file is gone.
    platform::PendingFile file;
    ASSERT_EQ(file.Open(folder / "target", {}), 0);
    ASSERT_TRUE(platform::WriteAll(file.fd(), "half"));
    EXPECT_EQ(ReadText(folder / "target"), "old");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  platform::PendingFile file;
  ASSERT_EQ(file.Open(folder / "target", {}), 0);
  ASSERT_TRUE(platform::WriteAll(file.fd(), "new ") && platform::WriteAll(file.fd(), "content"));
  // Commit renames and closes, so a second Commit finds no open file and returns EBADF.
  EXPECT_EQ(file.Commit(), 0);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(ReadText(folder / "target"), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(file.Commit(), EBADF);
}

// A process killed between making its fresh file and renaming it leaves that file behind; the
// next good replacement of the same target removes it, and nothing a running process is writing.
TEST(ReplaceFile, LeftoversOfKilledWritersGoWithTheNextReplacement) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder);
  // The child exits at once and is reaped, giving a pid that no running process holds, the shape
  // of a killed writer's leftover.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string hex = "0123456789abcdef";
  // The leftover name is ".<target>.<pid>.<16 hex>.tmp"; here the pid is dead and the target
  // matches, so it is the only one removed. The parent's live pid, another target, and a name with
  // no pid all stay.
  const std::string killed = ".target." + std::to_string(dead) + "." + hex + ".tmp";
  const std::string running = ".target." + std::to_string(getppid()) + "." + hex + ".tmp";
  const std::string other_target = ".other." + std::to_string(dead) + "." + hex + ".tmp";
  const std::string not_ours = ".target.notapid.tmp";
  for (const std::string& name : {killed, running, other_target, not_ours}) std::ofstream(folder / name) << "x";

  EXPECT_EQ(platform::ReplaceFile(folder / "target", "new", 0644), 0);
  EXPECT_EQ(ReadText(folder / "target"), "new");
  EXPECT_FALSE(fs::exists(folder / killed));
  for (const std::string& name : {running, other_target, not_ours}) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

TEST(MachineFolders, ExactModeWhateverTheUmask) {
  const mode_t old_mask = umask(077);
  // A 077 mask would give 0700 folders; each of the three levels coming out 0755 shows the mode is
  // set explicitly.
  const bool made = platform::CreateMachineFolders(Root() / "run/global/ipc", 0755);
  umask(old_mask);
  ASSERT_TRUE(made);
  for (const char* folder : {"run", "run/global", "run/global/ipc"}) {
    struct stat st {};
    ASSERT_EQ(stat((Root() / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  std::ofstream(Root() / "file") << "x";
  // An existing file where a folder should be fails, and so does any path below that file.
  EXPECT_FALSE(platform::CreateMachineFolders(Root() / "file", 0755));
  EXPECT_FALSE(platform::CreateMachineFolders(Root() / "file/below", 0755));
}

TEST(UserSpaceFile, LinksBelowTheSpaceAreNotFollowed) {
  const fs::path space = Root() / "home";
  fs::create_directories(space / "real");
  fs::create_directories(Root() / "elsewhere");
  std::ofstream(space / "real/file") << "mine";
  std::ofstream(Root() / "elsewhere/file") << "not mine";
  fs::create_directory_symlink(Root() / "elsewhere", space / "linked");
  EXPECT_TRUE(platform::OpenUserSpaceFile(space / "real/file", O_RDONLY));
  // The same name reached through a folder link inside the space fails to open, while a real
  // subfolder opens.
  EXPECT_FALSE(platform::OpenUserSpaceFile(space / "linked/file", O_RDONLY));
  EXPECT_TRUE(platform::OpenUserSpaceFile(Root() / "elsewhere/file", O_RDONLY)) << "outside: trusted";
}

TEST(UniqueFdIo, ReadAllAtReadsExactlyOrFails) {
  std::ofstream(Root() / "data") << "0123456789";
  const platform::UniqueFd fd(::open((Root() / "data").c_str(), O_RDONLY | O_CLOEXEC));
  char part[4] = {};
  // Reads 4 bytes at offset 3, giving "3456".
  ASSERT_TRUE(platform::ReadAllAt(fd.get(), part, sizeof part, 3));
  EXPECT_EQ(std::string(part, 4), "3456");
  // A positioned read leaves the descriptor's offset at 0.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the file offset stays";
  // From offset 8 only 2 of the 4 bytes exist; the short read fails with errno EIO rather than
  // returning part of the data.
  EXPECT_FALSE(platform::ReadAllAt(fd.get(), part, sizeof part, 8));
  EXPECT_EQ(errno, EIO);
}

TEST(TextLines, TrimAndSplit) {
  using namespace std::string_literals;
  // The default set strips spaces, tabs, CR, LF, vertical tabs and form feeds, so an all-blank
  // string trims to empty.
  EXPECT_EQ(platform::Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(platform::Trim(" \v\f "), "");
  // A custom set may hold NUL; with only blank and tab, a trailing CR stays.
  EXPECT_EQ(platform::Trim("\0x \0"s, std::string_view(" \0", 2)), "x");
  EXPECT_EQ(platform::Trim("\tx\r", " \t"), "x\r");
  // kKeepCr splits on LF alone, so "a\r" keeps its CR and an empty middle line survives; a
  // trailing LF or empty input adds no empty entry.
  EXPECT_EQ(platform::SplitLines("a\r\nb\n\nc", platform::LineEnd::kKeepCr),
            (std::vector<std::string>{"a\r", "b", "", "c"}));
  EXPECT_EQ(platform::SplitLines("a\r\nb\n", platform::LineEnd::kDropCr), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(platform::SplitLines("", platform::LineEnd::kDropCr).empty());
}

}  // namespace
