// A real root install for another user (no sandbox root), as after pkexec: every system call
// that a process running as root makes by a path must name a path whose every step only root
// can change. The run happens in a private machine (a private mount namespace with fresh
// folders, tests/e2e/root_run/private_machine.h) against the demo services, silently, with the
// calling product listening as the user, all under "strace -f"; the paths are judged right
// after the run, while the machine still stands.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "tests/e2e/install/demo_install.h"
#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/private_machine.h"

extern char** environ;

namespace {

using namespace e2e;

// The user the root run is for: "nobody"'s uid, with an account of the test's making.
const root_run::Account kUser{65534, 65534, "kestrimtest", "/home/kestrimtest"};

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `argv` with `env`, standard output and error into `output`; as `account` when given.
pid_t StartAs(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output,
            const root_run::Account* account) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir("/") != 0) _exit(120);
  if (account != nullptr && (setgroups(0, nullptr) != 0 || setresgid(account->gid, account->gid, account->gid) != 0 ||
                             setresuid(account->uid, account->uid, account->uid) != 0)) {
    _exit(121);
  }
  execve(argv[0].c_str(), Pointers(argv).data(), Pointers(env).data());
  _exit(122);
}

// The exit code, or nothing at the time-out (the process group is then killed).
std::optional<int> WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The variables of this process that every program of the run keeps: the installer's settings
// (not the sandbox root) and a sanitizer run's options.
std::vector<std::string> KeptEnvironment() {
  std::vector<std::string> kept;
  for (char** var = environ; *var != nullptr; ++var) {
    const std::string text = *var;
    if ((text.rfind("KESTRIM_", 0) == 0 && text.rfind("KESTRIM_SYSROOT=", 0) != 0) ||
        text.rfind("TSAN_OPTIONS=", 0) == 0 || text.rfind("UBSAN_OPTIONS=", 0) == 0) {
      kept.push_back(text);
    } else if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
      // The leak check stops the world with ptrace, which a traced process cannot.
      kept.push_back(text + ":detect_leaks=0");
    }
  }
  return kept;
}

// A socket bound as the user in `channel` by a process that then ended: nothing listens on it.
bool PlantDeadReceiver(const fs::path& channel) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kUser.gid, kUser.gid, kUser.gid) != 0 ||
        setresuid(kUser.uid, kUser.uid, kUser.uid) != 0) {
      _exit(1);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (channel / (std::to_string(getpid()) + ".0")).string();
    if (path.size() >= sizeof(address.sun_path)) _exit(2);
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    _exit(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 3);
  }
  return pid > 0 && WaitFor(pid, 10s) == 0;
}

class RootRun : public DemoInstall {
 protected:
  // The files the run leaves in the test's folder.
  fs::path Skipped() const { return work_ / "skipped.txt"; }
  fs::path Failed() const { return work_ / "failed.txt"; }
  fs::path ExitCode() const { return work_ / "installer-exit.txt"; }
  fs::path Offences() const { return work_ / "offences.txt"; }
  fs::path InstallLog() const { return work_ / "install.log"; }
  fs::path Record() const { return work_ / "strace.txt"; }
  fs::path Judged() const { return work_ / "judgement.txt"; }

