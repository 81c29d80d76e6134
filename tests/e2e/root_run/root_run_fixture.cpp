#include "tests/e2e/root_run/root_run_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"

extern char** environ;

namespace root_run {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool BecomeUser(const Account& account) {
  return setgroups(0, nullptr) == 0 && setresgid(account.gid, account.gid, account.gid) == 0 &&
         setresuid(account.uid, account.uid, account.uid) == 0;
}

// A listening stream socket bound at `address` (of `size` bytes); the descriptor or -1.
int Listen(const sockaddr_un& address, socklen_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

pid_t StartAs(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output,
              const Account* account) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir("/") != 0) _exit(120);
  if (account != nullptr && !BecomeUser(*account)) _exit(121);
  // Nothing of a run outlives the machine's first process (a change of ids clears the signal).
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(123);
  execve(argv[0].c_str(), Pointers(argv).data(), Pointers(env).data());
  _exit(122);
}

std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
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

std::chrono::milliseconds InMachine() { return testing_support::TimeLeft(2 * testing_support::KeptForTheEnd()); }

std::string KeepFailedRecords(const fs::path& work, const std::string& name) {
  std::string kept = (fs::temp_directory_path() / ("kestrim-failed-" + name + "-XXXXXX")).string();
  if (mkdtemp(kept.data()) == nullptr) return {};
  const auto copy_files = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      if (!entry.is_regular_file(ec) || entry.path().extension() == ".exe") continue;
      fs::create_directories(to, ec);
      fs::copy_file(entry.path(), to / entry.path().filename(), ec);
    }
  };
  copy_files(work, kept);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) copy_files(entry.path(), fs::path(kept) / entry.path().filename());
  }
  return kept;
}

bool AsUser(const Account& account, const std::function<bool()>& what) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool done = false;
    try {
      done = BecomeUser(account) && what();
    } catch (...) {
    }
    _exit(done ? 0 : 1);
  }
  return pid > 0 && WaitFor(pid, InMachine()) == 0;
}

RootRuns::RootRuns(fs::path folder) : started_(folder / "root-runs-started.txt"), judged_(folder / "root-runs-judged.txt") {
  fs::create_directories(folder);
}

pid_t RootRuns::Start(const std::string& strace, const std::vector<std::string>& recorder, const fs::path& record,
                      const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const fs::path& output) {
  return StartAs(Traced(strace, recorder, record, argv), env, output, nullptr);
}

std::vector<std::string> RootRuns::Traced(const std::string& strace, const std::vector<std::string>& recorder,
                                          const fs::path& record, const std::vector<std::string>& argv) {
  std::ofstream(started_, std::ios::app) << record.string() << '\n';
  std::vector<std::string> traced = {strace};
  traced.insert(traced.end(), recorder.begin(), recorder.end());
  traced.push_back("--");
  traced.insert(traced.end(), argv.begin(), argv.end());
  return traced;
}

Judgement RootRuns::Judge(const fs::path& record, const User& user, const Rules& rules) {
  Judgement judgement = root_run::Judge(testing_support::ReadText(record), user, rules);
  std::ofstream(judged_, std::ios::app) << record.string() << '\n';
  return judgement;
}

std::vector<std::string> RootRuns::Unjudged() const {
  std::vector<std::string> judged;
  std::istringstream judged_lines(testing_support::ReadText(judged_));
  for (std::string line; std::getline(judged_lines, line);) judged.push_back(line);
  std::vector<std::string> unjudged;
  std::istringstream started_lines(testing_support::ReadText(started_));
  for (std::string line; std::getline(started_lines, line);) {
    if (std::find(judged.begin(), judged.end(), line) == judged.end() && fs::exists(line)) unjudged.push_back(line);
  }
  return unjudged;
}

