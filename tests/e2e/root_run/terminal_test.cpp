// Root's run for another user under the person's terminal, as pkexec from a shell prompt leaves
// it: the installer's process group is the terminal's foreground group, so every key the person
// types there (^C, ^\, ^Z) and the terminal's end reach root's run with no permission check.
// Each one ends the run only as a quit does (the quit table's row of a stop during "Setup.exe",
// docs/window-and-elevation.md), or not at all: "Setup.exe", in a session of its own and with
// /dev/null as its standard streams, is never cut nor fed what the person types, and the run's
// own download folder is gone from the named folder.
//
// The person's shell is a process of the test's: the terminal's session leader, which puts the
// installer in a process group of its own in the foreground and waits for it. "Setup.exe" waits
// at the demo's gate while the person types, and goes on once root has heard the key.
//
// The run is recorded and judged as every root run is (judge.h): the shell starts the call
// recorder where the installer was, with the installer its child in the same group. The recorder
// blocks the terminal's fatal signals and ^Z in itself ("-I4"), so it neither ends nor stops on a
// key, and passes each one on to the installer; it ends with the installer's code.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "tests/e2e/install/demo_install.h"
#include "tests/e2e/root_run/root_run_fixture.h"

namespace {

using namespace e2e;
using root_run::kUser;

// What the person does at the terminal while "Setup.exe" runs.
struct Typed {
  const char* name;
  std::string keys;   // typed at the terminal ("" for none)
  bool hang_up;       // then the terminal goes away (its window closed)
  const char* heard;  // the signal root's log names
};

void PrintTo(const Typed& typed, std::ostream* out) { *out << typed.name; }

const Typed kTyped[] = {
    {"interrupt", "\x03", false, "SIGINT"},
    {"quit", "\x1c", false, "SIGQUIT"},
    // ^Z stops nothing: the ^C after it is heard, and ends the run as ^C alone does.
    {"suspend_then_interrupt", "\x1a\x03", false, "SIGINT"},
    {"terminal_closed", "", true, "SIGHUP"},
};

const fs::path kGate = "/run/kestrim-demo-setup-gate";
// The download folder the person names: root's, passing the root-only rule, and within the
// person's reach, so that the run makes its own download folder there.
const fs::path kNamedFolder = "/run/kestrim-e2e/downloads";

class TerminalRun : public DemoInstall, public ::testing::WithParamInterface<Typed> {
 protected:
  fs::path Result(const std::string& name) const { return work_ / name; }

  // In the child that makes the private machine; 0 when the run was made, 77 when no machine
  // can be made here, 78 when it could not be set up.
  int RunInPrivateMachine() {
    const Typed& typed = GetParam();
    const fs::path scratch = work_ / "machine";
    fs::create_directories(scratch);
    const root_run::Entry entry = root_run::EnterPrivateMachine(kUser, testing_support::SandboxRootOfTest(), scratch);
    if (!entry.done) {
      std::ofstream(Result(entry.refused ? "skipped.txt" : "failed.txt")) << "no private machine here: " << entry.why;
      return entry.refused ? 77 : 78;
    }
    fs::create_directories(kGate);
    fs::permissions(kGate, fs::perms(0700));
    fs::create_directories(kNamedFolder);
    fs::permissions(kNamedFolder.parent_path(), fs::perms(0755));
    fs::permissions(kNamedFolder, fs::perms(0755));
    if (mkfifo((kGate / "fifo").c_str(), 0600) != 0) return Fail("no gate for Setup.exe");
    const fs::path runtime = root_run::RuntimeFolder(kUser);
    std::vector<std::string> env = root_run::KeptEnvironment();
    env.insert(env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                           "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(kUser.uid),
                           "XDG_RUNTIME_DIR=" + runtime.string(),
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string()});
    const std::vector<std::string> argv = {installer_.string(), "--disable-self-update", "1", "--download-directory",
                                           kNamedFolder.string()};
    const fs::path record = Result("strace.txt");
    std::vector<std::string> recorder = {"-I4"};
    for (const std::string& arg : root_run::RecordArguments(record.string())) recorder.push_back(arg);
    const std::vector<std::string> traced = runs_.Traced(strace_, recorder, record, argv);

    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return Fail("no pseudo-terminal");
    // The installer outlives a shell the terminal's end took: it comes to this process.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Fail("cannot reap the run");
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) return Fail("no pipe");
    const pid_t shell = fork();
    if (shell == 0) Shell(master, slave, told[1], traced, env);
    close(slave);
    close(told[1]);
    pid_t recorder_pid = -1;
    const bool started = read(told[0], &recorder_pid, sizeof recorder_pid) == sizeof recorder_pid;
    close(told[0]);
    if (!started) return Fail("the shell started no installer");
    fcntl(master, F_SETFL, O_NONBLOCK);

