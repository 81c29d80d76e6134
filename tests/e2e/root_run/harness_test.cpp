// The root run's judge, on records and folders of the test's making (which calls are root's by
// a path, which paths a user can change, what the judge finds in a record), and the private
// machine's reach of a folder below its fresh /tmp.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/root_run/changeable_step.h"
#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/mount_table.h"
#include "tests/e2e/root_run/private_machine.h"
#include "tests/e2e/root_run/root_run_fixture.h"
#include "tests/e2e/root_run/syscall_record.h"
#include "tests/e2e/root_run/user_marks.h"
#include "tests/support/access_acl.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;

using Calls = std::vector<std::pair<std::string, std::string>>;

// Flattens the judge's parsed calls into (call, path) pairs, in the order RootPathCalls gives
// them, so a whole expected list can be compared with one EXPECT_EQ. The cases show that order is
// record order, so a case's expected list must follow its lines.
Calls RootCalls(const std::string& record) {
  Calls calls;
  for (const root_run::PathCall& call : root_run::RootPathCalls(record)) calls.emplace_back(call.call, call.path);
  return calls;
}

// One table row: `name` is printed when the row fails, `record` is raw trace text with one call a
// line, and `root_calls` lists every call of root's that names a path, in record order.
struct RecordCase {
  const char* name;
  std::string record;
  Calls root_calls;
};

// Traced through the first row: openat(3, "HKCU.db") is dropped because the record never shows
// which folder descriptor 3 holds. openat(3, "/abs/...") is kept, since an absolute name ignores
// the descriptor. mkdirat(AT_FDCWD, "relative") becomes "/relative" because no chdir of pid 100 is
// shown. In the second row, /proc/self/fd names, the abstract socket (the "@" before the quote)
// and the AF_INET address all give no path. The quoted socket path keeps its space and has its
// escaped quote unescaped to s"1.
TEST(RootRunRecord, TellsRootsCallsByAPath) {
  // In the rename/link row only the first name is kept when the second is relative to descriptor
  // 5, and a symlink yields its new name, never its target. Descriptor calls (fsetxattr, utimensat
  // on 3, sendto to NULL) yield nothing, and "sun_path=" inside message bytes is not read as an
  // address. In the drop row, 101's setresuid(7,7,7) removes 101 and its child 102, and 100's
  // failed setresuid changes nothing. In the vfork row, chdir makes "out.txt" into /opt/p/out.txt,
  // and after fchdir(4) with no path shown "somewhere" stays relative.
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
      {"extended attributes, times, nodes and datagrams by a path; on a descriptor or to none, no path",
       "100 setxattr(\"/h/a\", \"user.x\", \"1\", 1, 0) = 0\n"
       "100 lsetxattr(\"/h/b\", \"user.x\", \"1\", 1, XATTR_CREATE) = 0\n"
       "100 fsetxattr(3</h/c>, \"user.x\", \"1\", 1, 0) = 0\n"
       "100 removexattr(\"/h/d\", \"user.x\") = 0\n"
       "100 lremovexattr(\"/h/e\", \"user.x\") = -1 ENODATA (No data available)\n"
       "100 utimensat(AT_FDCWD, \"/h/f\", [UTIME_NOW, UTIME_NOW], 0) = 0\n"
       "100 utimensat(3</h/c>, NULL, [UTIME_NOW, UTIME_NOW], 0) = 0\n"
       "100 utimes(\"/h/g\", NULL) = 0\n"
       "100 futimesat(AT_FDCWD, \"/h/h\", NULL) = 0\n"
       "100 mknod(\"/h/i\", S_IFIFO|0600) = 0\n"
       "100 mknodat(AT_FDCWD, \"/h/j\", S_IFIFO|0600) = 0\n"
       "100 sendto(4<UNIX:[1]>, \"x\", 1, 0, {sa_family=AF_UNIX, sun_path=\"/h/k\"}, 110) = 1\n"
       "100 sendto(4<UNIX:[1]>, \"x\", 1, MSG_NOSIGNAL, NULL, 0) = 1\n"
       "100 sendto(4<UNIX:[1]>, \"sun_path=\\\"/no\\\"\", 13, 0, {sa_family=AF_UNIX, sun_path=@\"/h/abstract\"}, 14) "
       "= 13\n"
       "100 sendmsg(4<UNIX:[1]>, {msg_name={sa_family=AF_UNIX, sun_path=\"/h/l\"}, msg_namelen=110, "
       "msg_iov=[{iov_base=\"sun_path=\\\"/no\\\"\", iov_len=13}], msg_iovlen=1, msg_controllen=0, "
       "msg_flags=0}, 0) = 13\n"
       "100 sendmsg(4<UNIX:[1]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base=\"sun_path=\\\"/no\\\"\", "
       "iov_len=13}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, 0) = 13\n",
       {{"setxattr", "/h/a"}, {"lsetxattr", "/h/b"}, {"removexattr", "/h/d"}, {"lremovexattr", "/h/e"},
        {"utimensat", "/h/f"}, {"utimes", "/h/g"}, {"futimesat", "/h/h"}, {"mknod", "/h/i"}, {"mknodat", "/h/j"},
        {"sendto", "/h/k"}, {"sendmsg", "/h/l"}}},
      {"each message's socket path of a sendmmsg; an abstract name, none, or a path in a message's bytes is none",
       "100 sendmmsg(4<UNIX:[1]>, [{msg_hdr={msg_name={sa_family=AF_UNIX, sun_path=\"/h/m, n\"}, msg_namelen=110, "
       "msg_iov=[{iov_base=\"msg_name={sa_family=AF_UNIX, sun_path=\\\"/no\\\"}\", iov_len=40}], msg_iovlen=1, "
       "msg_controllen=0, msg_flags=0}, msg_len=40}, {msg_hdr={msg_name={sa_family=AF_UNIX, "
       "sun_path=@\"/h/abstract\"}, msg_namelen=14, msg_iov=[], msg_iovlen=0, msg_controllen=0, msg_flags=0}}, "
       "{msg_hdr={msg_name=NULL, msg_namelen=0, msg_iov=[], msg_iovlen=0, msg_controllen=0, msg_flags=0}}, "
       "{msg_hdr={msg_name={sa_family=AF_UNIX, sun_path=\"/h/o\"}, msg_namelen=110, msg_iov=[], msg_iovlen=0, "
       "msg_controllen=0, msg_flags=0}}], 4, MSG_DONTWAIT) = 1\n"
       "100 sendmmsg(4<UNIX:[1]>, [{msg_hdr={msg_name=NULL, msg_namelen=0, msg_iov=[], msg_iovlen=0, "
       "msg_controllen=0, msg_flags=0}, msg_len=0}], 1, 0) = 1\n",
       {{"sendmmsg", "/h/m, n"}, {"sendmmsg", "/h/o"}}},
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
  // Each row is checked on its own, and the row's name tags a failure, so one bad row does not
  // hide the others. Equality is on ordered vectors, so a path found in another order also fails.
  for (const RecordCase& c : cases) EXPECT_EQ(RootCalls(c.record), c.root_calls) << c.name;
}

// The connections root accepted, with the peer root read with SO_PEERCRED and whether it read
// from them before their close; a process of the user's, an accept that failed and another
// process's descriptor of the same number are not root's connection.
TEST(RootRunRecord, TellsTheConnectionsRootAcceptedAndWhetherItReadThem) {
  // Traced: socket:[2] from peer 300 uid 7 is closed unread. Socket:[3] counts as unread because
  // the recvfrom on it comes from pid 101 on a different socket, socket:[9], though the number 7
  // matches. Socket:[4] is read by 100 before its close. The EAGAIN accept gives no connection,
  // and 102's accept follows its drop to uid 8, so it is not root's.
  const std::string record =
      "100 accept4(5<socket:[1]>, NULL, NULL, SOCK_CLOEXEC|SOCK_NONBLOCK) = 7<socket:[2]>\n"
      "100 getsockopt(7<socket:[2]>, SOL_SOCKET, SO_PEERCRED, {pid=300, uid=7, gid=7}, [12]) = 0\n"
      "100 close(7<socket:[2]>) = 0\n"
      "100 accept4(5<socket:[1]>, NULL, NULL, SOCK_CLOEXEC|SOCK_NONBLOCK) = 7<socket:[3]>\n"
      "100 getsockopt(7<socket:[3]>, SOL_SOCKET, SO_PEERCRED, {pid=301, uid=8, gid=8}, [12]) = 0\n"
      "101 recvfrom(7<socket:[9]>, \"x\", 131073, MSG_DONTWAIT|MSG_TRUNC, NULL, NULL) = 1\n"
      "100 close(7<socket:[3]>) = 0\n"
      "100 accept4(5<socket:[1]>, NULL, NULL, SOCK_CLOEXEC) = 7<socket:[4]>\n"
      "100 getsockopt(7<socket:[4]>, SOL_SOCKET, SO_PEERCRED, {pid=302, uid=8, gid=8}, [12]) = 0\n"
      "100 recvfrom(7<socket:[4]>, \"{}\", 131073, MSG_DONTWAIT|MSG_TRUNC, NULL, NULL) = 2\n"
      "100 close(7<socket:[4]>) = 0\n"
      "100 accept4(5<socket:[1]>, NULL, NULL, SOCK_CLOEXEC) = -1 EAGAIN (Resource temporarily unavailable)\n"
      "102 setresuid(8, 8, 8) = 0\n"
      "102 accept4(5<socket:[5]>, NULL, NULL, SOCK_CLOEXEC) = 6<socket:[6]>\n";
  // Each connection is written as "pid peer_pid peer_uid read|unread", so a single vector
  // comparison checks all four fields of every entry in order.
  std::vector<std::string> found;
  for (const root_run::Accepted& a : root_run::AcceptedConnections(record)) {
    found.push_back(std::to_string(a.pid) + " " + std::to_string(a.peer_pid) + " " + std::to_string(a.peer_uid) +
                    (a.read ? " read" : " unread"));
  }
  // Exactly three entries are expected, in accept order. The failed accept and the dropped
  // process's accept add none.
  EXPECT_EQ(found, (std::vector<std::string>{"100 300 7 unread", "100 301 8 unread", "100 302 8 read"}));
}

// The ledger of root runs: a run noted and never judged fails the test, but one whose recorder
// never made its record (the machine ended before it) ran nothing to judge.
TEST(RootRunLedger, ARunIsUnjudgedOnceItsRecordWasMadeAndUntilItIsJudged) {
  // The ledger keeps its notes in this folder, which is below the test's sandbox root, so each
  // test starts from its own place.
  const fs::path folder = testing_support::SandboxRootOfTest() / "ledger";
  root_run::RootRuns runs(folder);
  const fs::path made = folder / "made.txt";
  const fs::path never = folder / "never-made.txt";
  // The record's path is given twice: inside the tracer's own "-o" arguments, and as the record
  // the ledger watches. The ledger decides by that path's existence whether the run counts.
  runs.Traced("/usr/bin/strace", {"-o", made.string()}, made, {"/bin/true"});
  // This run's record is never written, so the ledger must treat it as a run that did nothing, not
  // as one left unjudged.
  runs.Traced("/usr/bin/strace", {"-o", never.string()}, never, {"/bin/true"});
  // The test writes the record itself, a single exit line, to stand in for a finished trace. Only
  // "made.txt" now exists on disk.
  std::ofstream(made) << "100 exit_group(0) = ?\n";
  // Only the run whose record exists is unjudged. never-made.txt is absent from the list even
  // though Traced noted it.
  EXPECT_EQ(runs.Unjudged(), std::vector<std::string>{made.string()});
  // Judging the record with a user of uid 65534 in group 65534 and default rules marks it judged.
  // The list is then empty.
  runs.Judge(made, {65534, {65534}}, {});
  EXPECT_EQ(runs.Unjudged(), std::vector<std::string>{});
}

// Folders below the test's sandbox root, which only its owner can change. The user judged is
// another uid, in the sandbox owner's group or in a group of its own when the case says so.
class RootRunSteps : public ::testing::Test {
 protected:
  // Offsetting the test's own uid gives a uid different from the sandbox owner's, whoever runs the
  // test, so modes and ACLs can grant or deny it apart from the owner.
  static uid_t Other() { return getuid() + 4242; }
  // The same offset on the gid gives a group the judged user can be put in without it being the
  // sandbox owner's group.
  static gid_t OthersGroup() { return getgid() + 4242; }