Rules RunRules(const fs::path& runtime) {
  return {.display_owner = std::nullopt,
          .display_programs = {},
          .root_environment = std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                       "LANG=C.UTF-8", "HOME=/root"},
          .takeover_folders = {},
          .person_environment = {"HOME=" + kUser.home.string(), "XDG_RUNTIME_DIR=" + runtime.string()},
          .person_space = {kUser.home.string(), runtime.string()},
          .own_sessions = true,
          .made_as_the_person = true,
          .mounts = MountTable::OfThisProcess()};
}

pid_t InstallerAtSetupGate(const fs::path& gate) {
  if (!testing_support::WaitUntil([&] { return fs::exists(gate / "started"); }, InMachine())) return 0;
  std::ifstream status("/proc/" + std::to_string(std::atoi(testing_support::ReadText(gate / "started").c_str())) + "/status");
  pid_t installer = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) installer = std::atoi(line.c_str() + 5);
  }
  return installer > 1 ? installer : 0;
}

bool InstallerEnded(pid_t pid) {
  return testing_support::ReadText("/proc/" + std::to_string(pid) + "/comm").rfind("KestrimInstall", 0) != 0;
}

std::string OpenSetupGate(const fs::path& gate) {
  std::string told;
  // "Setup.exe" opens its gate just after it said it started; one that never does leaves
  // nothing to open it for.
  int fifo = -1;
  testing_support::WaitUntil(
      [&] { return (fifo = open((gate / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, InMachine());
  if (fifo < 0 || write(fifo, "go\n", 3) != 3) told += ", Setup.exe was not waiting at its gate";
  if (fifo >= 0) close(fifo);
  if (!testing_support::WaitUntil([&] { return fs::exists(gate / "done"); }, InMachine())) {
    told += ", Setup.exe did not end";
  }
  return told;
}

bool SendCallersStop(const std::vector<std::string>& env, const fs::path& output, const std::string& app,
                     const std::string& source) {
  nlohmann::json stop = {{"code", 2}, {"app_id", app}};
  if (!source.empty()) stop["source"] = source;
  // Until root takes it (its channel may not be up yet), within the test's time.
  while (InMachine() > 0ms) {
    const pid_t sent = StartAs({testing_support::BinPath("kestrim-ipc-peer").string(), "send", "--from", "20001",
                                "--to", "10008", "--msg", "50002", "--data", stop.dump()},
                               env, output, &kUser);
    if (WaitFor(sent, InMachine()) == 0) return true;
    usleep(200'000);
  }
  return false;
}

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

// A listening socket at the X socket file `name` (replacing one there); -1 when none.
int ListenAtPath(const std::string& name) {
  sockaddr_un path{};
  path.sun_family = AF_UNIX;
  name.copy(path.sun_path, name.size());
  unlink(name.c_str());
  return Listen(path, sizeof(path));
}

// Takes every connection to the listening sockets `fds` (-1 for none) and closes it at once:
// the client learns its peer when it connects, then finds no server, so a program of the
// person's that asks the display anything (xdg-open's xprop) gives up instead of waiting.
[[noreturn]] void ServeNothing(std::vector<int> fds) {
  std::erase(fds, -1);
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    if (poll(polled.data(), polled.size(), -1) < 0) continue;
    for (const pollfd& p : polled) {
      if ((p.revents & POLLIN) == 0) continue;
      const int client = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) close(client);
    }
  }
}

// Starts `what` in a child as `account`, killed when this process ends; the child's pid.
pid_t ChildAs(const Account& account, const std::function<void()>& what) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(account) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    what();
    _exit(4);
  }
  return pid;
}

// A child as `account` serving nothing on the sockets `listen` makes there; its pid once they
// all listen, else -1.
pid_t ServeAs(const Account& account, const std::function<std::vector<int>()>& listen) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ChildAs(account, [&] {
    close(ready[0]);
    const std::vector<int> fds = listen();
    if (std::find(fds.begin(), fds.end(), -1) != fds.end() || write(ready[1], "1", 1) != 1) _exit(2);
    close(ready[1]);
    ServeNothing(fds);
  });
  close(ready[1]);
  char byte = 0;
  const bool listening = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (listening) return pid;
  if (pid > 0) WaitFor(pid, 5s);
  return -1;
}

