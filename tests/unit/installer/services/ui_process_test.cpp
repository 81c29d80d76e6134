#include "installer/services/ui_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A UI process that only waits: what it was given is read from /proc while it runs.
fs::path WaitingStandIn(const fs::path& folder) {
  const fs::path script = folder / "ui-stand-in";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  chmod(script.c_str(), 0755);
  return script;
}

std::string FdLink(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec).string();
}

// The real uid of a process, from its status.
uid_t UidOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return 0;
}

// Root's own standard streams may be a file only root may write: any process of the user's uid
// could take them from the UI process, so it gets /dev/null instead.
TEST(UiProcess, ItsStandardStreamsAreNotOurs) {
  const fs::path root = testing_support::SandboxRootOfTest();
  UiProcess::SetProgramForTest(WaitingStandIn(root));
  const int output = open((root / "root-only.log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  const int saved[3] = {dup(0), dup(1), dup(2)};
  for (int fd = 0; fd < 3; ++fd) dup2(output, fd);
  std::string failure;
  std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  close(output);
  UiProcess::SetProgramForTest({});
  ASSERT_TRUE(ui) << failure;
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(FdLink(ui->pid(), fd), "/dev/null") << "descriptor " << fd;
  ui->End(0ms);
}

bool MakeSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool made = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return made;
}

enum RootCase : int {
  kPassed = 0,
  kNoNamespace = 77,
  kNotStarted = 10,
  kRanAsAnother = 11,
  kStartedForRoot = 12,
  kNoReason = 13,
};

// Root as the interactive user outside a sandbox root, in a mount namespace of its own whose
// /tmp holds the X server's socket of display 42.
int RootAtTheDesk() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return kNoNamespace;
  }
  const fs::path sockets = "/tmp/.X11-unix";
  const fs::path socket = sockets / "X42";
  if (mkdir(sockets.c_str(), 01777) != 0 || !MakeSocket(socket) || chown(socket.c_str(), 65534, 65534) != 0) {
    return kNoNamespace;
  }
  for (const char* name : {"KESTRIM_SYSROOT", "PKEXEC_UID", "SUDO_UID", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    unsetenv(name);
  }
  setenv("DISPLAY", ":42", 1);
  UiProcess::SetProgramForTest(WaitingStandIn("/tmp"));
  std::string failure;
  std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
  if (!ui) return kNotStarted;
  const uid_t uid = UidOf(ui->pid());
  ui->End(0ms);
  if (uid != 65534) return kRanAsAnother;
  // The server's socket is root's, as with a server root started: nobody to draw as.
  if (chown(socket.c_str(), 0, 0) != 0) return kNoNamespace;
  if (UiProcess::Start(failure)) return kStartedForRoot;
  return failure.find("no ordinary user owns the display") != std::string::npos ? kPassed : kNoReason;
}

TEST(UiProcess, RootAtTheDeskDrawsAsTheDisplaysOwnerOrNotAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "root at the desk needs root and a mount namespace";
  if (getpwuid(65534) == nullptr) GTEST_SKIP() << "no user 65534 to own the display";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RootAtTheDesk());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << "10 not started, 11 another user, 12 started for root, 13 no reason";
}

}  // namespace
