// The tree root installs into and runs from: every step a real folder of a trusted owner that
// nobody else may write, checked on held descriptors.
#include "platform/file/root_tree.h"

#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/access_acl.h"
#include "tests/support/mount_table.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using testing_support::AclsKept;
using testing_support::SetAccessAcl;
using testing_support::SetDefaultAcl;

// A fresh tree below the sandbox root for each case: "good" passes, its children are spoiled
// one way each.
fs::path Fresh(const std::string& name) {
  const fs::path base = testing_support::SandboxRootOfTest() / "tree" / name;
  fs::create_directories(base / "good");
  for (const fs::path& p : {base.parent_path(), base, base / "good"}) fs::permissions(p, fs::perms(0755));
  return base / "good";
}

fs::path MakeProgram(const fs::path& path, unsigned mode = 0755) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms(mode));
  return path;
}

// Gives `a` to root's group, as /opt is, so that only its ACL can let others write it.
void RootsGroup(const fs::path& a) { ASSERT_EQ(chown(a.c_str(), 0, 0), 0); }

struct Spoiled {
  const char* name;
  std::function<void(const fs::path&)> spoil;  // spoils `good/a`, the first step below good
  bool needs_root;
  bool passes = false;
  bool acl = false;  // needs a file system that keeps ACLs
};