std::optional<UserDisplay> OpenUserDisplay(const Account& account, RootServer root) {
  // The machine's /tmp is its own, the abstract names and TCP ports are the host's: a number
  // nobody uses.
  const fs::path sockets = "/tmp/.X11-unix";
  std::error_code ec;
  fs::create_directories(sockets, ec);
  if (ec || chmod(sockets.c_str(), 01777) != 0) return std::nullopt;
  static const Account kRoot{0, 0, "root", "/root"};
  for (int n = 700 + getpid() % 200; n < 1700; ++n) {
    UserDisplay display;
    display.name = ":" + std::to_string(n);
    if (root == RootServer::kOnTcp && !(display.tcp = testing_support::DisplayServer::OnTcp(n))) continue;
    const std::string name = (sockets / ("X" + std::to_string(n))).string();
    display.pid = ServeAs(account, [&] {
      sockaddr_un abstract{};
      abstract.sun_family = AF_UNIX;
      name.copy(abstract.sun_path + 1, name.size());
      std::vector<int> fds = {Listen(abstract, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()))};
      if (root == RootServer::kNone && fds[0] >= 0) fds.push_back(ListenAtPath(name));
      return fds;
    });
    if (display.pid < 0) continue;
    // The display's lock names its server's process: the user's listener, or root's on TCP.
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    unlink(lock.c_str());
    if (root == RootServer::kNone && !testing_support::WriteXLock(lock, display.pid, account.uid)) return std::nullopt;
    if (root == RootServer::kOnTcp && !testing_support::WriteXLock(lock, getpid(), 0)) return std::nullopt;
    if (root != RootServer::kAtSocketFile) return display;
    display.root_pid = ServeAs(kRoot, [&] { return std::vector<int>{ListenAtPath(name)}; });
    if (display.root_pid > 0) return display;
    kill(display.pid, SIGKILL);
    WaitFor(display.pid, 5s);
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Whether something listens at the X socket `name` (its abstract name when `abstract`).
bool Answers(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + (abstract ? 1 : 0), name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool answered =
      fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size())) == 0;
  if (fd >= 0) close(fd);
  return answered;
}

// Whether something listens on 127.0.0.1 at TCP port `port`.
bool AnswersOnTcp(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool answered = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return answered;
}

// A real X server (Xvfb) of display `n` as `account` (root's own with none) with `options` (how
// it listens, "-nolock"); its pid once it listens where the options say (its socket file and
// abstract name unless "-nolisten unix" or "-nolisten local", TCP with "-listen tcp") and holds
// the display's lock unless "-nolock", else -1 (the number may be taken).
pid_t StartXServerWith(int n, const Account* account, const std::vector<std::string>& options, const fs::path& output) {
  std::vector<std::string> argv = {"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0", "640x480x24"};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto given = [&options](const std::string& first, const std::string& second) {
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == first && options[i + 1] == second) return true;
    }
    return false;
  };
  const bool unix_file = !given("-nolisten", "unix");
  const bool local = !given("-nolisten", "local");
  const bool tcp = given("-listen", "tcp");
  const bool lock = std::find(options.begin(), options.end(), "-nolock") == options.end();
  const pid_t pid = StartAs(argv, {}, output, account);
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  const auto deadline = std::chrono::steady_clock::now() + InMachine();
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    if ((!unix_file || Answers(name, false)) && (!local || Answers(name, true)) && (!tcp || AnswersOnTcp(6000 + n)) &&
        (!lock || access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)) {
      return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  WaitFor(pid, 0ms);
  return -1;
}

// The user's X server of display `n`, with its own lock file, listening on "unix" (the socket
// file) and "local" (the abstract name) unless `nolisten` names one, never on TCP.
pid_t StartXServer(int n, const Account& account, const char* nolisten, const fs::path& output) {
  std::vector<std::string> options = {"-nolisten", "tcp"};
  if (nolisten != nullptr) options.insert(options.end(), {"-nolisten", nolisten});
  return StartXServerWith(n, &account, options, output);
}

}  // namespace