    const fs::path log = kUser.home / ".cache/Quorvix/Kestrim/kestrim_install.log";
    std::string report;
    if (!Await([] { return fs::exists(kGate / "started"); }, master, 90s)) {
      report += "Setup.exe never reached its gate\n";
    } else {
      // What "Setup.exe" holds as its standard streams while it waits: none of them the
      // person's terminal.
      std::ofstream streams(Result("setup-streams.txt"));
      const std::string setup = "/proc/" + std::to_string(std::atoi(ReadText(kGate / "started").c_str())) + "/fd/";
      for (const char* fd : {"0", "1", "2"}) {
        std::error_code ec;
        streams << fs::read_symlink(setup + fd, ec).string() << '\n';
      }
      if (!typed.keys.empty() && write(master, typed.keys.data(), typed.keys.size()) != static_cast<ssize_t>(typed.keys.size())) {
        report += "the keys could not be typed\n";
      }
      if (typed.hang_up) {
        close(master);
        master = -1;
      }
      const std::string heard = std::string("signal ") + typed.heard + ": the run stops";
      if (!Await([&] { return ReadText(log).find(heard) != std::string::npos; }, master, 60s)) {
        report += "root never heard " + std::string(typed.heard) + "\n";
      }
      // Not stopped by the terminal: it goes on to its end.
      if (StoppedByTheTerminal(root_run::InstallerAtSetupGate(kGate))) {
        report += "the installer was stopped by the terminal\n";
      }
      // "Setup.exe" opens its gate just after it said it started.
      int fifo = -1;
      Await([&] { return (fifo = open((kGate / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, master,
            30s);
      if (fifo < 0 || write(fifo, "go\n", 3) != 3) report += "Setup.exe was not waiting at its gate\n";
      if (fifo >= 0) close(fifo);
    }
    // The shell's word, or the run reaped here once the terminal's end took the shell.
    std::optional<int> code;
    if (const std::optional<int> shell_end = root_run::WaitFor(shell, 150s); shell_end == 0) {
      code = std::atoi(ReadText(Result("shell-saw.txt")).c_str());
    } else {
      // Only the terminal's end takes the shell (SIGHUP, 129).
      if (!typed.hang_up || shell_end != 128 + SIGHUP) {
        report += "the shell ended with " + (shell_end ? std::to_string(*shell_end) : std::string("a time-out")) + "\n";
      }
      code = root_run::WaitFor(recorder_pid, 150s);
    }
    if (master >= 0) close(master);
    std::ofstream(Result("exit.txt")) << (code ? std::to_string(*code) : "still running after its bound");
    // "Setup.exe" runs to its end, whatever root did.
    const bool setup_ended = Await([] { return fs::exists(kGate / "done"); }, -1, 60s);
    std::ofstream(Result("setup.txt")) << (setup_ended ? "ended" : "never ended");
    std::ofstream(Result("report.txt")) << report;
    std::ofstream(Result("install.log")) << ReadText(log);
    std::ofstream(Result("hive.txt")) << MachineHive(env);
    std::ofstream listed(Result("named-folder.txt"));
    for (const auto& entry : fs::directory_iterator(kNamedFolder)) listed << entry.path().filename().string() << '\n';
    std::ofstream offences(Result("offences.txt"));
    const root_run::Judgement judgement = runs_.Judge(record, {kUser.uid, {kUser.gid}}, root_run::RunRules(runtime));
    for (const std::string& offence : judgement.offences) offences << offence << '\n';
    return 0;
  }

  // The person's shell: the terminal's session leader, which starts the installer (under the
  // recorder) in a process group of its own, gives it the terminal's foreground and waits for it,
  // as a shell does for a command typed at its prompt. The terminal's end takes it (SIGHUP); then
  // the kernel hangs up the foreground group.
  [[noreturn]] void Shell(int master, int slave, int tell, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
    close(master);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(90);
    for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN}) ::signal(signal, SIG_IGN);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) _exit(91);
    const pid_t installer = fork();
    if (installer == 0) {
      setpgid(0, 0);
      char go = 0;
      // In the foreground before it runs.
      if (read(ready[0], &go, 1) != 1) _exit(92);
      for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
      if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) _exit(93);
      std::vector<std::string> args = argv, vars = env;
      std::vector<char*> a, v;
      for (std::string& s : args) a.push_back(s.data());
      for (std::string& s : vars) v.push_back(s.data());
      a.push_back(nullptr);
      v.push_back(nullptr);
      execve(a[0], a.data(), v.data());
      _exit(94);
    }
    setpgid(installer, installer);
    if (installer < 0 || tcsetpgrp(slave, installer) != 0 || write(ready[1], "1", 1) != 1 ||
        write(tell, &installer, sizeof installer) != sizeof installer) {
      _exit(95);
    }
    int status = 0;
    while (waitpid(installer, &status, 0) < 0 && errno == EINTR) {
    }
    std::ofstream(Result("shell-saw.txt")) << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    _exit(0);
  }

  // Waits for `done`, reading (and dropping) what the run writes to the terminal meanwhile.
  static bool Await(const std::function<bool()>& done, int master, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (master >= 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) (void)!read(master, buffer, sizeof buffer);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return true;
  }

  // Whether process `pid` is stopped: in a stop of its own ('T'), or, as the recorder leaves a
  // process the terminal stopped, every thread of it in a tracing stop ('t'). A traced call
  // stops one thread at a time, and the installer's other threads wait in calls not traced.
  static bool StoppedByTheTerminal(pid_t pid) {
    std::size_t threads = 0, traced = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string stat = ReadText(task.path() / "stat");
      const std::size_t end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size()) continue;
      if (stat[end + 2] == 'T') return true;
      ++threads;
      if (stat[end + 2] == 't') ++traced;
    }
    return threads > 0 && traced == threads;
  }

  // The machine hive as "kestrim-reg export" gives it.
  std::string MachineHive(std::vector<std::string> env) {
    const fs::path out = work_ / "hive.json";
    env.push_back("PATH=/usr/bin:/bin");
    const pid_t pid = root_run::StartAs({"/bin/sh", "-c", "exec \"$0\" export HKLM > \"$1\"",
                                         BinPath("kestrim-reg").string(), out.string()},
                                        env, work_ / "reg-output.txt", nullptr);
    root_run::WaitFor(pid, 30s);
    return ReadText(out);
  }

  int Fail(const std::string& why) {
    std::ofstream(Result("failed.txt")) << why;
    return 78;
  }

  // A root run no judge saw fails the test.
  void TearDown() override {
    for (const std::string& record : runs_.Unjudged()) ADD_FAILURE() << "a root run no judge saw: " << record;
  }

  root_run::RootRuns runs_{testing_support::SandboxRootOfTest() / "root-runs"};
  std::string strace_;
};