  // Builds the fixed tree that every case of this fixture and of RootRunJudge relies on. "safe"
  // only its owner writes (0755), "open" anyone writes (0777), "group" its group writes (0775),
  // "sticky" is world-writable with the sticky bit, and "sticky/mine" is the owner's 0755 folder
  // inside it. "open/sub" and "open/sub/x" are also 0777.
  void SetUp() override {
    dir_ = testing_support::SandboxRootOfTest() / "steps";
    // SandboxRootOfTest names the same folder for each case run in this process, so an earlier
    // case's tree, and its ACLs, would otherwise survive into this one.
    fs::remove_all(dir_);  // an earlier case's, in the same process
    fs::create_directories(dir_);
    Make("safe", 0755);
    Make("open", 0777);
    Make("group", 0775);
    Make("sticky", 01777);
    Make("sticky/mine", 0755);
    Make("open/sub", 0777);
    Make("open/sub/x", 0777);
    // An absolute link from the safe folder into the world-writable one. A path through it is
    // judged by where it leads, so "safe/to-open/file" counts as below "open".
    fs::create_directory_symlink(dir_ / "open", dir_ / "safe/to-open");
    // A relative link back to "safe" itself, so "safe/to-safe/to-safe/file" walks links twice and
    // still ends in root-only folders.
    fs::create_directory_symlink("../safe", dir_ / "safe/to-safe");
    // Folders whose modes let only their owner write, and whose ACLs give write to the other
    // uid, to its group, or to the uid but masked.
    acls_ = testing_support::AclsKept("the ACL cases");
    // The ACL folders are made only when the file system keeps ACLs. The tests check `acls_`
    // before adding the cases that name them.
    if (!acls_) return;
    Make("acl-user", 0755);
    Make("acl-group", 0755);
    Make("acl-masked", 0755);
    // Grants rwx to the other uid by a named-user entry while the mode stays 0755. The last
    // argument is the mask, and with 7 it lets the write through.
    ASSERT_TRUE(testing_support::SetAccessAcl(dir_ / "acl-user", {{ACL_USER, 7, Other()}}, 7));
    // A named-group entry for OthersGroup(). It gives write only to a user who is in that group,
    // which the case table selects with `in_own_group`.
    ASSERT_TRUE(testing_support::SetAccessAcl(dir_ / "acl-group", {{ACL_GROUP, 7, OthersGroup()}}, 7));
    // The same named-user entry as acl-user, but with mask 5 (r-x), which cuts the write. The
    // expected verdict for this folder is therefore "not changeable".
    ASSERT_TRUE(testing_support::SetAccessAcl(dir_ / "acl-masked", {{ACL_USER, 7, Other()}}, 5));
  }
  // create_directory's mode is reduced by the umask, so the chmod afterwards sets the exact bits,
  // including the sticky bit, that the cases depend on.
  void Make(const std::string& name, mode_t mode) {
    fs::create_directory(dir_ / name);
    ASSERT_EQ(chmod((dir_ / name).c_str(), mode), 0);
  }
  // Asks the judge about an absolute path below the tree for the other uid. `in_group` adds the
  // test's own gid, which makes the 0775 "group" folder writable to it, and `in_own_group` adds
  // OthersGroup(), which the named-group ACL grants. The reason string comes back, or nothing when
  // no step is changeable.
  std::optional<std::string> Judge(const std::string& relative, bool in_group = false, bool in_own_group = false) const {
    root_run::User user{Other(), {}};
    if (in_group) user.groups.push_back(getgid());
    if (in_own_group) user.groups.push_back(OthersGroup());
    return root_run::StepTheUserCanChange((dir_ / relative).string(), user);
  }

  // The fixture's tree root, rebuilt before each case; RootRunJudge's Fill substitutes it for
  // "$D".
  fs::path dir_;
  // The other cases are written without ACLs when this stays false, so a file system without ACL
  // support shrinks the table instead of failing it.
  bool acls_ = false;  // the sandbox's file system keeps ACLs
};

// Each case names the folder the reason must mention. Traced: "group/file" is changeable only when
// the user is in the test's group. "sticky/not-there" is changeable because a missing name in a
// sticky world-writable folder can be created by the user. "sticky/mine/file" is not, since "mine"
// is the owner's 0755 folder. For "safe/missing/deeper/file" the walk stops at "safe", the nearest
// folder that exists.
TEST_F(RootRunSteps, AStepIsTheUsersWhenAFolderOnTheWayLetsTheUserChangeIt) {
  struct Case {
    std::string path;
    bool in_group;
    // Matched as a substring of the reason after prefixing the tree's path, so only the folder's
    // name and the reason's wording need to agree.
    std::string changeable_in;  // the folder named as the step, "" when none
    bool in_own_group = false;
  };
  std::vector<Case> cases = {
      {"safe/file", false, ""},
      {"safe/missing/deeper/file", false, ""},  // judged up to the nearest folder that exists
      {"open/file", false, "open is writable by others"},
      {"open/missing/deeper", false, "open is writable by others"},
      {"group/file", false, ""},
      {"group/file", true, "group is writable by its group"},
      {"sticky/not-there", false, "sticky/not-there is missing in sticky"},  // the user could put it there
      {"sticky/mine/file", false, ""},
      {"safe/to-open/file", false, "open is writable by others"},  // through a link
      {"safe/to-safe/to-safe/file", false, ""},
  };
  // The ACL rows are appended only when ACLs were set in SetUp, because the folders they name
  // exist only then.
  if (acls_) {
    // Write through the ACL, as `drwxrwxr-x+` shows it: the mode's group bits are the mask.
    const std::string other = std::to_string(Other());
    // acl-group appears twice: without OthersGroup() in the user's groups the named-group entry
    // gives nothing, and with it the reason names that gid. acl-masked stays unchangeable because
    // its mask of 5 removes the write.
    cases.insert(cases.end(), {{"acl-user/file", false, "acl-user is writable by uid " + other + " through its ACL"},
                               {"acl-group/file", false, ""},
                               {"acl-group/file", false,
                                "acl-group is writable by group " + std::to_string(OthersGroup()) + " through its ACL",
                                true},
                               {"acl-masked/file", false, ""}});
  }
  // Each case's path, group choices and expected folder are checked in turn. An empty
  // `changeable_in` demands no reason at all, and otherwise the reason must name that folder's
  // absolute path.
  for (const Case& c : cases) {
    const auto why = Judge(c.path, c.in_group, c.in_own_group);
    if (c.changeable_in.empty()) {
      EXPECT_FALSE(why) << c.path << ": " << why.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional reason.
      ASSERT_TRUE(why) << c.path;
      EXPECT_NE(why->find((dir_ / c.changeable_in).string()), std::string::npos) << c.path << ": " << *why;
    }
  }
}