std::optional<UserDisplay> OpenDesk(Desk desk, const Account& user, const Account& other, const fs::path& output) {
  UserDisplay display;
  if (desk == Desk::kRemote) {
    display.name = "kestrim-remote.example:0";
    return display;
  }
  const fs::path sockets = "/tmp/.X11-unix";
  std::error_code ec;
  fs::create_directories(sockets, ec);
  if (ec || chmod(sockets.c_str(), 01777) != 0 || access("/usr/bin/Xvfb", X_OK) != 0) return std::nullopt;
  // Numbers nobody uses: the machine's /tmp is its own, the abstract names and TCP ports are the
  // host's; the link's server takes the number after the display's.
  for (int n = 1700 + getpid() % 200; n < 2700; n += 2) {
    const std::string number = std::to_string(n);
    const std::string name = (sockets / ("X" + number)).string();
    const fs::path lock = "/tmp/.X" + number + "-lock";
    display = UserDisplay{};
    display.name = ":" + number;
    // `account` listening at the abstract name and at the socket file of the display named
    // `at` ("X<n>"): one process for both; a process that listens nowhere for neither.
    const auto listener_at = [&](const Account& account, bool abstract, bool file, const std::string& at) {
      const std::string path = (sockets / at).string();
      return ServeAs(account, [&] {
        std::vector<int> fds;
        if (abstract) {
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          path.copy(address.sun_path + 1, path.size());
          fds.push_back(Listen(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())));
        }
        if (file) fds.push_back(ListenAtPath(path));
        return fds;
      });
    };
    const auto other_at = [&](bool abstract, bool file) { return listener_at(other, abstract, file, "X" + number); };
    // A lock file at `at` naming `pid`, written by `account` as an X server writes it.
    const auto plant_lock = [&](const fs::path& at, pid_t pid, const Account& account) {
      unlink(at.c_str());
      return pid > 0 && testing_support::WriteXLock(at, pid, account.uid);
    };
    // The processes that make the desk, kept in `display.more` while they run.
    const auto keep = [&display](pid_t pid) {
      if (pid > 0) display.more.push_back(pid);
      return pid > 0;
    };
    bool ready = false;
    switch (desk) {
      case Desk::kNone:
      case Desk::kRemote:
        return std::nullopt;
      case Desk::kUsersServer:
        ready = keep(StartXServer(n, user, nullptr, output));
        break;
      case Desk::kOtherAtAbstract:
        ready = keep(StartXServer(n, user, "local", output)) && keep(other_at(true, false));
        break;
      case Desk::kOtherAtFile:
        ready = keep(StartXServer(n, user, "unix", output)) && keep(other_at(false, true));
        break;
      case Desk::kOtherAtBoth:
        // Root's server on TCP only (-listen tcp -nolisten unix -nolisten local) holds the lock.
        display.tcp = testing_support::DisplayServer::OnTcp(n);
        if (!display.tcp) continue;
        unlink(lock.c_str());
        if (!testing_support::WriteXLock(lock, getpid(), 0)) return std::nullopt;
        ready = keep(other_at(true, true));
        break;
      case Desk::kDeadFile:
        if (const pid_t server = StartXServer(n, user, nullptr, output); server > 0) {
          kill(server, SIGKILL);
          WaitFor(server, 5s);
          ready = keep(other_at(true, false));
        }
        break;
      case Desk::kLink:
        ready = keep(StartXServer(n + 1, user, nullptr, output)) && keep(other_at(true, false)) &&
                AsUser(other, [&] {
                  return symlink((sockets / ("X" + std::to_string(n + 1))).c_str(), name.c_str()) == 0 &&
                         symlink(("/tmp/.X" + std::to_string(n + 1) + "-lock").c_str(), lock.c_str()) == 0;
                });
        break;
      case Desk::kUsersServerNamedUnix:
        display.name = "unix:" + number + ".0";
        ready = keep(StartXServer(n, user, nullptr, output));
        break;
      case Desk::kRootsServerLeadingZero: {
        // Root's server holds its own names and lock; `other`'s are those of the number's text.
        const std::string text = "0" + number;
        display.name = ":" + text;
        ready = keep(StartXServerWith(n, nullptr, {"-nolisten", "tcp"}, output)) &&
                keep(listener_at(other, true, true, "X" + text)) &&
                plant_lock("/tmp/.X" + text + "-lock", display.more.back(), other);
        break;
      }
      case Desk::kRootsTcpServerWithoutLock:
        ready = keep(StartXServerWith(n, nullptr, {"-nolisten", "unix", "-nolisten", "local", "-listen", "tcp", "-nolock"},
                                      output)) &&
                keep(other_at(true, true)) && plant_lock(lock, display.more.back(), other);
        break;
      case Desk::kUsersServerOthersLock:
        ready = keep(StartXServerWith(n, &user, {"-nolisten", "tcp", "-nolock"}, output)) &&
                keep(other_at(false, false)) && plant_lock(lock, display.more.back(), other);
        break;
      case Desk::kOthersNamesUsersLock:
        ready = keep(StartXServerWith(n, &user, {"-nolisten", "unix", "-nolisten", "local", "-listen", "tcp"}, output)) &&
                keep(other_at(true, true));
        break;
      case Desk::kCompositor:
        // The compositor's process that listens for its X server, and another that took the lock.
        ready = keep(listener_at(user, true, true, "X" + number)) && keep(listener_at(user, false, false, "X" + number)) &&
                plant_lock(lock, display.more.back(), user);
        break;
    }
    if (ready) return display;
    for (const pid_t pid : display.more) {
      kill(pid, SIGKILL);
      WaitFor(pid, 5s);
    }
  }
  return std::nullopt;
}

