// The root run's judge, on records and folders of the test's making: which calls are root's by
// a path, and which paths a user can change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/root_run/changeable_step.h"
#include "tests/e2e/root_run/syscall_record.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;

using Calls = std::vector<std::pair<std::string, std::string>>;

Calls RootCalls(const std::string& record) {
  Calls calls;
  for (const root_run::PathCall& call : root_run::RootPathCalls(record)) calls.emplace_back(call.call, call.path);
  return calls;
}

struct RecordCase {
  const char* name;
  std::string record;
  Calls root_calls;
};

TEST(RootRunRecord, TellsRootsCallsByAPath) {
  const std::vector<RecordCase> cases = {
      {"absolute names and names at AT_FDCWD; a folder descriptor's names are none",
       "100 openat(AT_FDCWD, \"/run/user/7/quorvix/x\", O_RDWR|O_CREAT, 0600) = 3\n"
       "100 openat(3, \"HKCU.db\", O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 4\n"
       "100 openat(3, \"/abs/ignores/the/folder\", O_RDONLY) = -1 ENOENT (No such file or directory)\n"
       "100 mkdirat(AT_FDCWD, \"relative\", 0755) = 0\n"
       "100 lchown(\"/home/u/.cache\", 7, 7) = 0\n",
       {{"openat", "/run/user/7/quorvix/x"}, {"openat", "/abs/ignores/the/folder"}, {"mkdirat", "/relative"},
        {"lchown", "/home/u/.cache"}}},
      {"held descriptors and abstract sockets name no path; socket paths do",
       "100 openat(AT_FDCWD, \"/proc/self/fd/5/HKCU.db-journal\", O_RDWR) = 6\n"
       "100 execve(\"/proc/self/fd/9\", [\"Setup.exe\"], 0x7ffd /* 3 vars */) = 0\n"
       "100 connect(4, {sa_family=AF_UNIX, sun_path=@\"/tmp/.X11-unix/X0\"}, 20) = 0\n"
       "100 connect(4, {sa_family=AF_UNIX, sun_path=\"/run/user/7/quorvix/ipc/a b/s\\\"1\"}, 110) = -1 ECONNREFUSED "
       "(Connection refused)\n"
       "100 connect(4, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0\n",
       {{"connect", "/run/user/7/quorvix/ipc/a b/s\"1"}}},
      {"both names of a rename or link; only the new name of a symlink",
       "100 renameat2(AT_FDCWD, \"/a/old\", 5, \"new\", RENAME_NOREPLACE) = 0\n"
       "100 linkat(5, \"x\", AT_FDCWD, \"/b/y\", 0) = 0\n"
       "100 symlink(\"/anything\", \"/c/link\") = 0\n",
       {{"renameat2", "/a/old"}, {"linkat", "/b/y"}, {"symlink", "/c/link"}}},
      {"a process that dropped to the user, and what it makes, are left out; a failed drop is not",
       "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
       "101 setresuid(7, 7, 7) = 0\n"
       "101 openat(AT_FDCWD, \"/home/u/by-the-user\", O_RDONLY) = 3\n"
       "101 clone3({flags=CLONE_VM, exit_signal=SIGCHLD, stack=0x1, stack_size=0x100}, 88) = 102\n"
       "102 unlink(\"/home/u/by-the-users-child\") = 0\n"
       "100 setresuid(-1, 7, -1) = -1 EPERM (Operation not permitted)\n"
       "100 unlink(\"/home/u/by-root\") = 0\n"
       "100 setuid(7) = 0\n"
       "100 unlink(\"/home/u/by-root-no-more\") = 0\n",
       {{"unlink", "/home/u/by-root"}}},
      {"a child made before its creator dropped is root's; calls in two halves are joined",
       "100 vfork( <unfinished ...>\n"
       "101 execve(\"/opt/p/Setup.exe\", [\"Setup.exe\"], 0x1 /* 2 vars */ <unfinished ...>\n"
       "100 <... vfork resumed>) = 101\n"
       "100 setreuid(7, 7) = 0\n"
       "101 <... execve resumed>) = 0\n"
       "101 chdir(\"/opt/p\") = 0\n"
       "101 creat(\"out.txt\", 0644) = 3\n"
       "101 fchdir(3</opt/p/a\\76b>) = 0\n"
       "101 mkdir(\"c\", 0755) = 0\n"
       "101 openat(AT_FDCWD</home/u>, \"d\", O_RDONLY) = 3</home/u/d>\n"
       "101 fchdir(4) = 0\n"
       "101 unlink(\"somewhere\") = 0\n"
       "100 openat(AT_FDCWD, \"/home/u/x\", O_RDONLY) = 3\n",
       {{"execve", "/opt/p/Setup.exe"}, {"creat", "/opt/p/out.txt"}, {"mkdir", "/opt/p/a>b/c"},
        {"openat", "/home/u/d"}, {"unlink", "somewhere"}}},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(RootCalls(c.record), c.root_calls) << c.name;
}

// Folders below the test's sandbox root, which only its owner can change. The user judged is
// another uid, in the sandbox owner's group when the case says so.
class RootRunSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::SandboxRootOfTest() / "steps";
    fs::create_directories(dir_);
    Make("safe", 0755);
    Make("open", 0777);
    Make("group", 0775);
    Make("sticky", 01777);
    Make("sticky/mine", 0755);
    fs::create_directory_symlink(dir_ / "open", dir_ / "safe/to-open");
    fs::create_directory_symlink("../safe", dir_ / "safe/to-safe");
  }
  void Make(const std::string& name, mode_t mode) {
    fs::create_directory(dir_ / name);
    ASSERT_EQ(chmod((dir_ / name).c_str(), mode), 0);
  }
  std::optional<std::string> Judge(const std::string& relative, bool in_group = false) const {
    const uid_t other = getuid() + 4242;
    const root_run::User user{other, in_group ? std::vector<gid_t>{getgid()} : std::vector<gid_t>{}};
    return root_run::StepTheUserCanChange((dir_ / relative).string(), user);
  }

  fs::path dir_;
};