  // In the child that makes the private machine: the run and the judgement. 0 when judged, 77
  // when the machine cannot be made here, 78 when the run could not be made.
  int RunInPrivateMachine(const std::string& strace) {
    const fs::path scratch = work_ / "machine";
    fs::create_directories(scratch);
    const root_run::Entry entry = root_run::EnterPrivateMachine(kUser, testing_support::SandboxRootOfTest(), scratch);
    if (!entry.done) {
      std::ofstream(entry.refused ? Skipped() : Failed()) << entry.why;
      return entry.refused ? 77 : 78;
    }
    const fs::path runtime = root_run::RuntimeFolder(kUser);
    std::vector<std::string> base = KeptEnvironment();

    // The calling product, as the user, listening on its channel in the user's runtime folder.
    std::vector<std::string> user_env = base;
    user_env.insert(user_env.end(),
                    {"PATH=/usr/bin:/bin", "HOME=" + kUser.home.string(), "XDG_RUNTIME_DIR=" + runtime.string()});
    const pid_t listener = StartAs({BinPath("kestrim-ipc-peer").string(), "listen", "--as", "20001", "--timeout-ms",
                                  "120000"},
                                 user_env, "/dev/null", &kUser);
    fs::path channel;
    const bool listening = testing_support::WaitUntil([&] {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(runtime / "quorvix" / "ipc", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_socket(ec)) channel = it->path().parent_path();
      }
      return !channel.empty();
    }, 30s);
    if (!listening) {
      std::ofstream(Failed()) << "the calling product's listener did not start";
      kill(-listener, SIGKILL);
      return 78;
    }
    // Beside it, the socket of an earlier receiver of the user's that has gone: what root does
    // about a dead receiver is judged too.
    if (!PlantDeadReceiver(channel)) {
      std::ofstream(Failed()) << "no dead receiver could be left in " << channel;
      kill(-listener, SIGKILL);
      return 78;
    }

    // The installer as pkexec starts it: root's own variables, the user's uid, and the session
    // variables the elevation carries across.
    std::vector<std::string> root_env = base;
    root_env.insert(root_env.end(),
                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh",
                     "PKEXEC_UID=" + std::to_string(kUser.uid), "XDG_RUNTIME_DIR=" + runtime.string(),
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string()});
    std::vector<std::string> argv = root_run::RecordArguments(Record().string());
    argv.insert(argv.begin(), strace);
    argv.insert(argv.end(), {"--", installer_.string(), "--disable-self-update", "1"});
    const pid_t traced = StartAs(argv, root_env, work_ / "installer-output.txt", nullptr);
    const std::optional<int> code = WaitFor(traced, 120s);
    std::ofstream(ExitCode()) << (code ? std::to_string(*code) : "still running after 120 s");
    kill(-listener, SIGTERM);
    WaitFor(listener, 5s);
    std::ofstream(InstallLog()) << ReadText(kUser.home / ".cache/Quorvix/Kestrim/kestrim_install.log");

    // The judgement, made while the machine still stands.
    const root_run::Judgement judgement = root_run::Judge(ReadText(Record()), {kUser.uid, {kUser.gid}});
    std::ofstream report(Offences());
    for (const std::string& offence : judgement.offences) report << offence << '\n';
    std::ofstream(Judged()) << judgement.Text();
    return 0;
  }
};

TEST_F(RootRun, NoRootCallByAPathTheUserCanChange) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the install runs as root for uid " << kUser.uid << " in a private mount namespace";
  }
  const std::string strace = FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/bootstrap.sh installs it)";

  work_ = testing_support::SandboxRootOfTest() / "e2e";
  fs::create_directories(work_);
  StartServices({});
  ASSERT_FALSE(HasFatalFailure());
  installer_ = work_ / "KestrimInstaller.exe";
  // Every writer of the run: the desktop and menu entries too.
  MakeInstaller({{"create_desktop_link", 1}, {"create_start_menu_link", 1}}, installer_);
  ASSERT_FALSE(HasFatalFailure());

  const pid_t machine = fork();
  ASSERT_GE(machine, 0);
  if (machine == 0) {
    int code = 78;
    try {
      code = RunInPrivateMachine(strace);
    } catch (const std::exception& e) {
      std::ofstream(Failed()) << e.what();
    }
    _exit(code);
  }
  const std::optional<int> code = WaitFor(machine, 200s);
  ASSERT_TRUE(code) << "the run in the private machine did not end";
  if (*code == 77) GTEST_SKIP() << "no private machine here: " << ReadText(Skipped());
  ASSERT_EQ(*code, 0) << ReadText(Failed());

  EXPECT_EQ(ReadText(ExitCode()), "0") << ReadText(work_ / "installer-output.txt") << ReadText(InstallLog());
  std::cout << ReadText(Judged());
  const std::string offences = ReadText(Offences());
  EXPECT_TRUE(offences.empty()) << "calls by root that name a path uid " << kUser.uid
                                << " can change (count, call, path, the step the user can change):\n"
                                << offences;
}

}  // namespace
