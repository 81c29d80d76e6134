#include "installer/services/ui_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/frontend/install_ui.h"
#include "installer/toast/system_toast.h"
#include "tests/support/display_server.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DisplayServer;

constexpr int kNoNamespace = 77;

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

// A stand-in for a program started for the user: it notes the uid it runs as in /tmp/ran-<name>.
void NotingStandIn(const fs::path& program, const std::string& name) {
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nid -u > /tmp/.ran-" << name << ".$$ && mv /tmp/.ran-" << name << ".$$ /tmp/ran-"
                         << name << "\n";
  chmod(program.c_str(), 0755);
}

// The uid a stand-in noted; empty when it has not run within the bound.
std::string RanAs(const std::string& name, std::chrono::milliseconds bound) {
  const fs::path note = "/tmp/ran-" + name;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    std::string uid;
    if (std::ifstream(note) >> uid) return uid;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

// Root as the interactive user outside a sandbox root, in mount and network namespaces of its
// own (the abstract socket names are the network namespace's): the X server of display 42
// listens on its abstract socket and its socket file as user 65534, whose process holds its
// lock. What the run starts for the user (the UI process, the window's link, the store client, a
// notification) runs as the server's user, or not at all once the server is root's, listening
// on its socket file only, and user 65533 binds the abstract name a client tries first. The
// first failure is written to `report`.
bool RootAtTheDesk(std::string& report) {
  const auto fail = [&report](const std::string& what) {
    report = what;
    return false;
  };
  const fs::path sockets = "/tmp/.X11-unix";
  mkdir(sockets.c_str(), 01777);
  std::unique_ptr<DisplayServer> server =
      DisplayServer::Start(sockets / "X42", DisplayServer::Kind::kAbstractAndPath, 65534);
  if (!server) return fail("no stand-in X server");
  // The server's process holds the display's lock, as the user's.
  const auto server_process = testing_support::IdleProcess::Start(65534);
  if (!server_process || !testing_support::WriteXLock("/tmp/.X42-lock", server_process->pid(), 65534)) {
    return fail("no lock of the stand-in X server");
  }
  for (const char* name : {"KESTRIM_SYSROOT", "PKEXEC_UID", "SUDO_UID", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    unsetenv(name);
  }
  setenv("DISPLAY", ":42", 1);
  setenv("HOME", "/tmp", 1);
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);

  UiProcess::SetProgramForTest(WaitingStandIn("/tmp"));
  NotingStandIn("/usr/local/bin/xdg-open", "xdg-open");
  NotingStandIn("/usr/local/bin/notify-send", "notify-send");
  base::ProductPaths& paths = base::ProductPaths::Instance();
  paths.Init("Kestrim");
  const std::string key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
  if (!base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "Version", "3.1.0.0")) return fail("no registry");
  NotingStandIn(paths.default_install_dir / "Application/3.1.0.0/KestrimStore.exe", "store");

  const WindowServices services = CompleteWindowServices({});
  const auto toast = system_toast::MakeNotifySendBackend("/usr/local/bin/notify-send");
  toast->Initialize("test", "test");
  const struct {
    const char* name;
    std::function<bool()> start;
  } kStarts[] = {
      {"xdg-open", [&] { return services.open_link(kTermsUrl); }},
      {"store", [&] { return services.launch_market_ex("kestrim://client/windowActive", true); }},
      {"notify-send", [&] { return toast->Show("first", "second"); }},
  };

  std::string failure;
  std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
  if (!ui) return fail("no UI process: " + failure);
  const uid_t uid = UidOf(ui->pid());
  ui->End(0ms);
  if (uid != 65534) return fail("the UI process ran as " + std::to_string(uid));
  for (const auto& start : kStarts) {
    if (!start.start()) return fail(std::string(start.name) + " not started");
    if (const std::string as = RanAs(start.name, 10s); as != "65534") return fail(start.name + (" ran as " + as));
    fs::remove("/tmp/ran-" + std::string(start.name));
  }

  // The server is root's, on its socket file only (-nolisten local), and another user binds the
  // abstract name: nobody to start anything for, and the log says whose display it is.
  server.reset();
  server = DisplayServer::Start(sockets / "X42", DisplayServer::Kind::kPath, 0);
  const auto squatter = DisplayServer::Start(sockets / "X42", DisplayServer::Kind::kAbstract, 65533);
  if (!server || !squatter) return fail("no stand-in X server of root's");
  if (UiProcess::Start(failure)) return fail("a UI process started for root");
  if (failure.find("no ordinary user owns the display (root's X server listens at /tmp/.X11-unix/X42)") ==
      std::string::npos) {
    return fail("no reason: " + failure);
  }
  for (const auto& start : kStarts) {
    if (start.start()) return fail(std::string(start.name) + " started for root");
  }
  for (const auto& start : kStarts) {
    if (const std::string as = RanAs(start.name, 0ms); !as.empty()) return fail(start.name + (" ran as " + as));
  }
  return true;
}

TEST(UiProcess, RootAtTheDeskDrawsAsTheDisplaysOwnerOrNotAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "root at the desk needs root and namespaces of its own";
  if (getpwuid(65534) == nullptr) GTEST_SKIP() << "no user 65534 to own the display";
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Fresh folders over every one the run writes or starts from; the rest of the machine stays.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(kNoNamespace);
    }
    for (const char* folder : {"/tmp", "/opt", "/var/lib", "/usr/local/bin"}) {
      const char* mode = std::string_view(folder) == "/tmp" ? "mode=1777" : "mode=0755";
      if (mount("tmpfs", folder, "tmpfs", 0, mode) != 0) _exit(kNoNamespace);
    }
    std::string report;
    const bool passed = RootAtTheDesk(report);
    (void)!write(pipe_fds[1], report.data(), report.size());
    _exit(passed ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount and network namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