// The first half judges the sandbox owner itself, and the second half judges descriptor links
// under /proc/self/fd and a process folder under /proc for other users.
TEST_F(RootRunSteps, WhatTheUserOwnsIsTheUsersButNotTheEntriesOfTheirProcessesInProc) {
  const root_run::User owner{getuid(), {}};
  // The sandbox root is its owner's: anything below is that user's to change.
  const auto why = root_run::StepTheUserCanChange((dir_ / "sticky/mine/file").string(), owner);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("is owned by uid " + std::to_string(getuid())), std::string::npos) << *why;
  // A relative name cannot be walked, so the judge returns a reason for it instead of passing it.
  EXPECT_TRUE(root_run::StepTheUserCanChange("relative/name", owner)) << "not judged, so not passed";

  // A link of a process's folder in /proc leads to what the process holds, not along its name;
  // what lies below a held folder the user may write is still the user's.
  const root_run::User other{getuid() + 4242, {}};
  // The file and the folder are opened before judging, so their /proc/self/fd links exist while
  // the judge reads them.
  std::ofstream(dir_ / "open/file") << "x";
  const int file = open((dir_ / "open/file").c_str(), O_RDONLY | O_CLOEXEC);
  const int held = open((dir_ / "open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(held, 0);
  const std::string fd = "/proc/self/fd/";
  // A descriptor link leads to the held file itself. The user could not move it away from the
  // descriptor by changing "open", so no step is the user's.
  EXPECT_FALSE(root_run::StepTheUserCanChange(fd + std::to_string(file), other));
  // The same holds for the held folder, even though the folder itself is world-writable.
  EXPECT_FALSE(root_run::StepTheUserCanChange(fd + std::to_string(held), other));
  // A name below the held folder is another matter: "file" lies in "open", which the other uid may
  // write, so the step is the user's.
  EXPECT_TRUE(root_run::StepTheUserCanChange(fd + std::to_string(held) + "/file", other));
  close(file);
  close(held);

  // A process of the user's: this one, or a child given another uid when the test runs as root.
  uid_t uid = getuid();
  pid_t pid = getpid();
  pid_t child = -1;
  if (uid == 0) {
    // The child drops to uid 65534 so that its /proc folder belongs to a non-root user.
    uid = 65534;
    // The pipe orders the stat below after the child's switch; without it the parent could read
    // /proc before the uid and dumpable flag change.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    if (child == 0) {
      // After a uid change the kernel clears the dumpable flag, which makes /proc/<pid> owned by
      // root. Setting it back to 1 gives the folder to the new uid. The single byte tells the
      // parent that both steps are done, and exit code 1 marks a failure of either step.
      if (setresuid(uid, uid, uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
      // The child waits here until the parent's SIGKILL, so its /proc folder stays present while
      // it is judged.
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
  // This checks the premise: the process folder really is the user's. The next check then shows
  // that ownership alone does not make its entries the user's to change.
  EXPECT_TRUE(stat(folder.c_str(), &st) == 0 && st.st_uid == uid) << folder;
  // An entry in a process's /proc folder is not a step the user can change, even though the folder
  // belongs to that user.
  EXPECT_FALSE(root_run::StepTheUserCanChange(folder + "/cmdline", {uid, {}}));
  if (child > 0) {
    // SIGKILL ends the paused child, and waitpid reaps it so that no zombie outlives the test.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

// The judge on records of the test's making, naming the folders above: $D stands for them, $U
// for the user's uid.
class RootRunJudge : public RootRunSteps {
 protected:
  // Replaces every "$D" with the tree's path and every "$U" with the other uid. Each search
  // restarts at the front, so this relies on the tree's path containing no "$D" of its own.
  std::string Fill(std::string record) const {
    for (std::size_t at; (at = record.find("$D")) != std::string::npos;) record.replace(at, 2, dir_.string());
    for (std::size_t at; (at = record.find("$U")) != std::string::npos;) record.replace(at, 2, std::to_string(Other()));
    return record;
  }
  // Each offence as "count call path", for the user Other() ($U in a record).
  std::vector<std::string> Offences(const std::string& record, const root_run::Rules& rules = {}) const {
    const root_run::User user{Other(), {}};
    std::vector<std::string> found;
    for (const std::string& line : root_run::Judge(Fill(record), user, rules).offences) {
      // Keeps only the text before "  (". For example "1x openat /t/open/file  (…)" becomes "1x
      // openat /t/open/file".
      found.push_back(line.substr(0, line.find("  (")));
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Expected lines get the same filling and sorting, so they compare equal to Offences' output
  // item by item.
  std::vector<std::string> Filled(std::vector<std::string> lines) const {
    for (std::string& line : lines) line = Fill(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

// Traced case by case. Descriptor 3 is trusted, having been opened by a root-only path with
// O_NOFOLLOW. Single steps below it that do not follow are accepted, as is openat2 under
// RESOLVE_NO_SYMLINKS over two steps. A call that follows a last step, or passes a step before the
// last through the user's folder, is an offence, and so is the same walk through /proc/self/fd/3.
// In "safe", links are followed freely until a step lands in "open/sub".
TEST_F(RootRunJudge, ADescriptorIsTrustedOnlyWhenReachedWithoutFollowingTheUsersLinks) {
  struct Case {
    const char* name;
    std::string record;
    std::vector<std::string> offences;
  };
  // Descriptor 3 holds the folder the user may write, reached without following anything.
  const std::string open_held = "100 openat(AT_FDCWD, \"$D/open\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3<$D/open>\n";
  // A descriptor opened by a changeable path stays untrusted in its dup and F_DUPFD copies, and
  // every call through them is an offence. The copying calls themselves are not. After close, the
  // number 3 is judged by its new open, yet child 101, made before the close, keeps the old
  // untrusted 3. Descriptors never shown opened are judged by their path: 9 on open/sub is the
  // user's, while 8 on "open" only removes a name one step down. In a sticky folder, O_CREAT
  // without O_EXCL is the user's (three offences); O_EXCL or a plain read is not.
  const std::vector<Case> cases = {
      {"one step from a held folder, not followed; made, removed and renamed in place",
       open_held + "100 openat(3<$D/open>, \"file\", O_RDONLY|O_NOFOLLOW) = 4<$D/open/file>\n"
                   "100 openat(3<$D/open>, \"new\", O_WRONLY|O_CREAT|O_EXCL, 0600) = 5<$D/open/new>\n"
                   "100 mkdirat(3<$D/open>, \"dir\", 0700) = 0\n"
                   "100 unlinkat(3<$D/open>, \"old\", 0) = 0\n"
                   "100 renameat2(3<$D/open>, \"a\", 3<$D/open>, \"b\", RENAME_NOREPLACE) = 0\n"
                   "100 fchownat(3<$D/open>, \"file\", 7, 7, AT_SYMLINK_NOFOLLOW) = 0\n"
                   "100 openat2(3<$D/open>, \"a/b\", {flags=O_RDONLY, resolve=RESOLVE_NO_SYMLINKS}, 24) = 6<$D/open/a/b>\n"
                   "100 fchown(4<$D/open/file>, 7, 7) = 0\n",
       {}},
      {"a last step followed, and a step before the last, in the user's folder",
       open_held + "100 openat(3<$D/open>, \"file\", O_RDONLY) = 4<$D/open/file>\n"
                   "100 fchmodat(3<$D/open>, \"file\", 0644) = 0\n"
                   "100 mkdirat(3<$D/open>, \"a/b\", 0700) = 0\n"
                   "100 openat(AT_FDCWD, \"/proc/self/fd/3/c\", O_RDONLY) = 5<$D/open/c>\n",
       {"1x fchmodat $D/open/file", "1x mkdirat $D/open/a/b", "1x openat $D/open/c", "1x openat $D/open/file"}},
      {"steps in folders only root can change are followed freely",
       "100 openat(AT_FDCWD, \"$D/safe\", O_RDONLY|O_DIRECTORY) = 3<$D/safe>\n"
       "100 openat(3<$D/safe>, \"to-safe/to-safe/file\", O_RDONLY) = 4<$D/safe/file>\n"
       "100 openat(3<$D/safe>, \"to-open/file\", O_RDONLY|O_NOFOLLOW) = 5<$D/open/file>\n"
       "100 openat(3<$D/safe>, \"to-open/sub/file\", O_RDONLY|O_NOFOLLOW) = 6<$D/open/sub/file>\n",
       {"1x openat $D/safe/to-open/sub/file"}},
      {"a descriptor opened by a path the user can change, its copies and its names",
       "100 openat(AT_FDCWD, \"$D/open/sub\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3<$D/open/sub>\n"
       "100 dup(3<$D/open/sub>) = 4<$D/open/sub>\n"
       "100 fcntl(4<$D/open/sub>, F_DUPFD_CLOEXEC, 10) = 10<$D/open/sub>\n"
       "100 unlinkat(10<$D/open/sub>, \"x\", 0) = 0\n"
       "100 openat(4<$D/open/sub>, \"y\", O_RDONLY|O_NOFOLLOW) = 5<$D/open/sub/y>\n"
       "100 fchown(5<$D/open/sub/y>, 0, 0) = 0\n",
       {"1x fchown $D/open/sub/y", "1x openat $D/open/sub", "1x openat $D/open/sub/y", "1x unlinkat $D/open/sub/x"}},
      {"a number closed and opened again is judged anew; a child keeps its creator's descriptors",
       "100 openat(AT_FDCWD, \"$D/open/sub\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3<$D/open/sub>\n"
       "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
       "100 close(3<$D/open/sub>) = 0\n"
       "100 openat(AT_FDCWD, \"$D/safe\", O_RDONLY|O_DIRECTORY) = 3<$D/safe>\n"
       "100 mkdirat(3<$D/safe>, \"x\", 0755) = 0\n"
       "101 fchmod(3<$D/open/sub>, 0755) = 0\n",
       {"1x fchmod $D/open/sub", "1x openat $D/open/sub"}},
      {"threads share descriptors; a number comes back as its close starts, a name is judged as its call starts",
       open_held + "100 openat(AT_FDCWD, \"$D/safe\", O_RDONLY|O_DIRECTORY) = 4<$D/safe>\n"
                   "100 clone3({flags=CLONE_VM|CLONE_FILES|CLONE_THREAD, exit_signal=0}, 88) = 101\n"
                   "101 close(4<$D/safe> <unfinished ...>\n"
                   "100 openat(3<$D/open>, \"sub\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 4<$D/open/sub>\n"
                   "101 <... close resumed>) = 0\n"
                   "100 openat(4<$D/open/sub>, \"x\", O_RDONLY|O_NOFOLLOW <unfinished ...>\n"
                   "101 close(4<$D/open/sub>) = 0\n"
                   "100 <... openat resumed>) = 5<$D/open/sub/x>\n"
                   "101 openat(5<$D/open/sub/x>, \"y\", O_RDONLY) = 6<$D/open/sub/x/y>\n",
       {"1x openat $D/open/sub/x/y"}},
      {"a descriptor the record does not show opened is judged by its path",
       "100 unlinkat(9<$D/open/sub>, \"y\", 0) = 0\n"
       "100 unlinkat(8<$D/open>, \"y\", 0) = 0\n",
       {"1x unlinkat $D/open/sub/y"}},
      {"extended attributes, times, nodes and datagrams: by a path the user can change, followed or below an "
       "untrusted descriptor",
       open_held + "100 setxattr(\"$D/open/a\", \"user.x\", \"1\", 1, 0) = 0\n"
                   "100 lremovexattr(\"$D/safe/to-open/b\", \"user.x\") = 0\n"
                   "100 utimensat(AT_FDCWD, \"$D/open/c\", NULL, AT_SYMLINK_NOFOLLOW) = 0\n"
                   "100 utimes(\"$D/safe/to-open/d\", NULL) = 0\n"
                   "100 mknod(\"$D/open/e\", S_IFIFO|0600) = 0\n"
                   "100 sendto(5<UNIX:[1]>, \"x\", 1, 0, {sa_family=AF_UNIX, sun_path=\"$D/open/f\"}, 110) = 1\n"
                   "100 sendmsg(5<UNIX:[1]>, {msg_name={sa_family=AF_UNIX, sun_path=\"$D/open/g\"}, msg_namelen=110, "
                   "msg_iov=[], msg_iovlen=0, msg_controllen=0, msg_flags=0}, 0) = 0\n"
                   "100 utimensat(3<$D/open>, \"h\", NULL, 0) = 0\n"
                   "100 utimensat(3<$D/open>, \"i\", NULL, AT_SYMLINK_NOFOLLOW) = 0\n"
                   "100 openat(3<$D/open>, \"sub\", O_RDONLY|O_DIRECTORY) = 4<$D/open/sub>\n"
                   "100 fsetxattr(4<$D/open/sub>, \"user.x\", \"1\", 1, 0) = 0\n"
                   "100 fremovexattr(4<$D/open/sub>, \"user.x\") = 0\n"
                   "100 utimensat(4<$D/open/sub>, NULL, NULL, 0) = 0\n"
                   "100 fsetxattr(3<$D/open>, \"user.x\", \"1\", 1, 0) = 0\n"
                   "100 sendmmsg(5<UNIX:[1]>, [{msg_hdr={msg_name={sa_family=AF_UNIX, sun_path=\"$D/safe/j\"}, "
                   "msg_namelen=110, msg_iov=[], msg_iovlen=0, msg_controllen=0, msg_flags=0}, msg_len=0}, "
                   "{msg_hdr={msg_name={sa_family=AF_UNIX, sun_path=\"$D/safe/to-open/k\"}, msg_namelen=110, "
                   "msg_iov=[], msg_iovlen=0, msg_controllen=0, msg_flags=0}}], 2, 0) = 1\n",
       {"1x fremovexattr $D/open/sub", "1x fsetxattr $D/open/sub", "1x lremovexattr $D/safe/to-open/b",
        "1x mknod $D/open/e", "1x openat $D/open/sub", "1x sendmmsg $D/safe/to-open/k", "1x sendmsg $D/open/g",
        "1x sendto $D/open/f",
        "1x setxattr $D/open/a", "1x utimensat $D/open/c", "1x utimensat $D/open/h", "1x utimensat $D/open/sub",
        "1x utimes $D/safe/to-open/d"}},
      {"a name opened with O_CREAT but not O_EXCL in a sticky folder is the user's, there or not; O_EXCL makes it "
       "root's",
       "100 openat(AT_FDCWD, \"$D/sticky\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3<$D/sticky>\n"
       "100 openat(AT_FDCWD, \"$D/sticky/mine\", O_WRONLY|O_CREAT|O_TRUNC, 0755) = 4<$D/sticky/mine>\n"
       "100 creat(\"$D/sticky/mine\", 0755) = 4<$D/sticky/mine>\n"
       "100 openat(3<$D/sticky>, \"mine\", O_WRONLY|O_CREAT|O_NOFOLLOW, 0755) = 5<$D/sticky/mine>\n"
       "100 openat(AT_FDCWD, \"$D/sticky/mine\", O_RDONLY) = 6<$D/sticky/mine>\n"
       "100 openat(3<$D/sticky>, \"new\", O_WRONLY|O_CREAT|O_EXCL, 0755) = 7<$D/sticky/new>\n"
       "100 openat(AT_FDCWD, \"$D/safe/f\", O_WRONLY|O_CREAT, 0644) = 8<$D/safe/f>\n",
       {"1x creat $D/sticky/mine", "2x openat $D/sticky/mine"}},
      {"a memory file of root's making is root's own, also through its link in /proc",
       "100 memfd_create(\"7za.dll\", MFD_CLOEXEC|MFD_ALLOW_SEALING) = 23</memfd:7za.dll>\n"
       "100 openat(AT_FDCWD, \"/proc/self/fd/23\", O_RDONLY|O_CLOEXEC) = 24</memfd:7za.dll>\n",
       {}},
      {"a process running as the user is not judged",
       "100 setresuid($U, $U, $U) = 0\n"
       "100 openat(AT_FDCWD, \"$D/open/x\", O_RDONLY) = 3<$D/open/x>\n",
       {}},
  };
  // In the threads row, 100's openat through 4 starts while 4 still holds open/sub, so it is
  // judged then and passes. Only 101's later openat(5, "y"), which follows its last step inside
  // the 0777 folder, is an offence.
  for (const Case& c : cases) EXPECT_EQ(Offences(c.record), Filled(c.offences)) << c.name;
}

// Traced: /proc/101/root and /proc/100/cwd are root's, since 101 has not dropped yet. Once 101
// runs as $U, its cwd link, the descriptor 5 got through it and the O_EXCL create below that
// descriptor are all offences. So is 8</proc> with "101/fd/3", and so is execve of its exe even
// though it failed. /proc/102 is an offence because 102 is no process of the record.
// /proc/101/status is not a link and gives none.
TEST_F(RootRunJudge, ALinkInProcIsRootsOnlyForRootsOwnProcesses) {
  // 101 is root's until it drops to the user; 102 is no process of the record.
  const std::string record =
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
      "100 openat(AT_FDCWD, \"/proc/101/root\", O_RDONLY|O_PATH) = 3</>\n"
      "100 openat(AT_FDCWD, \"/proc/100/cwd\", O_RDONLY|O_PATH) = 3<$D/safe>\n"
      "101 setresuid($U, $U, $U) = 0\n"
      "100 openat(AT_FDCWD, \"/proc/101/status\", O_RDONLY) = 4</proc/101/status>\n"
      "100 openat(AT_FDCWD, \"/proc/101/cwd\", O_RDONLY|O_DIRECTORY|O_PATH) = 5<$D/safe>\n"
      "100 openat(5<$D/safe>, \"x\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 6<$D/safe/x>\n"
      "100 openat(AT_FDCWD, \"/proc/102/root/etc/passwd\", O_RDONLY) = 7</etc/passwd>\n"
      "100 openat(AT_FDCWD, \"/proc\", O_RDONLY|O_DIRECTORY) = 8</proc>\n"
      "100 openat(8</proc>, \"101/fd/3\", O_RDONLY) = 9<$D/safe/y>\n"
      "100 execve(\"/proc/101/task/101/exe\", [\"x\"], []) = -1 ENOENT (No such file or directory)\n";
  // Five offences, each once. The read of /proc/101/status is missing from the list, as are the
  // two opens made while 101 was still root's.
  EXPECT_EQ(Offences(record), Filled({"1x execve /proc/101/task/101/exe", "1x openat $D/safe/x",
                                      "1x openat /proc/101/cwd", "1x openat /proc/101/fd/3",
                                      "1x openat /proc/102/root/etc/passwd"}));
}

// The program files differ only by mode or owner. A program root runs must be writable by no one
// else, and one exec'd by descriptor is reported under execveat.
TEST_F(RootRunJudge, AProgramRootStartsIsAFileOfRootsAlone) {
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"good", 0755}, {"everyones", 0777}, {"groups", 0775}, {"others", 0755}}) {
    // A shell script header is enough content, because these files are only stat'ed by the judge,
    // never run.
    std::ofstream(dir_ / "safe" / name) << "#!/bin/sh\n";
    ASSERT_EQ(chmod((dir_ / "safe" / name).c_str(), mode), 0);
  }
  std::vector<std::string> expected = {"1x execve $D/safe/everyones", "1x execveat $D/safe/groups"};
  // Only root can give a file away: another uid's program is judged where the test is root.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir_ / "safe/others").c_str(), Other(), Other()), 0);
    expected.push_back("1x execve $D/safe/others");
  }
  // 104 drops to $U before its execs, so even the 0777 "everyones" run there is not judged. The
  // failed exec of "gone" is also skipped.
  const std::string record =
      "100 execve(\"$D/safe/good\", [\"good\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
      "101 execve(\"$D/safe/everyones\", [\"everyones\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 102\n"
      "102 openat(AT_FDCWD, \"$D/safe/groups\", O_RDONLY|O_NOFOLLOW|O_CLOEXEC) = 9<$D/safe/groups>\n"
      "102 execveat(9<$D/safe/groups>, \"\", [\"groups\"], [], AT_EMPTY_PATH) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 103\n"
      "103 execve(\"$D/safe/others\", [\"others\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 104\n"
      "104 setresuid($U, $U, $U) = 0\n"
      "104 execve(\"$D/safe/everyones\", [\"everyones\"], []) = 0\n"
      "104 execve(\"$D/safe/gone\", [\"gone\"], []) = -1 ENOENT (No such file or directory)\n";
  EXPECT_EQ(Offences(record), Filled(expected));
}

// A copy is a whole read of the user's file, up to its end, followed by a write of exactly that
// many bytes into a file of root's tree by the same process. The kernel's copy calls count at
// once. Raw hex descriptors are mapped through the opens.
TEST_F(RootRunJudge, BytesOfTheUsersFileWrittenIntoARootTreeAreACopy) {
  // 4 is the user's file (reached without following), 5 a file of root's tree, 6 another of
  // root's, 7 the user's file again to write.
  const std::string opened =
      "100 openat(AT_FDCWD, \"$D/open\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3<$D/open>\n"
      "100 openat(3<$D/open>, \"f\", O_RDONLY|O_NOFOLLOW) = 4<$D/open/f>\n"
      "100 openat(AT_FDCWD, \"$D/safe/g\", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 5<$D/safe/g>\n"
      "100 openat(AT_FDCWD, \"$D/safe/h\", O_RDONLY) = 6<$D/safe/h>\n"
      "100 openat(3<$D/open>, \"w\", O_WRONLY|O_NOFOLLOW) = 7<$D/open/w>\n";
  struct Case {
    const char* name;
    std::string calls;
    std::vector<std::string> offences;
  };
  // Traced non-copies: bytes from 6 (root's), a write to 7 (the user's), a write of 8 bytes after
  // a 16-byte read, a read of 6 between the user's read and the write, and a write by child 101
  // after its parent's read. None of these is a copy.
  const std::vector<Case> cases = {
      {"read then written whole", "100 read(0x4, 0x7f00, 0x2000) = 0x10\n100 write(0x5, 0x7f00, 0x10) = 0x10\n",
       {"1x write $D/safe/g"}},
      {"read in pieces up to its end, then written whole",
       "100 read(0x4, 0x7f00, 0x8) = 0x8\n100 read(0x4, 0x7f08, 0x8) = 0x8\n100 read(0x4, 0x7f10, 0x8) = 0\n"
       "100 write(0x5, 0x7f00, 0x10) = 0x10\n",
       {"1x write $D/safe/g"}},
      {"by the kernel", "100 copy_file_range(4<$D/open/f>, NULL, 5<$D/safe/g>, NULL, 16, 0) = 16\n"
                        "100 sendfile(5<$D/safe/g>, 4<$D/open/f>, NULL, 16) = 16\n",
       {"1x copy_file_range $D/safe/g", "1x sendfile $D/safe/g"}},
      {"root's bytes into root's tree, the user's into the user's, other counts, another process",
       "100 read(0x6, 0x7f00, 0x2000) = 0x10\n100 write(0x5, 0x7f00, 0x10) = 0x10\n"
       "100 read(0x4, 0x7f00, 0x2000) = 0x10\n100 write(0x7, 0x7f00, 0x10) = 0x10\n"
       "100 read(0x4, 0x7f00, 0x2000) = 0x10\n100 write(0x5, 0x7f00, 0x8) = 0x8\n"
       "100 read(0x4, 0x7f00, 0x2000) = 0x10\n100 read(0x6, 0x7f00, 0x2000) = 0x10\n100 write(0x5, 0x7f00, 0x10) = 0x10\n"
       "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
       "100 read(0x4, 0x7f00, 0x2000) = 0x10\n101 write(0x5, 0x7f00, 0x10) = 0x10\n",
       {}},
  };
  // The shared opens are prepended to each row's calls, so descriptors 4 to 7 mean the same files
  // in every row.
  for (const Case& c : cases) EXPECT_EQ(Offences(opened + c.calls), Filled(c.offences)) << c.name;
}

// The program list keeps every successful exec with the uid it ran as, its path, and its argv[0]
// in parentheses. Failed execs are left out. 101's xdg-open is listed under $U because of its
// drop, and 102's execveat is listed by its descriptor's path.
TEST_F(RootRunJudge, EveryProgramIsListedAndRootStartsNoneOnTheUsersDisplay) {
  const std::string record =
      "100 execve(\"/opt/k/KestrimInstaller.exe\", [\"KestrimInstaller.exe\"], [\"DISPLAY=:1\"]) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 102\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 103\n"
      "101 setresuid($U, $U, $U) = 0\n"
      "101 execve(\"/usr/bin/xdg-open\", [\"xdg-open\", \"https://x\"], [\"DISPLAY=:1\"]) = 0\n"
      "102 openat(AT_FDCWD, \"$D/safe/Setup.exe\", O_RDONLY|O_NOFOLLOW|O_CLOEXEC) = 9<$D/safe/Setup.exe>\n"
      "102 execveat(9<$D/safe/Setup.exe>, \"\", [\"Setup.exe\", \"/S\"], [\"DISPLAY=\", \"HOME=/root\"], AT_EMPTY_PATH) = 0\n"
      "103 execve(\"/usr/bin/KestrimStore.exe\", [\"KestrimStore.exe\"], [\"WAYLAND_DISPLAY=wayland-0\"]) = 0\n"
      "103 execve(\"/usr/bin/missing\", [\"missing\"], []) = -1 ENOENT (No such file or directory)\n";
  // Judge is called directly, rather than through Offences, because this test reads the program
  // list and the report text, not only the offences.
  const root_run::User user{Other(), {}};
  const root_run::Judgement judgement = root_run::Judge(Fill(record), user);
  std::vector<std::string> programs;
  for (const root_run::Program& program : judgement.programs) programs.push_back(program.Line());
  // Four programs in start order; /usr/bin/missing is absent because its exec failed.
  EXPECT_EQ(programs, std::vector<std::string>({"uid 0 /opt/k/KestrimInstaller.exe (KestrimInstaller.exe)",
                              "uid " + std::to_string(Other()) + " /usr/bin/xdg-open (xdg-open)", "uid 0 " + (dir_ / "safe/Setup.exe").string() + " (Setup.exe)",
                              "uid 0 /usr/bin/KestrimStore.exe (KestrimStore.exe)"}));
  // The run's first program hands the display on; the store started by root on it is an offence.
  EXPECT_EQ(Offences(record), std::vector<std::string>{"1x execve /usr/bin/KestrimStore.exe"});
  // Once root owns the display, root's programs on it are no offence.
  EXPECT_EQ(Offences(record, {.display_owner = 0, .display_programs = {}}), std::vector<std::string>{}) << "root's own display";
  // A program named in `display_programs` is allowed on the display by its argv[0] name.
  EXPECT_EQ(Offences(record, {.display_owner = std::nullopt, .display_programs = {"KestrimStore.exe"}}), std::vector<std::string>{});
  // The report text carries the program lines too, so a reader of the report sees what ran.
  EXPECT_NE(judgement.Text().find("/usr/bin/xdg-open (xdg-open)"), std::string::npos) << judgement.Text();
}

// The child 101 inherits the installer's path, so its uid offences are named after
// /opt/k/KestrimInstaller.exe until it execs another program.
TEST_F(RootRunJudge, WhatRootStartsForThePersonRunsAsThePerson) {
  // The installer makes a child that switches its uid, then starts the window's program.
  const std::string started =
      "100 execve(\"/opt/k/KestrimInstaller.exe\", [\"KestrimInstaller.exe\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n";
  struct Case {
    const char* name;
    std::string calls;
    root_run::Rules rules;
    std::vector<std::string> offences;
  };
  // Traced: setresuid(-1,0,-1) and setuid(0) stay root, and the refused switch to 7 does nothing,
  // so the later switch to $U is fine. Any switch to 7 is an offence, unless display_owner 7 makes
  // 7 the person, in which case $U is the wrong uid. With display_owner 0 the person is the user
  // again. After 101 already runs as $U, its switch to 7 is not judged.
  const std::vector<Case> cases = {
      {"the user; root again; a switch refused",
       "101 setresuid(-1, 0, -1) = 0\n101 setuid(0) = 0\n101 setresuid(7, 7, 7) = -1 EPERM (Operation not permitted)\n"
       "101 setresuid($U, $U, $U) = 0\n101 execve(\"/usr/bin/ui\", [\"ui\"], []) = 0\n",
       {},
       {}},
      {"another uid, by each call", "101 setresuid(7, 7, 7) = 0\n", {}, {"1x setresuid /opt/k/KestrimInstaller.exe"}},
      {"another uid by setreuid", "101 setreuid(-1, 7) = 0\n", {}, {"1x setreuid /opt/k/KestrimInstaller.exe"}},
      {"another uid by setuid, in a started program",
       "101 execve(\"/usr/bin/ui\", [\"ui\"], []) = 0\n101 setuid(7) = 0\n", {}, {"1x setuid /usr/bin/ui"}},
      {"the display's owner is the person", "101 setresuid(7, 7, 7) = 0\n", {.display_owner = 7, .display_programs = {}}, {}},
      {"then the user is not", "101 setresuid($U, $U, $U) = 0\n", {.display_owner = 7, .display_programs = {}},
       {"1x setresuid /opt/k/KestrimInstaller.exe"}},
      {"root's own display: the user", "101 setresuid(7, 7, 7) = 0\n", {.display_owner = 0, .display_programs = {}},
       {"1x setresuid /opt/k/KestrimInstaller.exe"}},
      {"a process already the user's is not judged", "101 setresuid($U, $U, $U) = 0\n101 setresuid(7, 7, 7) = 0\n",
       {}, {}},
  };
  // Offences compare directly with the expected lines, without Filled, because no row's expected
  // text contains "$D" or "$U".
  for (const Case& c : cases) EXPECT_EQ(Offences(started + c.calls, c.rules), c.offences) << c.name;
}

// `root_environment` is the full set allowed to root's programs, `takeover_folders` holds where a
// newer installer may start from, and `person_environment` holds values the person's programs must
// carry.
TEST_F(RootRunJudge, RootsOwnProgramsGetRootsFixedVariablesAndThePersonsTheirSession) {
  const std::string uid = std::to_string(Other());
  const root_run::Rules rules{.display_owner = std::nullopt,
                              .display_programs = {},
                              .root_environment = std::vector<std::string>{"PATH=/usr/bin", "HOME=/root"},
                              .takeover_folders = {"/run/q/update"},
                              .person_environment = {"HOME=/home/u", "XDG_RUNTIME_DIR=/run/user/" + uid}};
  // The installer (100) makes a child (101) that starts a program.
  const std::string started =
      "100 execve(\"/opt/k/KestrimInstaller.exe\", [\"KestrimInstaller.exe\"], "
      "[\"HOME=/root\", \"PKEXEC_UID=$U\"]) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 101\n";
  // Every person row starts 101 as $U exec'ing xdg-open; each row then supplies its own
  // environment and closing text.
  const std::string as_person = "101 setresuid($U, $U, $U) = 0\n101 execve(\"/usr/bin/xdg-open\", [\"xdg-open\"], ";
  struct Case {
    const char* name;
    std::string calls;
    std::vector<std::string> offences;
  };
  // Traced: a subset of root's variables passes, and "X=1" or another PATH value fails. A program
  // from /run/q/update takes over the installer's role, so its child Setup.exe is judged against
  // root's variables and fails. The same name elsewhere fails. The person's program must have the
  // person's HOME and XDG_RUNTIME_DIR and no root's path such as /root or /run/user/0, even inside
  // a list or a bus address.
  const std::vector<Case> cases = {
      {"root's fixed variables, some or all; what that program starts is its own",
       "101 execve(\"/opt/k/Setup.exe\", [\"Setup.exe\"], [\"HOME=/root\", \"PATH=/usr/bin\"]) = 0\n"
       "101 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 102\n"
       "102 execve(\"/usr/bin/dirname\", [\"dirname\"], [\"HOME=/root\", \"PWD=/\", \"PKEXEC_UID=$U\"]) = 0\n"
       "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 103\n"
       "103 execve(\"/opt/k/Uninstall.exe\", [\"Uninstall.exe\"], [\"PATH=/usr/bin\"]) = 0\n",
       {}},
      {"another variable", "101 execve(\"/opt/k/Setup.exe\", [\"Setup.exe\"], [\"HOME=/root\", \"X=1\"]) = 0\n",
       {"1x execve /opt/k/Setup.exe"}},
      {"another value, from a descriptor",
       "101 execveat(9</opt/k/Uninstall.exe>, \"\", [\"Uninstall.exe\"], [\"PATH=/home/u/bin:/usr/bin\"], "
       "AT_EMPTY_PATH) = 0\n",
       {"1x execveat /opt/k/Uninstall.exe"}},
      {"a newer installer takes the run over with its variables; what it starts is the installer's",
       "101 execve(\"/run/q/update/new.exe\", [\"new.exe\"], [\"HOME=/root\", \"PKEXEC_UID=$U\"]) = 0\n"
       "101 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 102\n"
       "102 execve(\"/opt/k/Setup.exe\", [\"Setup.exe\"], [\"HOME=/root\", \"PKEXEC_UID=$U\"]) = 0\n",
       {"1x execve /opt/k/Setup.exe"}},
      {"a program elsewhere is no newer installer",
       "101 execve(\"/run/q/other/new.exe\", [\"new.exe\"], [\"HOME=/root\", \"PKEXEC_UID=$U\"]) = 0\n",
       {"1x execve /run/q/other/new.exe"}},
      {"the person's session, and what the person's program starts is its own",
       as_person + "[\"HOME=/home/u\", \"XDG_RUNTIME_DIR=/run/user/$U\", \"DISPLAY=:1\"]) = 0\n"
                   "101 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 102\n"
                   "102 execve(\"/usr/bin/grep\", [\"grep\"], [\"HOME=/root\"]) = 0\n",
       {}},
      {"root's home", as_person + "[\"HOME=/root\", \"XDG_RUNTIME_DIR=/run/user/$U\"]) = 0\n",
       {"1x execve /usr/bin/xdg-open"}},
      {"root's runtime folder", as_person + "[\"HOME=/home/u\", \"XDG_RUNTIME_DIR=/run/user/0\"]) = 0\n",
       {"1x execve /usr/bin/xdg-open"}},
      {"no runtime folder", as_person + "[\"HOME=/home/u\"]) = 0\n", {"1x execve /usr/bin/xdg-open"}},
      {"root's bus",
       as_person + "[\"HOME=/home/u\", \"XDG_RUNTIME_DIR=/run/user/$U\", "
                   "\"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus,guid=1\"]) = 0\n",
       {"1x execve /usr/bin/xdg-open"}},
      {"a file of root's home, in a list",
       as_person + "[\"HOME=/home/u\", \"XDG_RUNTIME_DIR=/run/user/$U\", \"XDG_DATA_DIRS=/usr/share:/root/.local\", "
                   "\"XAUTHORITY=/rootless\"]) = 0\n",
       {"1x execve /usr/bin/xdg-open"}},
  };
  // Each row is prepended with the installer and its child, so 100 is the run's first program and
  // 101 is what it starts.
  for (const Case& c : cases) EXPECT_EQ(Offences(started + c.calls, rules), Filled(c.offences)) << c.name;
  root_run::Rules with_session = rules;
  // A value the person's own session already holds is allowed even when it names a root path, as
  // the next check shows.
  with_session.person_session = {"XDG_DATA_DIRS=/usr/share:/root/.local"};
  EXPECT_EQ(Offences(started + as_person +
                         "[\"HOME=/home/u\", \"XDG_RUNTIME_DIR=/run/user/$U\", \"XDG_DATA_DIRS=/usr/share:/root/.local\"]) = 0\n",
                     with_session),
            std::vector<std::string>{})
      << "the person's own session names what it likes";
  // With default rules neither root's "X=1" nor the person's HOME=/root is judged.
  EXPECT_EQ(Offences(started + "101 execve(\"/opt/k/Setup.exe\", [\"Setup.exe\"], [\"X=1\"]) = 0\n" + as_person +
                     "[\"HOME=/root\"]) = 0\n"),
            std::vector<std::string>{})
      << "judged only as the rules say";
}

// A program the installer starts as root runs in a session of its own, made in its process
// before the start; one left in the session of the person's terminal is listed (what the
// person's programs and root's programs start is not judged here).
TEST_F(RootRunJudge, AProgramRootStartsIsOutOfThePersonsTerminal) {
  // `own_sessions` demands a successful setsid in a process before root's program starts there.
  const root_run::Rules rules{.display_owner = std::nullopt,
                              .display_programs = {},
                              .root_environment = std::nullopt,
                              .takeover_folders = {"/run/q/update"},
                              .person_environment = {},
                              .own_sessions = true};
  // Traced: 101's setsid succeeds, so Setup.exe passes, and its child dirname is not judged. 102
  // has no setsid and 103's setsid fails, so both are offences. 104 runs as $U. The takeover 106
  // starts without a session of its own, which is an offence, and its child 107 calls setsid
  // before Setup.exe.
  const std::string record =
      "100 execve(\"/opt/k/KestrimInstaller.exe\", [\"KestrimInstaller.exe\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101\n"
      "101 setsid() = 101\n"
      "101 execveat(9</opt/k/Setup.exe>, \"\", [\"Setup.exe\"], [], AT_EMPTY_PATH) = 0\n"
      "101 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 105\n"
      "105 execve(\"/usr/bin/dirname\", [\"dirname\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 102\n"
      "102 execve(\"/opt/k/Uninstall.exe\", [\"Uninstall.exe\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 103\n"
      "103 setsid() = -1 EPERM (Operation not permitted)\n"
      "103 execve(\"/opt/k/Probe\", [\"Probe\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 104\n"
      "104 setresuid($U, $U, $U) = 0\n"
      "104 execve(\"/usr/bin/xdg-open\", [\"xdg-open\"], []) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 106\n"
      "106 execve(\"/run/q/update/new.exe\", [\"new.exe\"], []) = 0\n"
      "106 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 107\n"
      "107 setsid() = 107\n"
      "107 execve(\"/opt/k/Setup.exe\", [\"Setup.exe\"], []) = 0\n";
  EXPECT_EQ(Offences(record, rules),
            Filled({"1x execve /opt/k/Probe", "1x execve /opt/k/Uninstall.exe", "1x execve /run/q/update/new.exe"}));
  // Without `own_sessions` the same record yields no offence.
  EXPECT_EQ(Offences(record), std::vector<std::string>{}) << "judged only as the rules say";
}

// The person's space is the person's own process's to reach: every call of root's there is
// listed, by a path, below a held descriptor, on a descriptor, or only looking, once per call
// and path; a process running as the person, root outside the space and a name that only
// starts like the space are not.
TEST_F(RootRunJudge, EveryCallOfRootsInThePersonsSpaceIsListed) {
  // The space is listed as two roots: the home folder and the runtime folder of the other uid.
  const root_run::Rules rules{.display_owner = std::nullopt,
                              .display_programs = {},
                              .root_environment = std::nullopt,
                              .takeover_folders = {},
                              .person_environment = {},
                              .person_space = {"/home/u", "/run/user/" + std::to_string(Other())}};
  struct Case {
    const char* name;
    std::string calls;
    std::vector<std::string> offences;
  };
  // Descriptor 3 is the space's root held by root, reused by the first row.
  const std::string held = "100 openat(AT_FDCWD, \"/home/u\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3</home/u>\n";
  // Traced: holding the space counts, as does a folder made below it. The open, the read through
  // raw descriptor 4, the fstat and the close each count once. A stat and a socket connect by path
  // count. A process running as $U, root's create in /opt, and "/home/u2", which only starts like
  // the space, are not listed.
  const std::vector<Case> cases = {
      {"the space itself held, a folder made below it",
       held + "100 mkdirat(3</home/u>, \".cache\", 0700) = 0\n",
       {"1x mkdirat /home/u/.cache", "1x openat /home/u"}},
      {"a read and an fstat on a descriptor there, and its close",
       "100 openat(AT_FDCWD, \"/home/u/.cache/log\", O_RDONLY|O_NOFOLLOW) = 4</home/u/.cache/log>\n"
       "100 read(4, \"x\", 4096) = 1\n"
       "100 fstat(4</home/u/.cache/log>, {st_mode=S_IFREG|0600, st_size=1, ...}) = 0\n"
       "100 close(4</home/u/.cache/log>) = 0\n",
       {"1x close /home/u/.cache/log", "1x fstat /home/u/.cache/log", "1x openat /home/u/.cache/log",
        "1x read /home/u/.cache/log"}},
      {"only looking, in the runtime folder; a socket reached by its path",
       "100 newfstatat(AT_FDCWD, \"/run/user/$U/quorvix\", {st_mode=S_IFDIR|0700, ...}, AT_SYMLINK_NOFOLLOW) = 0\n"
       "100 connect(5, {sa_family=AF_UNIX, sun_path=\"/run/user/$U/quorvix/ipc/x/1\"}, 110) = 0\n",
       {"1x connect /run/user/$U/quorvix/ipc/x/1", "1x newfstatat /run/user/$U/quorvix"}},
      {"a process running as the person; root outside the space; a look-alike name",
       "101 setresuid($U, $U, $U) = 0\n"
       "101 openat(AT_FDCWD, \"/home/u/own\", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</home/u/own>\n"
       "100 openat(AT_FDCWD, \"/opt/k/x\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 3</opt/k/x>\n"
       "100 newfstatat(AT_FDCWD, \"/home/u2\", {st_mode=S_IFDIR|0755, ...}, 0) = 0\n",
       {}},
  };
  // Each row is judged alone, so one row's opens do not affect another row.
  for (const Case& c : cases) EXPECT_EQ(Offences(c.calls, rules), Filled(c.offences)) << c.name;
  // With default rules the person's space is empty, so the same mkdirat is no offence.
  EXPECT_EQ(Offences(held + "100 mkdirat(3</home/u>, \".cache\", 0700) = 0\n", root_run::Rules{}),
            std::vector<std::string>{})
      << "judged only as the rules say";
}

// The mounts root cannot vouch for: a FUSE mount an ordinary user made, a network file system,
// the kernel's own anywhere but below /proc, /sys and /dev, a type not vouched for; the mount a
// path lies on is the deepest on its way, the topmost of those at one point.
TEST(RootRunMounts, TellsAMountAnOrdinaryUserMadeOrAnotherMachineServes) {
  // Lines follow /proc/self/mountinfo, with the type after " - " and options such as user_id at
  // the end. The unparsable last line is skipped rather than failing the read.
  const root_run::MountTable table = root_run::MountTable::Read(
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "30 22 0:30 / /home/u rw,nosuid,nodev,relatime - fuse.kestrim-test kestrim-test "
      "rw,user_id=65534,group_id=65534,allow_other\n"
      "31 30 0:31 / /home/u/inner rw - tmpfs tmpfs rw\n"
      "32 22 0:32 / /srv/root\\040fuse rw - fuse.sshfs root@x rw,user_id=0,group_id=0\n"
      "33 22 0:33 / /mnt/nfs rw - nfs4 host:/x rw,vers=4.2\n"
      "34 22 0:34 / /mnt/stack rw - fuse x rw,user_id=1000,group_id=1000\n"
      "35 22 8:2 / /mnt/stack rw - ext4 /dev/sda2 rw\n"
      "36 22 0:36 / /mnt/blk rw - fuseblk /dev/sdb1 rw,user_id=1000,group_id=1000\n"
      "40 22 0:40 / /proc rw - proc proc rw\n"
      "41 22 0:41 / /sys rw - sysfs sysfs rw\n"
      "42 41 0:42 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "43 22 0:43 / /dev rw - devtmpfs udev rw\n"
      "44 22 0:42 / /run/e2e/cgroup rw - cgroup2 cgroup2 rw\n"
      "45 22 0:45 / /devices rw - sysfs sysfs rw\n"
      "46 22 0:46 / /mnt/virtio rw - virtiofs share rw\n"
      "47 22 0:47 / /mnt/vbox rw - vboxsf share rw\n"
      "48 22 0:48 / /mnt/gpfs rw - gpfs gpfs0 rw\n"
      "49 22 0:49 / /mnt/beegfs rw - beegfs beegfs_nodev rw\n"
      "50 22 0:50 / /mnt/odd rw - shiftfs /x rw\n"
      "not a mount line\n");
  struct Case {
    const char* path;
    std::string untrusted;  // "" when the kernel or root keeps it
  };
  // Traced: /home/u is FUSE with user_id=65534, but /home/u/inner is a deeper tmpfs and takes
  // over. /home/user shares only a prefix. The sshfs mount with \040 in its point has user_id=0,
  // root's, so it passes. At /mnt/stack the later ext4 sits on top of the FUSE mount. cgroup2 is
  // accepted under /sys but not at /run/e2e/cgroup, and sysfs at /devices fails too.
  const std::vector<Case> cases = {
      {"/home/u", "a FUSE mount of uid 65534 (fuse.kestrim-test) at /home/u"},
      {"/home/u/.cache/x", "a FUSE mount of uid 65534 (fuse.kestrim-test) at /home/u"},
      {"/home/user", ""},
      {"/home/u/inner/x", ""},
      {"/srv/root fuse/x", ""},
      {"/mnt/nfs/a", "a network file system nfs4 at /mnt/nfs"},
      {"/mnt/stack/a", ""},
      {"/mnt/blk", "a FUSE mount of uid 1000 (fuseblk) at /mnt/blk"},
      {"/opt/x", ""},
      {"/proc/self/mountinfo", ""},
      {"/sys/fs/cgroup/x", ""},
      {"/dev/null", ""},
      {"/run/e2e/cgroup", "the kernel's file system cgroup2 at /run/e2e/cgroup"},
      {"/run/e2e/cgroup/kestrim-download-1", "the kernel's file system cgroup2 at /run/e2e/cgroup"},
      {"/devices/x", "the kernel's file system sysfs at /devices"},
      {"/mnt/virtio/a", "a network file system virtiofs at /mnt/virtio"},
      {"/mnt/vbox/a", "a network file system vboxsf at /mnt/vbox"},
      {"/mnt/gpfs/a", "a network file system gpfs at /mnt/gpfs"},
      {"/mnt/beegfs/a", "a network file system beegfs at /mnt/beegfs"},
      {"/mnt/odd/a", "a file system of a type not vouched for (shiftfs) at /mnt/odd"},
  };
  // An empty string stands for "trusted", so a missing reason and an expected "" compare equal.
  for (const Case& c : cases) EXPECT_EQ(table.Untrusted(c.path).value_or(""), c.untrusted) << c.path;
  // Only the exact point counts as a mount point; a path below it does not.
  EXPECT_TRUE(table.IsMountPoint("/home/u"));
  EXPECT_FALSE(table.IsMountPoint("/home/u/.cache"));
}

// Every call of root's that reaches a mount the person serves is listed: by a name (also one that
// only looks), below a descriptor there, and on the descriptor itself (a raw read, a close); a
// call the record ends inside (the server never answered) counts. An O_PATH open of the mount
// point only crosses into it, and its close and a change of descriptor flags ask nothing; a
// process running as the person and a path beside the mount are not judged by this rule.
TEST_F(RootRunJudge, ACallOfRootsOnAMountThePersonServesIsListed) {
  // The FUSE mount belongs to $U and sits at safe/fuse, below root's folders, so only this rule
  // can flag calls there.
  root_run::Rules rules;
  rules.mounts = root_run::MountTable::Read(
      Fill("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "30 22 0:30 / $D/safe/fuse rw,nosuid,nodev - fuse.kestrim-test kestrim-test rw,user_id=$U,group_id=$U\n"));
  struct Case {
    const char* name;
    std::string calls;
    std::vector<std::string> offences;
  };
  // Traced: a stat of the point and a statfs below it are listed, while the statx beside it is
  // not. The O_PATH open and its close are not listed, but fstatfs on it is, and so is the mkdirat
  // the record ends inside. Open, raw read and close of a file there are listed, but F_SETFD is
  // not. $U's own stat is not.
  const std::vector<Case> cases = {
      {"looks by a name",
       "100 newfstatat(AT_FDCWD, \"$D/safe/fuse\", {st_mode=S_IFDIR|0755, ...}, AT_SYMLINK_NOFOLLOW) = 0\n"
       "100 statfs(\"$D/safe/fuse/x\", 0x7f00) = 0\n"
       "100 statx(AT_FDCWD, \"$D/safe/other\", AT_STATX_SYNC_AS_STAT, STATX_ALL, 0x7f00) = -1 ENOENT\n",
       {"1x newfstatat $D/safe/fuse", "1x statfs $D/safe/fuse/x"}},
      {"crosses into it, then asks its descriptor and makes below it; the server never answers",
       "100 openat(AT_FDCWD, \"$D/safe\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 3<$D/safe>\n"
       "100 openat(3<$D/safe>, \"fuse\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY|O_PATH) = 4<$D/safe/fuse>\n"
       "100 fstatfs(4<$D/safe/fuse>, 0x7f00) = 0\n"
       "100 close(4<$D/safe/fuse>) = 0\n"
       "100 openat(3<$D/safe>, \"fuse\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY|O_PATH) = 4<$D/safe/fuse>\n"
       "100 mkdirat(4<$D/safe/fuse>, \"kestrim-download-1\", 0700 <unfinished ...>\n",
       {"1x fstatfs $D/safe/fuse", "1x mkdirat $D/safe/fuse/kestrim-download-1"}},
      {"opens a file there and reads it raw",
       "100 openat(AT_FDCWD, \"$D/safe/fuse/Kestrim.7z\", O_RDONLY) = 5<$D/safe/fuse/Kestrim.7z>\n"
       "100 read(0x5, 0x7f00, 0x2000) = 0x10\n"
       "100 fcntl(5<$D/safe/fuse/Kestrim.7z>, F_SETFD, FD_CLOEXEC) = 0\n"
       "100 close(5<$D/safe/fuse/Kestrim.7z>) = 0\n",
       {"1x close $D/safe/fuse/Kestrim.7z", "1x openat $D/safe/fuse/Kestrim.7z", "1x read $D/safe/fuse/Kestrim.7z"}},
      {"a process running as the person",
       "101 setresuid($U, $U, $U) = 0\n"
       "101 newfstatat(AT_FDCWD, \"$D/safe/fuse/x\", {st_mode=S_IFREG|0644, ...}, 0) = 0\n",
       {}},
  };
  // Each row is judged against the same mount table.
  for (const Case& c : cases) EXPECT_EQ(Offences(c.calls, rules), Filled(c.offences)) << c.name;
  // Without `rules.mounts` the first row's looks are no offence.
  EXPECT_EQ(Offences(cases[0].calls), std::vector<std::string>{}) << "judged only as the rules say";
}

// A mount point of root's looked up by its name below a folder the user can change is listed,
// also by a call that only looks and by a name that goes on below it; one below root's folders
// only, "/", and a single step below a held folder (the judged walk) are not; a name of several
// steps below a held folder is judged from that folder.
TEST_F(RootRunJudge, AMountPointLookedUpByItsNameBelowAFolderTheUserCanChangeIsListed) {
  // The folders are made before the mount table is read, so $D/open/disk and $D/safe/disk exist as
  // real folders.
  Make("open/disk", 0755);
  Make("safe/disk", 0755);
  root_run::Rules rules;
  // open/disk is a mount point below the world-writable "open", and safe/disk is one below
  // root-only folders.
  rules.mounts = root_run::MountTable::Read(
      Fill("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "30 22 8:1 /x $D/open/disk rw - ext4 /dev/sda1 rw\n"
           "31 22 0:31 / $D/safe/disk rw - tmpfs tmpfs rw\n"));
  // Traced: newfstatat of open/disk by its name and statfs below it are listed. safe/disk, "/" and
  // open/sub, which is no mount point, are not. The walk one step at a time from 3 to 5 is not.
  // newfstatat(3<$D>, "open/disk") crosses two steps, so it counts, which makes two newfstatat
  // offences. 101, running as $U, is not judged.
  const std::string calls =
      "100 newfstatat(AT_FDCWD, \"$D/open/disk\", {st_mode=S_IFDIR|0755, ...}, 0) = 0\n"
      "100 statfs(\"$D/open/disk/x\", 0x7f00) = 0\n"
      "100 newfstatat(AT_FDCWD, \"$D/safe/disk\", {st_mode=S_IFDIR|0755, ...}, 0) = 0\n"
      "100 newfstatat(AT_FDCWD, \"/\", {st_mode=S_IFDIR|0755, ...}, 0) = 0\n"
      "100 newfstatat(AT_FDCWD, \"$D/open/sub\", {st_mode=S_IFDIR|0777, ...}, 0) = 0\n"
      "100 openat(AT_FDCWD, \"$D\", O_RDONLY|O_PATH|O_DIRECTORY|O_NOFOLLOW) = 3<$D>\n"
      "100 openat(3<$D>, \"open\", O_RDONLY|O_PATH|O_DIRECTORY|O_NOFOLLOW) = 4<$D/open>\n"
      "100 openat(4<$D/open>, \"disk\", O_RDONLY|O_PATH|O_DIRECTORY|O_NOFOLLOW) = 5<$D/open/disk>\n"
      "100 newfstatat(3<$D>, \"open/disk\", {st_mode=S_IFDIR|0755, ...}, 0) = 0\n"
      "101 setresuid($U, $U, $U) = 0\n"
      "101 newfstatat(AT_FDCWD, \"$D/open/disk\", {st_mode=S_IFDIR|0755, ...}, 0) = 0\n";
  EXPECT_EQ(Offences(calls, rules), Filled({"2x newfstatat $D/open/disk", "1x statfs $D/open/disk/x"}));
  // The reason names the mount point and the folder the user can change.
  const auto judged = root_run::Judge(Fill(calls), {Other(), {}}, rules).offences;
  ASSERT_FALSE(judged.empty());
  // The first offence is the first newfstatat, so its reason names both the mount point and the
  // writable folder.
  EXPECT_NE(judged.front().find(Fill("the mount point $D/open/disk looked up by its name: $D/open is writable by others")),
            std::string::npos)
      << judged.front();
}

// A program root starts holds nothing beyond its standard streams that lies in the person's space
// or on a mount the person serves: a descriptor opened, duplicated onto 3, received from another
// process or known only by its path, in a process of root's or one it made that switched to the
// person. Those closed on exec (by their flag or close_range), the run's first program's, and
// those of a program the person's own process starts are not judged.
TEST_F(RootRunJudge, ADescriptorOfThePersonsHeldAtAProgramsStartIsListed) {
  // The person's space is $D/home and the person serves a FUSE mount at safe/fuse; descriptors on
  // either are the ones checked.
  root_run::Rules rules;
  rules.person_space = {Fill("$D/home")};
  rules.mounts = root_run::MountTable::Read(
      Fill("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "30 22 0:30 / $D/safe/fuse rw,nosuid,nodev - fuse.kestrim-test kestrim-test rw,user_id=$U,group_id=$U\n"));
  // 100 is the run's first program, so its own descriptor 5 is not judged, and it vforks 101,
  // whose exec is.
  const std::string first =
      "100 execve(\"/usr/bin/env\", [\"KestrimInstaller.exe\"], 0x7ffd /* 3 vars */) = 0\n"
      "100 openat(AT_FDCWD, \"$D/home\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5<$D/home>\n"
      "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101\n";
  // Root's own open there is listed as well, by the rule of the person's space.
  const std::string kOpened = "1x openat $D/home";
  // 101 runs /usr/bin/true under argv[0] "Setup.exe"; the exec is reported by the file's path.
  const std::string start = "101 execve(\"/usr/bin/true\", [\"Setup.exe\"], 0x7ffd /* 3 vars */) = 0\n";
  struct Case {
    const char* name;
    std::string calls;
    std::vector<std::string> offences;
  };
  // Traced: dup2 onto 3 gives a copy without close-on-exec, and F_SETFD 0 clears the flag even
  // after a switch to $U, so both execs are listed. 5 left close-on-exec, close_range with
  // CLOSE_RANGE_CLOEXEC, and a close before exec are not. dup3 with flags 0 leaves the copy
  // inheritable. recvmsg flags 0 leave the received descriptor inheritable.
  const std::vector<Case> cases = {
      {"the home as its descriptor 3", first + "101 dup2(5<$D/home>, 3) = 3<$D/home>\n" + start,
       {"1x execve /usr/bin/true", kOpened}},
      {"made inheritable, and as the person",
       first + "101 fcntl(5<$D/home>, F_SETFD, 0) = 0\n101 setresuid($U, $U, $U) = 0\n" + start,
       {"1x execve /usr/bin/true", kOpened}},
      {"closed on exec by its flag, by close_range, or closed",
       first + start + "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 102\n"
           "102 dup2(5<$D/home>, 3) = 3<$D/home>\n"
           "102 close_range(3, 4294967295, CLOSE_RANGE_CLOEXEC) = 0\n"
           "102 execve(\"/usr/bin/true\", [\"Setup.exe\"], 0x7ffd /* 3 vars */) = 0\n"
           "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 103\n"
           "103 dup2(5<$D/home>, 3) = 3<$D/home>\n"
           "103 close(3<$D/home>) = 0\n"
           "103 execve(\"/usr/bin/true\", [\"Setup.exe\"], 0x7ffd /* 3 vars */) = 0\n",
       {"1x close $D/home", kOpened}},
      {"opened close-on-exec, then made inheritable",
       "100 execve(\"/usr/bin/env\", [\"KestrimInstaller.exe\"], 0x7ffd /* 3 vars */) = 0\n"
       "100 openat(AT_FDCWD, \"$D/safe/fuse/x\", O_RDONLY|O_CLOEXEC) = 6<$D/safe/fuse/x>\n"
       "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101\n" + start +
           "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 102\n"
           "102 dup3(6<$D/safe/fuse/x>, 4, 0) = 4<$D/safe/fuse/x>\n"
           "102 execve(\"/usr/bin/true\", [\"Setup.exe\"], 0x7ffd /* 3 vars */) = 0\n",
       {"1x execve /usr/bin/true", "1x openat $D/safe/fuse/x"}},
      {"received from another process",
       "100 execve(\"/usr/bin/env\", [\"KestrimInstaller.exe\"], 0x7ffd /* 3 vars */) = 0\n"
       "100 recvmsg(9<socket:[1]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base=\"x\", iov_len=1}], "
       "msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, cmsg_type=SCM_RIGHTS, "
       "cmsg_data=[7<$D/home/.cache>]}], msg_controllen=24, msg_flags=0}, 0) = 1\n"
       "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101\n" + start,
       {"1x execve /usr/bin/true", "1x recvmsg $D/home/.cache"}},
      {"known only by its path",
       "100 execve(\"/usr/bin/env\", [\"KestrimInstaller.exe\"], 0x7ffd /* 3 vars */) = 0\n"
       "100 fcntl(8<$D/home>, F_SETFD, 0) = 0\n"
       "100 dup3(8<$D/home>, 3, 0) = 3<$D/home>\n"
       "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101\n" + start,
       {"1x execve /usr/bin/true"}},
      {"the run's first program, and one the person's program starts",
       "100 execve(\"/usr/bin/env\", [\"KestrimInstaller.exe\"], 0x7ffd /* 3 vars */) = 0\n"
       "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101\n"
       "101 setresuid($U, $U, $U) = 0\n"
       "101 execve(\"/usr/bin/env\", [\"KestrimInstaller.exe\", \"--person-process\"], 0x7ffd /* 3 vars */) = 0\n"
       "101 openat(AT_FDCWD, \"$D/home\", O_RDONLY|O_DIRECTORY) = 5<$D/home>\n"
       "101 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 102\n"
       "102 execve(\"/usr/bin/true\", [\"xdg-open\"], 0x7ffd /* 3 vars */) = 0\n",
       {}},
  };
  // Every row expects its own exact list; the space rule adds root's own open or close where there
  // is one.
  for (const Case& c : cases) EXPECT_EQ(Offences(c.calls, rules), Filled(c.offences)) << c.name;
  // The whole line says which descriptor and where.
  const std::vector<std::string> told =
      root_run::Judge(Fill(cases[0].calls), {Other(), {}}, rules).offences;
  // The first row gives the execve and root's open of the home, two offences.
  ASSERT_EQ(told.size(), 2u);
  // The execve's reason names the descriptor number and which of the two places it lies in.
  const std::string line = Fill("holding descriptor 3 on $D/home (the person's space)");
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const std::string& o) { return o.find(line) != std::string::npos; }))
      << told[0] << "\n" << told[1];
}

// How a process root starts as the person was made, from the record: the person's uid, gid and
// groups for good, no capabilities kept, no-new-privileges, nothing of root's held beyond what its
// launch names; and the person's and the UI process end before root's that started them. A
// start from a memory copy is the person's process like one from a file.
TEST_F(RootRunJudge, AProcessRootStartsAsThePersonIsMadeThePersonsAndEndsFirst) {
  // The judged user has the single supplementary group 4321, which setgroups and setresgid must
  // set exactly.
  constexpr gid_t kGroup = 4321;
  const root_run::User user{Other(), {kGroup}};
  root_run::Rules rules;
  // Off by default; the last check shows that without it none of these rules applies.
  rules.made_as_the_person = true;
  // The clone stays unfinished until the person's process has exec'd, so 101's setup lines fall
  // between its two halves.
  const std::string root =
      "100 execve(\"/opt/k/KestrimInstaller.exe\", [\"KestrimInstaller.exe\"], []) = 0\n"
      "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD <unfinished ...>\n";
  const std::string groups = "101 setgroups(1, [4321]) = 0\n";
  const std::string gid = "101 setresgid(4321, 4321, 4321) = 0\n";
  const std::string uid = "101 setresuid($U, $U, $U) = 0\n";
  const std::string nnp = "101 prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) = 0\n";
  const std::string start =
      "101 execveat(5</memfd:KestrimInstaller.exe (deleted)>, \"\", [\"KestrimInstaller.exe\", \"--person-process\"], "
      "[\"HOME=/home/u\"], AT_EMPTY_PATH) = 0\n"
      "100 <... clone resumed>) = 101\n";
  // The full correct order: groups, gid, uid, no-new-privileges, then the start. Each row drops or
  // changes one piece.
  const std::string made = groups + gid + uid + nnp + start;
  // 101 exits before root's exit_group, the order this rule requires.
  const std::string ends = "101 exit_group(0) = ?\n101 +++ exited with 0 +++\n100 exit_group(0) = ?\n";
  const std::string kInstaller = "/opt/k/KestrimInstaller.exe";
  const std::string kPerson = "/memfd:KestrimInstaller.exe";
  struct Case {
    const char* name;
    std::string calls;
    // Each offence: its call and path, and a part of its why; none when made as the person.
    std::vector<std::pair<std::string, std::string>> offences;
  };
  // Traced: missing setgroups, root's group 0 among the groups, gid left at 0, a setregid to 7, a
  // saved uid of 0, PR_SET_KEEPCAPS, a capset after the switch, and no no-new-privileges each fail
  // on the execveat. Descriptor 4 on /var/lib is root's, while 0, 3 and those close_range marks
  // are allowed. Root exiting first, or the record ending with 101 alive, fails on exit_group.
  // SIGKILL through a pidfd, or 101's death before root's thread exits, passes.
  const std::vector<Case> cases = {
      {"made the person's and ended first; the store, which is no process of the run's, may outlive root",
       made + "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 102\n"
              "102 setgroups(1, [4321]) = 0\n102 setresgid(4321, 4321, 4321) = 0\n"
              "102 setresuid($U, $U, $U) = 0\n102 prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) = 0\n"
              "102 execve(\"/opt/k/KestrimStore.exe\", [\"KestrimStore.exe\"], []) = 0\n" + ends,
       {}},
      {"root's supplementary groups", gid + uid + nnp + start + ends, {{"execveat " + kPerson, "(no setgroups)"}}},
      {"root's group among them", "101 setgroups(2, [4321, 0]) = 0\n" + gid + uid + nnp + start + ends,
       {{"execveat " + kPerson, "supplementary groups [4321, 0], not the person's"}}},
      {"left at gid 0", groups + uid + nnp + start + ends, {{"execveat " + kPerson, "left at gid 0"}}},
      {"another's gid", groups + "101 setregid(4321, 7) = 0\n" + uid + nnp + start + ends,
       {{"execveat " + kPerson, "gids 4321/7/7"}}},
      {"root's saved uid", groups + gid + "101 setresuid($U, $U, 0) = 0\n" + nnp + start + ends,
       {{"execveat " + kPerson, "/0 (real/effective/saved)"}}},
      {"capabilities kept across the switch",
       groups + gid + "101 prctl(PR_SET_KEEPCAPS, 1) = 0\n" + uid + nnp + start + ends,
       {{"execveat " + kPerson, "capabilities kept: prctl(PR_SET_KEEPCAPS, 1)"}}},
      {"capabilities set once out of uid 0",
       groups + gid + uid +
           "101 capset({version=_LINUX_CAPABILITY_VERSION_3, pid=0}, {effective=1<<CAP_KILL, permitted=1<<CAP_KILL, "
           "inheritable=0}) = 0\n" + nnp + start + ends,
       {{"execveat " + kPerson, "capabilities kept: capset("}}},
      {"no no-new-privileges", groups + gid + uid + start + ends, {{"execveat " + kPerson, "no no-new-privileges"}}},
      {"a descriptor of root's beyond its link; those closed on exec and its standard streams are not",
       "101 openat(AT_FDCWD, \"/var/lib\", O_RDONLY|O_DIRECTORY) = 6</var/lib>\n"
       "101 openat(AT_FDCWD, \"/dev/null\", O_RDWR|O_CLOEXEC) = 7</dev/null>\n"
       "101 dup2(7</dev/null>, 0) = 0</dev/null>\n"
       "101 dup2(6</var/lib>, 4) = 4</var/lib>\n"
       "101 dup2(9<socket:[77]>, 3) = 3<socket:[77]>\n"
       "101 close_range(5, 4294967295, CLOSE_RANGE_CLOEXEC) = 0\n" + made + ends,
       {{"execveat " + kPerson, "descriptor 4 of root's on /var/lib"}}},
      {"root's own descriptor as its link, or root's file as its standard output",
       "101 openat(AT_FDCWD, \"/var/log/x\", O_WRONLY|O_CLOEXEC) = 6</var/log/x>\n"
       "101 dup2(6</var/log/x>, 1) = 1</var/log/x>\n"
       "101 dup2(6</var/log/x>, 3) = 3</var/log/x>\n" + made + ends,
       {{"execveat " + kPerson, "descriptor 1 of root's on /var/log/x"}}},
      {"ended after root", made + "100 exit_group(0) = ?\n101 exit_group(0) = ?\n",
       {{"exit_group " + kInstaller, "still runs"}}},
      {"running on when the record ends", made + "100 exit_group(0) = ?\n100 +++ exited with 0 +++\n",
       {{"exit_group " + kInstaller, "runs on past the record"}}},
      {"killed before root's end, which a thread of root's began",
       made + "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD) = 103\n"
              "101 +++ killed by SIGKILL +++\n103 exit_group(0) = ?\n",
       {}},
      {"killed by root through its pidfd before root's end, its own end past the record",
       made + "100 pidfd_open(101, 0) = 7<anon_inode:[pidfd]>\n"
              "100 pidfd_send_signal(7<anon_inode:[pidfd]>, SIGKILL, NULL, 0) = 0\n100 exit_group(0) = ?\n",
       {}},
      {"root's SIGKILL to another process, or a kill that failed, is no end of it",
       made + "100 pidfd_open(101, 0) = 7<anon_inode:[pidfd]>\n100 pidfd_open(55, 0) = 8<anon_inode:[pidfd]>\n"
              "100 pidfd_send_signal(8<anon_inode:[pidfd]>, SIGKILL, NULL, 0) = 0\n"
              "100 pidfd_send_signal(7<anon_inode:[pidfd]>, SIGKILL, NULL, 0) = -1 ESRCH (No such process)\n"
              "100 pidfd_send_signal(7<anon_inode:[pidfd]>, SIGTERM, NULL, 0) = 0\n100 exit_group(0) = ?\n",
       {{"exit_group " + kInstaller, "runs on past the record"}}},
      {"root's thread ends the run first", made +
           "100 clone(child_stack=0x7f00, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD) = 103\n"
           "103 exit_group(0) = ?\n101 +++ killed by SIGKILL +++\n",
       {{"exit_group " + kInstaller, "(pid 101)"}}},
  };
  for (const Case& c : cases) {
    // Judged with the user whose group is 4321, so setgroups(1, [4321]) matches and any other list
    // does not.
    std::vector<std::string> found = root_run::Judge(Fill(root + c.calls), user, rules).offences;
    // The count is asserted first, so the indexed comparisons below never step past either vector.
    ASSERT_EQ(found.size(), c.offences.size()) << c.name << "\n" << testing::PrintToString(found);
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i < found.size(); ++i) {
      // rfind at position 0 is a prefix test: each line must start with "1x <call> <path>  (".
      EXPECT_EQ(found[i].rfind("1x " + c.offences[i].first + "  (", 0), 0u) << c.name << ": " << found[i];
      // The expected part of the reason is filled, so a "$U" in it would match the judged uid.
      EXPECT_NE(found[i].find(Fill(c.offences[i].second)), std::string::npos) << c.name << ": " << found[i];
    }
  }
  // With empty rules, missing setgroups and no-new-privileges, and no end of 101, still give
  // nothing.
  EXPECT_EQ(root_run::Judge(Fill(root + gid + uid + start + "100 exit_group(0) = ?\n"), user, {}).offences,
            std::vector<std::string>{})
      << "judged only as the rules say";
}

// What is left below the machine's trees is root's to change alone: by mode bits and by access
// ACL; a link's and a socket's mode and the tree itself are not judged.
TEST_F(RootRunSteps, AnEntryBelowAMachineTreeThatOthersMayWriteIsListed) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "sub");
  // The tree itself is 0777, yet only entries below it are judged, which the expected list shows.
  ASSERT_EQ(chmod(tree.c_str(), 0777), 0);
  // The mode of each entry decides the expected lines: 0644 none, 0666 and the 01777 folder both
  // group and others, 0664 group only.
  std::vector<std::pair<std::string, mode_t>> files = {
      {"sub/root-only", 0644}, {"sub/others", 0666}, {"group", 0664}, {"sticky", 01777}};
  for (const auto& [name, mode] : files) {
    // "sticky" is a folder, so the sticky bit applies to a directory as in real trees.
    if (name == "sticky") {
      fs::create_directory(tree / name);
    } else {
      std::ofstream(tree / name) << "x";
    }
    ASSERT_EQ(chmod((tree / name).c_str(), mode), 0);
  }
  fs::create_symlink("sub/root-only", tree / "link");
  // A socket made by mknod, then chmod 0666, shows that a socket's mode is not judged.
  ASSERT_EQ(mknod((tree / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(chmod((tree / "socket").c_str(), 0666), 0);
  // A fifo is judged like a file: its 0622 gives both a group and an others line.
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod((tree / "fifo").c_str(), 0622), 0);
  // The judge's group line names the owning group's gid and the mode in octal.
  const std::string group = "is writable by its group " + std::to_string(getgid());
  std::vector<std::string> expected = {"fifo " + group + " (0622)", "fifo is writable by others (0622)",
                                       "group " + group + " (0664)", "sticky " + group + " (1777)",
                                       "sticky is writable by others (1777)", "sub/others " + group + " (0666)",
                                       "sub/others is writable by others (0666)"};
  if (acls_) {
    // Write for a named user, for root's group, for a named user but masked, for the owning group
    // through its entry.
    const std::vector<std::pair<std::string, std::vector<testing_support::AclEntry>>> acls = {
        {"acl-user", {{ACL_USER, 7, Other()}}},
        {"acl-roots-group", {{ACL_GROUP, 7, 0}}},
        {"acl-masked", {{ACL_USER, 7, Other()}}},
        {"acl-group", {{ACL_GROUP, 7, OthersGroup()}, {ACL_GROUP_OBJ, 7, 0}}}};
    // acl-masked gets mask 5, which stops its named user's write. acl-roots-group gives write to
    // gid 0 only, which the expected list leaves out. acl-group's owning-group entry shows up as
    // mode 0775 because the group bits show the mask.
    for (const auto& [name, entries] : acls) {
      std::ofstream(tree / name) << "x";
      ASSERT_TRUE(testing_support::SetAccessAcl(tree / name, entries, name == "acl-masked" ? 5 : 7)) << name;
    }
    expected.insert(expected.end(),
                    {"acl-group is writable by group " + std::to_string(OthersGroup()) + " through its ACL",
                     "acl-group " + group + " (0775)",
                     "acl-user is writable by uid " + std::to_string(Other()) + " through its ACL"});
  }
  std::vector<std::string> found;
  // The missing root simply yields nothing rather than failing the walk.
  for (const std::string& line : root_run::WritableByOthers({tree, dir_ / "missing"})) {
    // Each line is "<path> <reason>". Since the reasons contain no '/', lexically_relative keeps
    // the reason inside the last component: "/t/tree/sub/others is writable…" becomes "sub/others
    // is writable…".
    found.push_back(fs::path(line).lexically_relative(tree).string());
  }
  // Both sides are sorted because the walk's order is not part of what is checked.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// The user's files each get a mark of their own that keeps them what they were (a database
// stays one, a JSON file is left out); a copy of one into a machine tree is found by its mark,
// whatever was added around it, and a link is followed neither way.
TEST(RootRunMarks, ACopyOfTheUsersFileIsFoundByItsMark) {
  const fs::path dir = testing_support::SandboxRootOfTest() / "marks";
  // Clears the previous run's files, since Put changes the user's files in place.
  fs::remove_all(dir);
  const fs::path user = dir / "user";
  const fs::path machine = dir / "machine";
  fs::create_directories(user / "sub");
  fs::create_directories(machine);
  std::ofstream(user / "notes.txt") << "a=1\n";
  std::ofstream(user / "empty").close();
  // Seven bytes written in binary; the length argument makes std::string keep the embedded zero
  // bytes that a C string would cut.
  std::ofstream(user / "sub/deeper.bin", std::ios::binary) << std::string("\x7f" "ELF\0\1\2", 7);
  std::ofstream(user / "settings.json") << "  {\"a\": 1}";
  std::ofstream(dir / "outside.txt") << "outside\n";
  // The link points outside the marked folder, and the file behind it must stay untouched.
  fs::create_symlink(dir / "outside.txt", user / "link");
  {
    // The database is written and closed in its own scope, so it is complete on disk before
    // marking.
    SQLite::Database db((user / "hive.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('kept')");
  }

  // Put marks every regular file below the given folders; files it must leave alone are listed
  // with a reason instead.
  const root_run::UserMarks marks = root_run::UserMarks::Put({user});
  std::vector<std::string> marked;
  for (const auto& m : marks.marked()) marked.push_back(m.file.lexically_relative(user).string());
  std::sort(marked.begin(), marked.end());
  // The link is not followed, and the JSON file is left out, so four files are marked.
  EXPECT_EQ(marked, std::vector<std::string>({"empty", "hive.db", "notes.txt", "sub/deeper.bin"}));
  ASSERT_EQ(marks.left_out().size(), 1u);
  EXPECT_NE(marks.left_out()[0].find("settings.json: JSON"), std::string::npos) << marks.left_out()[0];
  EXPECT_EQ(testing_support::ReadText(dir / "outside.txt"), "outside\n");
  // The mark is appended after the file's own text, so notes.txt still begins with its original
  // "a=1\n".
  EXPECT_EQ(testing_support::ReadText(user / "notes.txt").rfind("a=1\n# kestrim-mark-", 0), 0u);
  {
    SQLite::Database db((user / "hive.db").string(), SQLite::OPEN_READONLY);
    // The mark must leave the database valid and its row readable, or the user's program could
    // break on it.
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(db.execAndGet("SELECT x FROM t").getString(), "kept");
  }

  // Copies with a byte added before or after, the database whole, and what is no copy.
  std::ofstream(machine / "notes.copy") << testing_support::ReadText(user / "notes.txt") << "!";
  // A leading "#" shows that bytes before the content do not hide the copy either.
  std::ofstream(machine / "deeper.copy", std::ios::binary) << "#" << testing_support::ReadText(user / "sub/deeper.bin");
  fs::create_directories(machine / "lib");
  fs::copy_file(user / "hive.db", machine / "lib/hive.copy");
  fs::copy_file(user / "settings.json", machine / "settings.copy");
  // Same text as the original but without its mark, so it is no copy.
  std::ofstream(machine / "own") << "a=1\n";
  // A link into the user's folder is not followed, so it is not reported as a copy.
  fs::create_symlink(user / "notes.txt", machine / "link");
  std::vector<std::string> found = marks.FoundIn({machine});
  // "<copy's name>/<user's file's name>"
  for (std::string& line : found) {
    // Each line starts with the copy's path and ends with the user's file's path. The first
    // token's file name plus everything from the last '/' gives, for example,
    // "deeper.copy/deeper.bin". This relies on the copy's path containing no space.
    line = fs::path(line.substr(0, line.find(' '))).filename().string() + line.substr(line.rfind('/'));
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, std::vector<std::string>({"deeper.copy/deeper.bin", "hive.copy/hive.db", "notes.copy/notes.txt"}));
}

// A checkout below /tmp: the fresh /tmp of the machine would hide its programs, so the machine
// binds the reachable folders back, read-only, and the user can start a program from there; the
// machine's processes are its own.
TEST(RootRunMachine, KeepsAFolderBelowTheFreshTmpReachable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace";
  // mkdtemp fills in the six X's and makes the folder 0700.
  char templ[] = "/tmp/kestrim-reach-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path reach = templ;
  // 0755 lets uid 65534 traverse the folder and run its program.
  ASSERT_EQ(chmod(reach.c_str(), 0755), 0);
  fs::copy_file("/bin/true", reach / "true");
  const fs::path keep = testing_support::SandboxRootOfTest() / "machine-test";
  fs::create_directories(keep / "machine");
  // Uid and gid 65534 stand for the user; the name and home are only the machine's account data.
  const root_run::Account account{65534, 65534, "kestrimtest", "/home/kestrimtest"};

  const pid_t machine = fork();
  ASSERT_GE(machine, 0);
  if (machine == 0) {
    // The last argument lists folders to bind back under the fresh /tmp.
    const root_run::Entry entry = root_run::EnterPrivateMachine(account, keep, keep / "machine", {reach});
    if (!entry.done) {
      fprintf(stderr, "no private machine: %s\n", entry.why.c_str());
      // 77 is read by the parent as "skip", 78 as a failure.
      _exit(entry.refused ? 77 : 78);
    }
    // The fresh /tmp covers everything else that was there.
    if (access("/tmp", F_OK) != 0 || access(keep.c_str(), W_OK) != 0) _exit(79);
    // The bind must be read-only, so the create must fail with EROFS in particular; success, or
    // any other error, exits 80.
    const int written = open((reach / "new").c_str(), O_WRONLY | O_CREAT, 0600);
    if (written >= 0 || errno != EROFS) _exit(80);
    // Its /proc shows its own processes alone: its init and this one.
    int processes = 0;
    // Counts entries of /proc whose names are all digits, i.e. process ids.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      processes += entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
    }
    // Two processes: the machine's init and this process.
    if (processes != 2) _exit(84);
    const pid_t user = fork();
    if (user == 0) {
      // setgroups and setresgid need privilege, so they come before setresuid; after the uid drop
      // they would fail.
      if (setgroups(0, nullptr) != 0 || setresgid(account.gid, account.gid, account.gid) != 0 ||
          setresuid(account.uid, account.uid, account.uid) != 0) {
        _exit(81);
      }
      const std::string program = (reach / "true").string();
      // execl only returns on failure, which gives exit code 82.
      execl(program.c_str(), program.c_str(), nullptr);
      _exit(82);
    }
    int status = 0;
    // The program's own exit code is passed up, so /bin/true's 0 means success. 83 covers a failed
    // fork or wait or an abnormal end.
    _exit(user > 0 && waitpid(user, &status, 0) == user && WIFEXITED(status) ? WEXITSTATUS(status) : 83);
  }
  int status = 0;
  ASSERT_EQ(waitpid(machine, &status, 0), machine);
  // The folder is removed before the asserts below, which would otherwise return early and leave
  // it in /tmp.
  fs::remove_all(reach);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 from EnterPrivateMachine means this host gives no private machine; the test is skipped
  // rather than failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private machine here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "79: the test's folder is gone, 80: the reachable folder is writable, 82: the user cannot start its program, "
         "84: the machine's /proc shows other processes";
}

}  // namespace