TEST(RootTree, EveryStepMustBeARealFolderNobodyElseCanChange) {
  const Spoiled cases[] = {
      {"sound", [](const fs::path&) {}, false, true},
      {"group writable", [](const fs::path& a) {
         if (geteuid() == 0) {
           ASSERT_EQ(chown(a.c_str(), 0, 65534), 0);  // root's own group would pass
         }
         fs::permissions(a, fs::perms(0775));
       }, false},
      {"others writable", [](const fs::path& a) { fs::permissions(a, fs::perms(0757)); }, false},
      {"sticky like /tmp", [](const fs::path& a) { fs::permissions(a, fs::perms(01777)); }, false},
      {"a link", [](const fs::path& a) {
         fs::rename(a, a.parent_path() / "real");
         fs::create_directory_symlink(a.parent_path() / "real", a);
       }, false},
      {"another owner", [](const fs::path& a) { ASSERT_EQ(chown(a.c_str(), 65534, 65534), 0); }, true},
      {"group writable, root's group", [](const fs::path& a) {
         RootsGroup(a);
         fs::permissions(a, fs::perms(0775));
       }, true, true},
      // "drwxrwxr-x+ root root": the mode shows only the mask.
      {"a user's write through the ACL", [](const fs::path& a) {
         RootsGroup(a);
         ASSERT_TRUE(SetAccessAcl(a, {{ACL_USER, 7, 65534}}, 7)) << std::strerror(errno);
       }, true, false, true},
      {"a group's write through the ACL", [](const fs::path& a) {
         RootsGroup(a);
         ASSERT_TRUE(SetAccessAcl(a, {{ACL_GROUP, 6, 65534}}, 7)) << std::strerror(errno);
       }, true, false, true},
      {"a user's write the ACL's mask takes away", [](const fs::path& a) {
         RootsGroup(a);
         ASSERT_TRUE(SetAccessAcl(a, {{ACL_USER, 7, 65534}}, 5)) << std::strerror(errno);
       }, true, true, true},
      {"root's group's write through the ACL", [](const fs::path& a) {
         RootsGroup(a);
         ASSERT_TRUE(SetAccessAcl(a, {{ACL_USER, 5, 65534}, {ACL_GROUP, 7, 0}}, 7)) << std::strerror(errno);
       }, true, true, true},
      // A default ACL hands its entries to everything made below, whatever its mask: the mask
      // of what is made follows the maker's mode and any later chmod.
      {"a user's write in the default ACL", [](const fs::path& a) {
         ASSERT_TRUE(SetDefaultAcl(a, {{ACL_USER, 7, testing_support::OtherUser()}}, 7)) << std::strerror(errno);
       }, false, false, true},
      {"a user's write the default ACL's mask takes away", [](const fs::path& a) {
         ASSERT_TRUE(SetDefaultAcl(a, {{ACL_USER, 7, testing_support::OtherUser()}}, 5)) << std::strerror(errno);
       }, false, false, true},
      {"a group's write in the default ACL", [](const fs::path& a) {
         ASSERT_TRUE(SetDefaultAcl(a, {{ACL_GROUP, 2, 65534}}, 7)) << std::strerror(errno);
       }, false, false, true},
      {"others' write in the default ACL", [](const fs::path& a) {
         ASSERT_TRUE(SetDefaultAcl(a, {{ACL_OTHER, 7, 0}}, 7)) << std::strerror(errno);
       }, false, false, true},
      {"the owning group's write in the default ACL, not root's group", [](const fs::path& a) {
         if (geteuid() == 0) {
           ASSERT_EQ(chown(a.c_str(), 0, 65534), 0);
         }
         ASSERT_TRUE(SetDefaultAcl(a, {{ACL_GROUP_OBJ, 7, 0}}, 7)) << std::strerror(errno);
       }, false, false, true},
      {"the owning group's write in the default ACL, root's group", [](const fs::path& a) {
         RootsGroup(a);
         ASSERT_TRUE(SetDefaultAcl(a, {{ACL_GROUP_OBJ, 7, 0}}, 7)) << std::strerror(errno);
       }, true, true, true},
      {"the trusted owners' and root's group's write and a user's read in the default ACL", [](const fs::path& a) {
         std::vector<testing_support::AclEntry> entries{{ACL_USER, 7, 0}};
         if (geteuid() != 0) entries.push_back({ACL_USER, 7, geteuid()});
         entries.push_back({ACL_USER, 5, testing_support::OtherUser()});
         std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
         entries.push_back({ACL_GROUP, 7, 0});
         ASSERT_TRUE(SetDefaultAcl(a, entries, 7)) << std::strerror(errno);
       }, false, true, true},
  };
  const bool acls = AclsKept("the ACL cases");
  for (const Spoiled& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;  // other owners need root
    if (c.acl && !acls) continue;
    const fs::path good = Fresh(c.name);
    fs::create_directories(good / "a/b");
    MakeProgram(good / "a/b/Setup.exe");
    c.spoil(good / "a");
    const bool passes = c.passes;

    const platform::RootFolder held = platform::RootFolder::Open(good / "a/b");
    const int error = errno;
    EXPECT_EQ(held.valid(), passes) << held.why();
    if (std::string(c.name) == "a link") {
      EXPECT_EQ(error, ELOOP) << "a link is told apart from a file";
      EXPECT_NE(held.why().find("a link"), std::string::npos) << held.why();
    }
    if (!passes) {
      EXPECT_NE(held.why().find((good / "a").string()), std::string::npos) << held.why();
      EXPECT_EQ(error, std::string(c.name) == "a link" ? ELOOP : EPERM);
    }
    EXPECT_EQ(platform::CheckRootTree(good / "a/b/missing/deeper").empty(), passes);
    EXPECT_FALSE(fs::exists(good / "a/b/missing")) << "a check makes nothing";

    std::string why;
    const platform::RootFolder top = platform::RootFolder::Open(good);
    ASSERT_TRUE(top) << top.why();
    EXPECT_EQ(top.OpenProgram("a/b/Setup.exe", &why).valid(), passes) << why;
    EXPECT_EQ(platform::RootFolder::Make(good / "a/b/new", 0755).valid(), passes);
  }
}