void WriteStandInUi(const fs::path& program, const fs::path& heard, const std::string& picked,
                    const std::string& script) {
  using nlohmann::json;
  std::ofstream out(program);
  out << "#!/usr/bin/python3\n"
         "import json, socket, sys, threading, time\n"
         "link = socket.socket(fileno=3)\n"
         "heard = open("
      << json(heard.string()).dump()
      << ", 'a', buffering=1)\n"
         "picked = "
      << json(picked).dump()
      << "\n"
         "lock = threading.Lock()\n"
         "def send(record):\n"
         "    with lock:\n"
         "        link.send(json.dumps(record).encode())\n"
         "def alive():\n"
         "    while True:\n"
         "        time.sleep(1)\n"
         "        try:\n"
         "            send({'kind': 'alive'})\n"
         "        except OSError:\n"
         "            return\n"
         "screen = {'width': 1920, 'height': 1080, 'dpi_x': 96, 'width_mm': 510, 'height_mm': 290}\n"
         "def receive():\n"
         "    data = link.recv(1 << 20)\n"
         "    if not data:\n"
         "        sys.exit(0)\n"
         "    record = json.loads(data)\n"
         "    heard.write(json.dumps(record) + '\\n')\n"
         "    kind = record.get('kind')\n"
         "    if kind == 'screen':\n"
         "        send(dict(screen, kind='screen'))\n"
         "    elif kind == 'open':\n"
         "        send({'kind': 'opened', 'ok': True, 'screen': screen})\n"
         "        threading.Thread(target=alive, daemon=True).start()\n"
         "    elif kind == 'box':\n"
         "        send({'kind': 'box_closed', 'result': 0})\n"
         "    elif kind == 'close':\n"
         "        sys.exit(0)\n"
         "    return record\n"
         "def wait_for(kind, test=None):\n"
         "    while True:\n"
         "        record = receive()\n"
         "        if record.get('kind') == kind and (test is None or test(record)):\n"
         "            return record\n"
         "wait_for('window')\n"
      << script << "\n";
  out.close();
  chmod(program.c_str(), 0755);
}

}  // namespace root_run
