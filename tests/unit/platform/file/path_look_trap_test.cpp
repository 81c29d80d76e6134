// The trap the tests set for a look by path (tests/support/path_look_trap.h) catches each call
// it watches: a child's look at the trapped folder by path dies with SIGSYS, the same look
// elsewhere, and from a held descriptor of the folder, goes on.
#include "tests/support/path_look_trap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// How a child ended: "SIGSYS", another signal, or its exit code.
std::string InAChild(const fs::path& trapped, const std::function<void()>& look) {
  const pid_t kid = fork();
  if (kid < 0) return "no child";
  if (kid == 0) {
    if (!testing_support::DieAtALookByPath({trapped})) _exit(10);
    look();
    _exit(0);
  }
  int status = 0;
  while (waitpid(kid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSYS ? "SIGSYS" : strsignal(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Each watched call made raw, naming `path` from folder `dir` (AT_FDCWD, or a held one).
using Call = std::function<long(long nr, int dir, const char* path)>;
const std::map<std::string, Call>& Calls() {
  static const std::map<std::string, Call> calls = [] {
    const auto stat_of = [](long nr, int, const char* path) {
      struct stat st {};
      return syscall(nr, path, &st);
    };
    const auto readlink_of = [](long nr, int, const char* path) {
      char target[256];
      return syscall(nr, path, target, sizeof target);
    };
    std::map<std::string, Call> made;
    made["stat"] = stat_of;
    made["lstat"] = stat_of;
    made["access"] = [](long nr, int, const char* path) { return syscall(nr, path, F_OK); };
    made["open"] = [](long nr, int, const char* path) { return syscall(nr, path, O_RDONLY | O_CLOEXEC); };
    made["statfs"] = [](long nr, int, const char* path) {
      struct statfs fs {};
      return syscall(nr, path, &fs);
    };
    made["readlink"] = readlink_of;
    made["newfstatat"] = [](long nr, int dir, const char* path) {
      struct stat st {};
      return syscall(nr, static_cast<long>(dir), path, &st, 0);
    };
    made["statx"] = [](long nr, int dir, const char* path) {
      struct statx st {};
      return syscall(nr, static_cast<long>(dir), path, 0, STATX_BASIC_STATS, &st);
    };
    made["faccessat"] = [](long nr, int dir, const char* path) { return syscall(nr, static_cast<long>(dir), path, F_OK); };
    made["faccessat2"] = [](long nr, int dir, const char* path) { return syscall(nr, static_cast<long>(dir), path, F_OK, 0); };
    made["openat"] = [](long nr, int dir, const char* path) { return syscall(nr, static_cast<long>(dir), path, O_RDONLY | O_CLOEXEC); };
    made["openat2"] = [](long nr, int dir, const char* path) {
      open_how how{};
      how.flags = O_RDONLY | O_CLOEXEC;
      return syscall(nr, static_cast<long>(dir), path, &how, sizeof how);
    };
    made["readlinkat"] = [](long nr, int dir, const char* path) {
      char target[256];
      return syscall(nr, static_cast<long>(dir), path, target, sizeof target);
    };
    return made;
  }();
  return calls;
}

TEST(PathLookTrap, EachWatchedLookAtTheFolderByPathDiesAndNoOtherDoes) {
  const fs::path root = testing_support::SandboxRootOfTest();
  const fs::path trapped = root / "mount";
  const fs::path elsewhere = root / "elsewhere";
  for (const fs::path& folder : {trapped, elsewhere}) {
    fs::create_directories(folder);
    std::ofstream(folder / "file") << "x";
    fs::create_symlink("file", folder / "link");
  }
  // glibc's own stat, as the code under test calls it.
  EXPECT_EQ(InAChild(trapped, [&] {
              struct stat st {};
              stat((trapped / "file").c_str(), &st);
            }),
            "SIGSYS");
  EXPECT_EQ(InAChild(trapped, [&] {
              struct stat st {};
              if (stat((elsewhere / "file").c_str(), &st) != 0) _exit(1);
            }),
            "exit 0");
  for (const testing_support::PathLookCall& call : testing_support::PathLookCalls()) {
    SCOPED_TRACE(call.name);
    const auto made = Calls().find(call.name);
    ASSERT_NE(made, Calls().end()) << "a watched call with no case here";
    const int nr = seccomp_syscall_resolve_name(call.name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this machine
    const std::string name = call.name;
    const char* entry = name.find("readlink") != std::string::npos ? "link" : "file";
    const Call& look = made->second;
    // The folder itself, an entry by its absolute path, and one relative to the working folder.
    EXPECT_EQ(InAChild(trapped, [&] { look(nr, AT_FDCWD, trapped.c_str()); }), "SIGSYS");
    EXPECT_EQ(InAChild(trapped, [&] { look(nr, AT_FDCWD, (trapped / entry).c_str()); }), "SIGSYS");
    EXPECT_EQ(InAChild(trapped,
                       [&] {
                         if (chdir(root.c_str()) != 0) _exit(2);
                         look(nr, AT_FDCWD, (fs::path("mount") / entry).c_str());
                       }),
              "SIGSYS");
    // Elsewhere the call goes on, and answers.
    EXPECT_EQ(InAChild(trapped, [&] { _exit(look(nr, AT_FDCWD, (elsewhere / entry).c_str()) < 0 ? 1 : 0); }),
              "exit 0");
    // From a held descriptor of the folder: a walk's step, judged by the code under test.
    if (call.from_a_fd) {
      EXPECT_EQ(InAChild(trapped,
                         [&] {
                           const int held = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                           const int dir = openat(held, "mount", O_PATH | O_DIRECTORY | O_CLOEXEC);
                           _exit(dir < 0 || look(nr, dir, entry) < 0 ? 1 : 0);
                         }),
                "exit 0");
    }
  }
}

}  // namespace