// A folder of a run's own: a new name each time, never one that stands, its mode set whatever
// the umask; none below a folder that is not held.
// Only a disk folder: a folder on one of the kernel's own file systems is no step of the tree,
// whoever owns it, and nothing is made in one. The machine's own /proc and /sys are such folders
// (only opened); below the sandbox a mount table of the test's stands in for a cgroup and a
// configfs folder.
TEST(RootTree, NoFolderOnTheKernelsFileSystemsIsHeldOrMade) {
  for (const char* kernel : {"/proc/sys", "/sys/kernel"}) {
    SCOPED_TRACE(kernel);
    if (!fs::is_directory(kernel)) continue;
    const platform::RootFolder held = platform::RootFolder::Open(kernel);
    EXPECT_FALSE(held);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(held.why().find(": on the kernel's file system "), std::string::npos) << held.why();
    EXPECT_NE(platform::CheckRootTree(fs::path(kernel) / "kestrim"), "");
  }
  const fs::path good = Fresh("kernel");
  const fs::path cgroup = good / "cgroup", configfs = good / "config";
  for (const fs::path& folder : {cgroup, configfs}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  // Held before the mount table names their file systems.
  const platform::RootFolder held_cgroup = platform::RootFolder::Open(cgroup);
  const platform::RootFolder held_configfs = platform::RootFolder::Open(configfs);
  ASSERT_TRUE(held_cgroup && held_configfs);
  auto mounts = testing_support::FakeMounts({{cgroup, "cgroup2"}, {configfs, "configfs"}});
  const struct {
    fs::path folder;
    const char* kernel;
    const platform::RootFolder& held;
  } cases[] = {{cgroup, "cgroup2", held_cgroup}, {configfs, "configfs", held_configfs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const std::string on = ": on the kernel's file system " + std::string(c.kernel) + ", not a disk folder";
    EXPECT_EQ(platform::RootFolder::Open(c.folder).why(), c.folder.string() + on);
    EXPECT_EQ(platform::RootFolder::Make(c.folder / "kestrim-download-x").why(), c.folder.string() + on);
    EXPECT_EQ(platform::CheckRootTree(c.folder / "Kestrim"), c.folder.string() + on);
    EXPECT_FALSE(platform::RootFolder::Open(good).Sub(c.folder.filename()));
    // A folder held before: a fresh one is not made in it either.
    EXPECT_EQ(c.held.MakeFresh("kestrim-download-").why(), c.folder.string() + on);
    EXPECT_TRUE(fs::is_empty(c.folder)) << "a folder was made on the kernel's file system";
  }
  EXPECT_TRUE(platform::RootFolder::Make(good / "disk"));  // the rest of the tree stands
  mounts.reset();
  EXPECT_EQ(platform::RootFolder::Open(cgroup).why(), "");
}

TEST(RootTree, AFreshFolderIsANewOneWithItsMode) {
  const fs::path good = Fresh("fresh");
  const platform::RootFolder parent = platform::RootFolder::Open(good);
  ASSERT_TRUE(parent) << parent.why();
  const mode_t old_mask = umask(077);
  const platform::RootFolder a = parent.MakeFresh("kestrim-download-", 0755);
  const platform::RootFolder b = parent.MakeFresh("kestrim-download-", 0700);
  umask(old_mask);
  ASSERT_TRUE(a) << a.why();
  ASSERT_TRUE(b) << b.why();
  EXPECT_NE(a.path(), b.path());
  for (const auto& [folder, mode] : {std::pair{&a, 0755u}, std::pair{&b, 0700u}}) {
    EXPECT_EQ(folder->path().parent_path(), good);
    const std::string name = folder->path().filename().string();
    EXPECT_TRUE(name.starts_with("kestrim-download-") && name.size() == 17 + 16) << name;
    struct stat st {};
    ASSERT_EQ(stat(folder->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  const platform::RootFolder refused = platform::RootFolder::Open(good / "missing");
  EXPECT_FALSE(refused.MakeFresh("kestrim-download-"));
  EXPECT_FALSE(fs::exists(good / "missing"));
}

TEST(RootTree, MakesMissingFoldersWithTheirModeOnlyBelowASoundParent) {
  const fs::path good = Fresh("make");
  const mode_t old_mask = umask(077);
  const platform::RootFolder made = platform::RootFolder::Make(good / "x/y", 0755);
  umask(old_mask);
  ASSERT_TRUE(made) << made.why();
  for (const fs::path& p : {good / "x", good / "x/y"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    EXPECT_EQ(st.st_uid, geteuid()) << p;
  }

  fs::create_directories(good / "open");
  fs::permissions(good / "open", fs::perms(0777));
  EXPECT_FALSE(platform::RootFolder::Make(good / "open/below", 0755));
  EXPECT_FALSE(fs::exists(good / "open/below")) << "nothing is made below a folder others can write";

  std::ofstream(good / "file") << "x";
  EXPECT_FALSE(platform::RootFolder::Make(good / "file/below", 0755));
  EXPECT_FALSE(platform::RootFolder::Open(fs::path("relative/folder")));
  EXPECT_FALSE(platform::RootFolder::Open(good).Sub("../escape"));
}

TEST(RootTree, OnlyARegularProgramNobodyElseCanWriteIsOpened) {
  const fs::path good = Fresh("programs");
  MakeProgram(good / "Setup.exe");
  MakeProgram(good / "writable.exe", 0775);
  MakeProgram(good / "target.exe");
  fs::create_symlink(good / "target.exe", good / "link.exe");
  fs::create_directories(good / "folder.exe");
  ASSERT_EQ(mkfifo((good / "fifo.exe").c_str(), 0755), 0);
  if (geteuid() == 0) {
    MakeProgram(good / "foreign.exe");
    ASSERT_EQ(chown((good / "foreign.exe").c_str(), 65534, 65534), 0);
  }

  // Write through the ACL, of a user and of root's group, and one the mask takes away.
  const bool acls = AclsKept("the programs with ACLs");
  if (acls) {
    ASSERT_TRUE(SetAccessAcl(MakeProgram(good / "acl-user.exe"), {{ACL_USER, 6, 65534}}, 7));
    ASSERT_TRUE(SetAccessAcl(MakeProgram(good / "acl-root-group.exe"), {{ACL_GROUP, 6, 0}}, 7));
    ASSERT_TRUE(SetAccessAcl(MakeProgram(good / "acl-masked.exe"), {{ACL_USER, 7, 65534}}, 5));
  }

  const platform::RootFolder folder = platform::RootFolder::Open(good);
  ASSERT_TRUE(folder) << folder.why();
  std::string why;
  EXPECT_TRUE(folder.OpenProgram("Setup.exe", &why)) << why;
  if (acls) {
    EXPECT_TRUE(folder.OpenProgram("acl-masked.exe", &why)) << why;
  }
  for (const char* refused : {"writable.exe", "link.exe", "folder.exe", "fifo.exe", "foreign.exe", "missing.exe",
                              "../good/Setup.exe", "acl-user.exe", "acl-root-group.exe"}) {
    if (std::string(refused) == "foreign.exe" && geteuid() != 0) continue;
    if (std::string(refused).starts_with("acl-") && !acls) continue;
    why.clear();
    EXPECT_FALSE(folder.OpenProgram(refused, &why)) << refused;
    EXPECT_FALSE(why.empty()) << refused;
  }
}

// A held folder tells whether its path still leads to it: a later step finds a swap for a link
// or for another folder, and a step that now fails the rule.
TEST(RootTree, AHeldFolderFindsItselfSwappedAtItsPath) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> swap;  // given the held folder `good/a/b`
    int error;
  } cases[] = {
      {"standing", [](const fs::path&) {}, 0},
      {"a link", [](const fs::path& b) {
         fs::rename(b, b.parent_path() / "real");
         fs::create_directory_symlink(b.parent_path() / "real", b);
       }, ELOOP},
      {"another folder", [](const fs::path& b) {
         fs::rename(b, b.parent_path() / "moved");
         fs::create_directory(b);
         fs::permissions(b, fs::perms(0755));
       }, ESTALE},
      {"a step above opened to others", [](const fs::path& b) { fs::permissions(b.parent_path(), fs::perms(0777)); },
       EPERM},
      {"gone", [](const fs::path& b) { fs::remove(b); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path good = Fresh(std::string("held ") + c.name);
    const platform::RootFolder held = platform::RootFolder::Make(good / "a/b", 0755);
    ASSERT_TRUE(held) << held.why();
    EXPECT_EQ(held.path(), good / "a/b");
    c.swap(good / "a/b");
    errno = 0;
    const std::string moved = held.Moved();
    EXPECT_EQ(moved.empty(), c.error == 0) << moved;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << moved;
    }
  }
}

}  // namespace

// What root's programs leave below a held folder is checked entry by entry: the first that fails
// the rule is named with its errno, whatever the depth.
TEST(RootTree, EverythingBelowAHeldFolderIsChecked) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // given the held folder, which holds app/1.0/
    const char* failing;                         // the entry named, below the held folder
    int error;                                   // 0: passes
    bool needs_root = false;
    bool acl = false;
    const char* ends = "";  // how the text ends: for a tree past the bounds, what to remove
  } cases[] = {
      {"sound", [](const fs::path&) {}, "", 0},
      {"a file others may write", [](const fs::path& t) { fs::permissions(t / "app/1.0/data.txt", fs::perms(0646)); },
       "app/1.0/data.txt", EPERM},
      {"a file a group other than root's may write", [](const fs::path& t) {
         if (geteuid() == 0) {
           ASSERT_EQ(chown((t / "app/1.0/data.txt").c_str(), 0, 65534), 0);
         }
         fs::permissions(t / "app/1.0/data.txt", fs::perms(0664));
       }, "app/1.0/data.txt", EPERM},
      {"a folder others may write, deep down", [](const fs::path& t) { fs::permissions(t / "app/1.0", fs::perms(0777)); },
       "app/1.0", EPERM},
      {"a link", [](const fs::path& t) { fs::create_symlink("/bin/true", t / "app/1.0/KestrimLauncher.exe"); },
       "app/1.0/KestrimLauncher.exe", ELOOP},
      {"a FIFO", [](const fs::path& t) { ASSERT_EQ(mkfifo((t / "app/fifo").c_str(), 0644), 0); }, "app/fifo", EPERM},
      {"another user's file", [](const fs::path& t) {
         ASSERT_EQ(chown((t / "app/1.0/prog.exe").c_str(), 65534, 65534), 0);
       }, "app/1.0/prog.exe", EPERM, true},
      {"a file a user may write through its ACL", [](const fs::path& t) {
         ASSERT_TRUE(SetAccessAcl(t / "app/1.0/prog.exe", {{ACL_USER, 6, testing_support::OtherUser()}}, 7)) << std::strerror(errno);
       }, "app/1.0/prog.exe", EPERM, false, true},
      // "mkdir -p" below a default ACL: the folder made inherits the user's write.
      {"a folder made below a default ACL", [](const fs::path& t) {
         ASSERT_TRUE(SetDefaultAcl(t / "app/1.0", {{ACL_USER, 7, testing_support::OtherUser()}}, 7)) << std::strerror(errno);
         ASSERT_EQ(mkdir((t / "app/1.0/made").c_str(), 0777), 0);
         ASSERT_TRUE(SetDefaultAcl(t / "app/1.0", {}, 7)) << std::strerror(errno);
       }, "app/1.0/made", EPERM, false, true},
      {"too deep to be vouched for", [](const fs::path& t) {
         fs::path deep = t / "app";
         for (int i = 0; i < 60; ++i) deep /= "d";
         fs::create_directories(deep);
       }, "", E2BIG, false, false, "folders deep, not checked (remove {top}/app)"},
  };
  const bool acls = AclsKept("the ACL cases below a held folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    if (c.acl && !acls) continue;
    const fs::path top = Fresh(std::string("below ") + c.name);
    MakeProgram(top / "app/1.0/prog.exe");
    MakeProgram(top / "app/1.0/data.txt", 0644);
    for (const fs::path& p : {top / "app", top / "app/1.0"}) fs::permissions(p, fs::perms(0755));
    c.spoil(top);

    const platform::RootFolder held = platform::RootFolder::Open(top);
    ASSERT_TRUE(held) << held.why();
    errno = 0;
    const std::string fault = held.CheckTree();
    EXPECT_EQ(fault.empty(), c.error == 0) << fault;
    if (c.error == 0) continue;
    EXPECT_EQ(errno, c.error) << fault;
    if (*c.failing != '\0') {
      EXPECT_EQ(fault.rfind((top / c.failing).string() + ": ", 0), 0u) << fault;
    }
    std::string ends = c.ends;
    if (const auto at = ends.find("{top}"); at != std::string::npos) ends.replace(at, 5, top.string());
    EXPECT_TRUE(fault.ends_with(ends)) << fault;
  }
}