TEST_F(RootRunSteps, AStepIsTheUsersWhenAFolderOnTheWayLetsTheUserChangeIt) {
  struct Case {
    std::string path;
    bool in_group;
    std::string changeable_in;  // the folder named as the step, "" when none
  };
  const std::vector<Case> cases = {
      {"safe/file", false, ""},
      {"safe/missing/deeper/file", false, ""},  // judged up to the nearest folder that exists
      {"open/file", false, "open is writable by others"},
      {"open/missing/deeper", false, "open is writable by others"},
      {"group/file", false, ""},
      {"group/file", true, "group is writable by its group"},
      {"sticky/not-there", false, ""},
      {"sticky/mine/file", false, ""},
      {"safe/to-open/file", false, "open is writable by others"},  // through a link
      {"safe/to-safe/to-safe/file", false, ""},
  };
  for (const Case& c : cases) {
    const auto why = Judge(c.path, c.in_group);
    if (c.changeable_in.empty()) {
      EXPECT_FALSE(why) << c.path << ": " << why.value_or("");
    } else {
      ASSERT_TRUE(why) << c.path;
      EXPECT_NE(why->find((dir_ / c.changeable_in).string()), std::string::npos) << c.path << ": " << *why;
    }
  }
}

TEST_F(RootRunSteps, WhatTheUserOwnsIsTheUsersButNotTheEntriesOfTheirProcessesInProc) {
  const root_run::User owner{getuid(), {}};
  // The sandbox root is its owner's: anything below is that user's to change.
  const auto why = root_run::StepTheUserCanChange((dir_ / "sticky/mine/file").string(), owner);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("is owned by uid " + std::to_string(getuid())), std::string::npos) << *why;
  EXPECT_TRUE(root_run::StepTheUserCanChange("relative/name", owner)) << "not judged, so not passed";

  // A process of the user's: this one, or a child given another uid when the test runs as root.
  uid_t uid = getuid();
  pid_t pid = getpid();
  pid_t child = -1;
  if (uid == 0) {
    uid = 65534;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    if (child == 0) {
      if (setresuid(uid, uid, uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    pid = child;
  }
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat st {};
  EXPECT_TRUE(stat(folder.c_str(), &st) == 0 && st.st_uid == uid) << folder;
  EXPECT_FALSE(root_run::StepTheUserCanChange(folder + "/cmdline", {uid, {}}));
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

}  // namespace
