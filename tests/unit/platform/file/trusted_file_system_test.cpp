// Root's folders lie only on file systems the kernel or root keeps: decided from the mount
// table by a folder's own mount, before the file system is asked anything.
#include "platform/file/trusted_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file/folder_below.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "platform/file/user_space.h"
#include "tests/support/mount_table.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::TrustKind;
using testing_support::MountLine;

fs::path Folder(const fs::path& path, unsigned mode = 0755) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode));
  return path;
}

TEST(TrustedFileSystem, OnlyWhatTheKernelOrRootKeepsIsTrusted) {
  const struct {
    const char* type;
    const char* options;
    TrustKind kind;
    const char* why;  // what the refusal says after the folder's name
  } cases[] = {
      {"ext4", "rw,relatime", TrustKind::kTrusted, ""},
      {"xfs", "rw", TrustKind::kTrusted, ""},
      {"btrfs", "rw,subvolid=5", TrustKind::kTrusted, ""},
      {"vfat", "rw,uid=0,fmask=0022", TrustKind::kTrusted, ""},
      {"tmpfs", "rw", TrustKind::kTrusted, ""},
      {"overlay", "rw,lowerdir=/l,upperdir=/u", TrustKind::kTrusted, ""},
      {"squashfs", "ro", TrustKind::kTrusted, ""},
      {"fuse.lxcfs", "rw,user_id=0,group_id=0,allow_other", TrustKind::kTrusted, ""},
      {"fuseblk", "rw,user_id=0,group_id=0", TrustKind::kTrusted, ""},
      {"fuse.sshfs", "rw,user_id=1000,group_id=1000,allow_other", TrustKind::kUserFuse,
       "on a FUSE mount of user 1000 (fuse.sshfs), not a file system root trusts"},
      {"fuse", "rw,user_id=10000,group_id=1000", TrustKind::kUserFuse,
       "on a FUSE mount of user 10000 (fuse), not a file system root trusts"},
      {"fuseblk", "rw,user_id=1000,group_id=1000", TrustKind::kUserFuse,
       "on a FUSE mount of user 1000 (fuseblk), not a file system root trusts"},
      // No user_id at all is no proof of root.
      {"fuse.x", "rw", TrustKind::kUserFuse, "on a FUSE mount of user unknown (fuse.x), not a file system root trusts"},
      {"nfs4", "rw,vers=4.2", TrustKind::kNetwork, "on the network file system nfs4, not a file system root trusts"},
      {"cifs", "rw", TrustKind::kNetwork, "on the network file system cifs, not a file system root trusts"},
      {"9p", "rw", TrustKind::kNetwork, "on the network file system 9p, not a file system root trusts"},
      {"virtiofs", "rw", TrustKind::kNetwork, "on the network file system virtiofs, not a file system root trusts"},
      {"cgroup2", "rw", TrustKind::kKernel, "on the kernel's file system cgroup2, not a disk folder"},
      {"proc", "rw", TrustKind::kKernel, "on the kernel's file system proc, not a disk folder"},
      {"devtmpfs", "rw", TrustKind::kKernel, "on the kernel's file system devtmpfs, not a disk folder"},
      {"weirdfs", "rw", TrustKind::kUnknown, "on the file system weirdfs, not a file system root trusts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::vector<platform::MountEntry> table = platform::ParseMountTable(MountLine(7, 1, "/m", c.type, c.options));
    ASSERT_EQ(table.size(), 1u);
    const platform::FileSystemTrust trust = platform::JudgeMount(table[0]);
    EXPECT_EQ(trust.kind, c.kind);
    EXPECT_EQ(trust.fs_type, c.type);
    EXPECT_EQ(trust.Why(), c.why);
  }
}

TEST(TrustedFileSystem, TheMountTableIsReadAsTheKernelWritesIt) {
  const auto table = platform::ParseMountTable(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "not a line\n"
      "37 36 0:44 / /home/p/f rw,nosuid,nodev shared:5 master:2 - fuse.x srv rw,user_id=1000,group_id=1000\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].id, 36u);
  EXPECT_EQ(table[0].parent_id, 35u);
  EXPECT_EQ(table[0].root, "/mnt1");
  EXPECT_EQ(table[0].mount_point, "/mnt/with space");
  EXPECT_EQ(table[0].fs_type, "ext3");
  EXPECT_EQ(table[1].fs_type, "fuse.x");
  EXPECT_EQ(table[1].super_options, "rw,user_id=1000,group_id=1000");
  // This process's own mounts are all in its table, by the ids its descriptors carry.
  const platform::UniqueFd root(open("/", O_PATH | O_CLOEXEC));
  const auto id = platform::MountIdOf(root.get());
  ASSERT_TRUE(id);
  bool found = false;
  for (const platform::MountEntry& e : platform::ReadMountTable()) found = found || e.id == *id;
  EXPECT_TRUE(found);
}

// Every walk of the root-only rule, and the person's reach, stop at a folder on another user's
// FUSE mount (or a network share, a type nobody vouches for) with one why, and never open it:
// held with O_PATH only, which reaches no server. The table is read once per walk.
TEST(TrustedFileSystem, AWalkStopsAtAMountRootDoesNotTrustBeforeOpeningIt) {
  const fs::path good = Folder(testing_support::SandboxRootOfTest() / "srv");
  const struct {
    const char* type;
    const char* options;
    const char* why;
  } cases[] = {
      {"fuse.person", "rw,user_id=1000,group_id=1000,allow_other",
       ": on a FUSE mount of user 1000 (fuse.person), not a file system root trusts"},
      {"nfs4", "rw", ": on the network file system nfs4, not a file system root trusts"},
      {"weirdfs", "rw", ": on the file system weirdfs, not a file system root trusts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path mount = Folder(good / c.type);
    Folder(mount / "Kestrim");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, mount.c_str(), IN_ALL_EVENTS), 0);
    {
      const auto fake = testing_support::FakeMounts({{mount, c.type, c.options}});
      const std::string why = mount.string() + c.why;
      const platform::RootFolder held = platform::RootFolder::Open(mount / "Kestrim");
      EXPECT_FALSE(held);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(held.why(), why);
      EXPECT_EQ(platform::RootFolder::Make(mount / "kestrim-download-x").why(), why);
      EXPECT_EQ(platform::CheckRootTree(mount / "Kestrim"), why);
      EXPECT_FALSE(platform::RootFolder::Open(good).Sub(c.type));
      // Met below a held folder, as an entry of its tree.
      EXPECT_EQ(platform::RootFolder::Open(good).CheckTree(), why);
      // The person sees the mount point from the folder above; nothing below it is asked.
      EXPECT_TRUE(platform::PersonReaches(mount / "Kestrim" / "x", platform::Person{1000, 1000, {}}));
      // A walk that stays on one mount reads the table once.
      const int reads = fake->reads();
      EXPECT_TRUE(platform::RootFolder::Open(good));
      EXPECT_EQ(fake->reads() - reads, 1);
    }
    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    EXPECT_EQ(got, -1) << "the folder on the mount was opened or read";
    close(watch);
    // Without the mount, the same folder stands.
    EXPECT_TRUE(platform::RootFolder::Open(mount / "Kestrim")) << platform::RootFolder::Open(mount / "Kestrim").why();
  }
}

TEST(TrustedFileSystem, RootsOwnFuseMountHoldsRootsFolders) {
  const fs::path mount = Folder(testing_support::SandboxRootOfTest() / "mnt/ntfs");
  const auto fake = testing_support::FakeMounts({{mount, "fuseblk", "rw,user_id=0,group_id=0,allow_other"}});
  const platform::RootFolder made = platform::RootFolder::Make(mount / "Kestrim");
  EXPECT_TRUE(made) << made.why();
}

// A path with links is followed as the kernel would, every step judged where it stands: a link
// into another user's mount leads nowhere, and says where it was refused.
TEST(TrustedFileSystem, AJudgedPathFollowsLinksAndJudgesWhereTheyLead) {
  const fs::path top = Folder(testing_support::SandboxRootOfTest() / "home");
  const fs::path mount = Folder(top / "person" / "f");
  fs::create_directory_symlink("person", top / "user");
  fs::create_directory_symlink(mount, top / "into");
  platform::FileSystemTrust refused;
  fs::path at;
  platform::UniqueFd held = platform::OpenJudgedPath(top / "user" / "f", true, &refused, &at);
  ASSERT_TRUE(held);
  struct stat a {}, b {};
  ASSERT_EQ(fstat(held.get(), &a), 0);
  ASSERT_EQ(stat(mount.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  const auto fake = testing_support::FakeMounts({{mount, "fuse.person", "rw,user_id=1000"}});
  EXPECT_FALSE(platform::OpenJudgedPath(top / "into" / "x", true, &refused, &at));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(refused.kind, TrustKind::kUserFuse);
  EXPECT_EQ(at, mount);
  // The link itself, not followed, stands on a disk.
  EXPECT_TRUE(platform::OpenJudgedPath(top / "into", false, &refused, &at));
}

// "Below" is below in the file system: the same folder, or one under it, also when a bind
// mount shows it at another place (another mount id, the same device and inode).
TEST(FolderBelow, TheSameFolderOrOneBelowItThroughAnyMount) {
  const fs::path top = Folder(testing_support::SandboxRootOfTest() / "opt");
  const fs::path kestrim = Folder(top / "Kestrim"), app = Folder(kestrim / "Application" / "x");
  const fs::path other = Folder(top / "Other");
  const auto open_folder = [](const fs::path& p) { return platform::UniqueFd(open(p.c_str(), O_PATH | O_CLOEXEC)); };
  EXPECT_TRUE(platform::SameOrBelow(open_folder(kestrim).get(), open_folder(kestrim).get()));
  EXPECT_TRUE(platform::SameOrBelow(open_folder(app).get(), open_folder(kestrim).get()));
  EXPECT_FALSE(platform::SameOrBelow(open_folder(kestrim).get(), open_folder(app).get()));
  EXPECT_FALSE(platform::SameOrBelow(open_folder(other).get(), open_folder(kestrim).get()));
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  // In a child with a mount namespace of its own: the Application folder bound at Other/bound,
  // the Kestrim folder at Other/whole.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    fs::create_directory(other / "bound");
    fs::create_directory(other / "whole");
    if (mount((kestrim / "Application").c_str(), (other / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(kestrim.c_str(), (other / "whole").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(101);
    }
    int failed = 0;
    if (!platform::SameOrBelow(open_folder(other / "bound" / "x").get(), open_folder(kestrim).get())) failed |= 1;
    if (!platform::SameOrBelow(open_folder(other / "bound").get(), open_folder(kestrim).get())) failed |= 2;
    if (!platform::SameOrBelow(open_folder(other / "whole").get(), open_folder(kestrim).get())) failed |= 4;
    if (!platform::SameOrBelow(open_folder(app).get(), open_folder(other / "whole").get())) failed |= 8;
    if (platform::SameOrBelow(open_folder(other).get(), open_folder(kestrim).get())) failed |= 16;
    if (platform::SameOrBelow(open_folder(kestrim).get(), open_folder(other / "bound").get())) failed |= 32;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100 || WEXITSTATUS(status) == 101) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