TEST_P(TerminalRun, AKeyAtThePersonsTerminalEndsRootsRunOnlyAsItsQuit) {
  const Typed& typed = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the install runs as root for uid " << kUser.uid << " in a private mount namespace";
  }
  strace_ = root_run::FindProgram("strace");
  if (strace_.empty()) GTEST_SKIP() << "strace is not installed (scripts/bootstrap.sh installs it)";
  work_ = testing_support::SandboxRootOfTest() / (std::string("e2e-") + typed.name);
  fs::create_directories(work_);
  StartServices({});
  ASSERT_FALSE(HasFatalFailure());
  installer_ = work_ / "KestrimInstaller.exe";
  MakeInstaller({{"create_desktop_link", 1}, {"create_start_menu_link", 1}}, installer_);
  ASSERT_FALSE(HasFatalFailure());

  const pid_t machine = fork();
  ASSERT_GE(machine, 0);
  if (machine == 0) {
    int code = 78;
    try {
      code = RunInPrivateMachine();
    } catch (const std::exception& e) {
      std::ofstream(Result("failed.txt")) << e.what();
    }
    _exit(code);
  }
  const std::optional<int> code = root_run::WaitFor(machine, 300s);
  ASSERT_TRUE(code) << "the run in the private machine did not end";
  if (*code == 77) GTEST_SKIP() << ReadText(Result("skipped.txt"));
  ASSERT_EQ(*code, 0) << ReadText(Result("failed.txt"));

  const std::string log = ReadText(Result("install.log"));
  const std::string hive = ReadText(Result("hive.txt"));
  const std::string named = ReadText(Result("named-folder.txt"));
  SCOPED_TRACE("root's log:\n" + log + "\nthe machine hive:\n" + hive + "\nthe named folder:\n" + named);
  const bool given_up = log.find("install task left running") != std::string::npos;
  std::cout << "[ " << typed.name << " ] exit " << ReadText(Result("exit.txt")) << ", Setup.exe "
            << ReadText(Result("setup.txt")) << ", " << (given_up ? "given up at the bound" : "stopped within the bound")
            << "; root's log on signals:\n";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("signal SIG") != std::string::npos || line.find("install_task exit") != std::string::npos) {
      std::cout << "  " << line << '\n';
    }
  }
  std::cout << "[ " << typed.name << " ] offences:\n" << ReadText(Result("offences.txt")) << std::flush;
  EXPECT_EQ(ReadText(Result("report.txt")), "");
  EXPECT_EQ(ReadText(Result("offences.txt")), "")
      << "calls by root that uid " << kUser.uid << " could have steered (count, call, path or program, why):";
  // Nothing typed reaches root's program, and no terminal that stops reading stops it.
  EXPECT_EQ(ReadText(Result("setup-streams.txt")), "/dev/null\n/dev/null\n/dev/null\n");
  // A stop during "Setup.exe" (exit 103), never a cut (130, 131) nor a run the terminal stopped.
  EXPECT_EQ(ReadText(Result("exit.txt")), "103");
  EXPECT_EQ(ReadText(Result("setup.txt")), "ended") << "Setup.exe was cut";
  // Whatever the end, the run's own download folder is gone from the named one: a task given up
  // on loses it as the stop gives up.
  EXPECT_NE(log.find("download folder " + kNamedFolder.string() + "/kestrim-download-"), std::string::npos)
      << "the run made no download folder of its own in the named one";
  EXPECT_EQ(named.find("kestrim-download-"), std::string::npos) << "left in the named download folder";
  if (given_up) {
    // The stop's bound passed while "Setup.exe" ran (a slow machine): that row, the product key
    // as the bound found it and its pending mark kept.
    EXPECT_NE(hive.find("RegistrationPending"), std::string::npos);
  } else {
    // "Setup.exe" ended within the bound: no product key, no pending mark; what it put in place
    // stays unregistered.
    EXPECT_NE(log.find("execute setup success"), std::string::npos);
    EXPECT_EQ(hive.find("RegistrationPending"), std::string::npos);
    EXPECT_EQ(hive.find("InstallPath"), std::string::npos);
  }
}

// CTest names each case by what was typed (e2e.TerminalRun.AKeyAtThePersonsTerminal.../<name>).
INSTANTIATE_TEST_SUITE_P(, TerminalRun, ::testing::ValuesIn(kTyped), [](const auto& info) {
  return std::string(info.param.name);
});

}  // namespace
