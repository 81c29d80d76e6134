/*
 * Tests process starts through platform::process and the base wrappers over it. They cover numeric
 * codes for start failures, arguments passed without a shell, the working folder, timed-out waits
 * with later reaping, opening through xdg-open, and the restricted-user run. They also cover
 * exactly what a child receives: descriptors, environment, umask, standard streams, user ids and
 * no-new-privileges. WriteScript puts small shell scripts into the sandbox's bin folder, and these
 * record what they see into files or pipes that the tests then read. Tests that switch users need
 * root and otherwise skip, return early or leave out a case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/launch.h"
#include "platform/process/launch.h"
#include "platform/process/user_session.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_file.h"

namespace {

using testing_support::ScopedEnv;
namespace fs = std::filesystem;
namespace proc = platform::process;

// Each test works under its own sandbox root.
fs::path Root() { return testing_support::SandboxRootOfTest(); }

// Creates the bin folder, writes the body and sets the mode (0755 by default), so passing 0644
// gives a file that cannot be executed.
fs::path WriteScript(const std::string& name, const std::string& body, fs::perms perms = fs::perms(0755)) {
  const fs::path dir = Root() / "bin";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path) << body;
  fs::permissions(path, perms);
  return path;
}

using testing_support::ReadText;


// The state letter follows ") " after the last ')', and rfind is used because the command name may
// itself contain ')'. A missing stat file means the process was already reaped.
bool IsZombieOrGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A zombie keeps its /proc entry, so this is true only after the child has been reaped.
bool IsGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(Launch, StartFailuresAreWin32Codes) {
  const fs::path plain = WriteScript("plain.txt", "text", fs::perms(0644));
  // The file starts with the ELF magic bytes and has execute bits, but the rest is not a valid
  // header, so exec rejects its format.
  const fs::path no_format = WriteScript("noformat", "\x7f" "ELF garbage");
  const fs::path ok = WriteScript("ok", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    fs::path directory;
    uint32_t expected;
  } cases[] = {
      {(Root() / "missing/Setup.exe").string(), {}, 2},
      {"kestrim-no-such-program", {}, 2},
      {(plain / "x").string(), {}, 3},
      {plain.string(), {}, 5},
      {no_format.string(), {}, 193},
      {ok.string(), Root() / "no-such-folder", 267},
  };
  // Expected codes by case: a missing file or a name not on PATH gives 2, a path through a regular
  // file gives 3, a file without execute bits gives 5, a bad format gives 193, and a good program
  // in a missing folder gives 267. None leaves a valid process.
  for (const Case& c : cases) {
    proc::LaunchOptions options;
    options.program = c.program;
    options.directory = c.directory;
    const auto started = proc::Launch(options);
    EXPECT_EQ(started.error, c.expected) << c.program;
    EXPECT_FALSE(started.process.valid()) << c.program;
  }
  // The wrappers pass the start code through. RegisterComServer returns 0xFFFFFFFF here because it
  // runs no registration program.
  EXPECT_EQ(base::ShellExecuteAndWait((Root() / "missing/Setup.exe").string(), {}, true, {}, 0, 1000), 2u);
  EXPECT_EQ(base::RunAsRestrictedUser((Root() / "missing/Uninstall.exe").string(), {}), 2u);
  EXPECT_EQ(base::RegisterComServer((Root() / "x.dll").string()), 0xFFFFFFFFu) << "no regsvr32 here";
}

TEST(Launch, ArgumentsReachTheChildVerbatimAndExitCodesComeBack) {
  const fs::path out = Root() / "args.txt";
  // The script writes each argument followed by '|' to $OUT and exits with 7, which the wrapper
  // must return.
  const fs::path script = WriteScript("Setup.exe", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\nexit 7\n");
  ScopedEnv env("OUT", out.c_str());
  // These arguments hold spaces, shell syntax, quotes and an empty string. The exact echo and the
  // missing "pwned" file show that each one arrived as a single argument and was never run through
  // a shell.
  const std::vector<std::string> args = {"--install", "a b", "$(touch pwned)", "x;y", "\"q\"", ""};
  EXPECT_EQ(base::ShellExecuteAndWait(script.string(), args, true, Root(), base::kShowHide, base::kWaitInfinite), 7u);
  EXPECT_EQ(ReadText(out), "--install|a b|$(touch pwned)|x;y|\"q\"||");
  EXPECT_FALSE(fs::exists(Root() / "pwned"));

  const fs::path killer = WriteScript("killed", "#!/bin/sh\nkill -9 $$\n");
  // A child killed by signal 9 reports 128 + 9 = 137.
  EXPECT_EQ(base::ShellOpenAndWait(killer.string(), {}, {}), 128u + 9u);
}

TEST(Launch, RegistrationRunsNoProgramFromPath) {
  const fs::path out = Root() / "regsvr.txt";
  // A fake regsvr32 sits first on PATH. RegisterComServer must not run it, so no record file
  // appears and the result is 0xFFFFFFFF.
  WriteScript("regsvr32", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\nexit 0\n");
  ScopedEnv env("OUT", out.c_str());
  ScopedEnv path("PATH", ((Root() / "bin").string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(base::RegisterComServer("/opt/x/context menu.dll"), 0xFFFFFFFFu);
  EXPECT_FALSE(fs::exists(out));
}

TEST(Launch, WorkingFolderIsTheOneGiven) {
  const fs::path dir = Root() / "work";
  fs::create_directories(dir);
  const fs::path script = WriteScript("pwd", "#!/bin/sh\npwd > here.txt\n");
  // The script writes a relative here.txt, which lands in dir only if the child starts there.
  EXPECT_EQ(base::ShellExecuteAndWait(script.string(), {}, true, dir, 0, 5000), 0u);
  EXPECT_EQ(ReadText(dir / "here.txt"), dir.string() + "\n");
}

TEST(Launch, TimedOutWaitGives259AndTheChildIsReapedLater) {
  proc::LaunchOptions options;
  options.program = "sleep";
  options.args = {"0.3"};
  auto started = proc::Launch(options);
  ASSERT_EQ(started.error, 0u);
  const pid_t pid = started.process.pid();
  // While "sleep 0.3" runs, both a 20 ms wait and a zero wait return kStillActive.
  EXPECT_EQ(started.process.Wait(20), proc::kStillActive);
  EXPECT_EQ(started.process.Wait(0), proc::kStillActive);
  // The Process handle is replaced without waiting. The loop polls for up to 10 s until the /proc
  // entry is gone, which a zombie never allows, so a pass means something reaped the child.
  started.process = proc::Process();  // no one waits: the reaper takes over
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!IsGone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(IsGone(pid)) << (IsZombieOrGone(pid) ? "left as a zombie" : "still running");

  // The wrapper turns a timed-out wait into 259. With false as the third argument and a 0 ms wait
  // it returns 0 at once.
  EXPECT_EQ(base::ShellExecuteAndWait("sleep", {"0.3"}, true, {}, 0, 20), 259u);
  EXPECT_EQ(base::ShellExecuteAndWait("sleep", {"0.3"}, false, {}, 0, 0), 0u);
}

TEST(Launch, UrlsAndDocumentsGoToXdgOpen) {
  const fs::path out = Root() / "opened.txt";
  // The fake xdg-open appends each of its arguments on its own line, and it comes first on PATH.
  WriteScript("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OUT\"\n");
  ScopedEnv env("OUT", out.c_str());
  ScopedEnv path("PATH", ((Root() / "bin").string() + ":/usr/bin:/bin").c_str());
  const fs::path doc = Root() / "readme.txt";
  std::ofstream(doc) << "hi";
  // The URL arrives with its query intact, and the extra "ignored" argument never reaches
  // xdg-open, as the recorded lines show.
  EXPECT_EQ(base::ShellOpenAndWait("https://example.com/a?b=1&c=2", {"ignored"}, {}), 0u);
  EXPECT_EQ(base::ShellOpenAndWait(doc.string(), {}, {}), 0u);
  EXPECT_EQ(base::ShellOpenAndWait(Root().string(), {}, {}), 0u);
  EXPECT_EQ(ReadText(out), "https://example.com/a?b=1&c=2\n" + doc.string() + "\n" + Root().string() + "\n");
  // A missing document gives 2 and is never handed to xdg-open, because the record holds only
  // three lines.
  EXPECT_EQ(base::ShellOpenAndWait((Root() / "gone.txt").string(), {}, {}), 2u);
}

TEST(Launch, RestrictedChildReportsItsExitCode) {
  const fs::path script = WriteScript("Uninstall.exe", "#!/bin/sh\nexit 3\n");
  uint32_t code = 0;
  // A successful start returns 0, and the child's own exit code comes back through the out
  // parameter.
  EXPECT_EQ(base::RunAsRestrictedUser(script.string(), {"--cancel-install"}, &code), 0u);
  EXPECT_EQ(code, 3u);
}

// A UI process gets one descriptor of ours as its 3, only the environment it is given, and
// no-new-privileges without an identity switch.
TEST(Launch, AnInheritedDescriptorAndAGivenEnvironmentAreAllTheChildGets) {
  const fs::path out = Root() / "child.txt";
  // The script writes to descriptor 3, prints "decoy-open" if the DECOY number is open in itself,
  // and reports its NoNewPrivs line and two variables.
  const fs::path script = WriteScript(
      "ui", "#!/bin/sh\necho through-3 >&3\n[ -e /proc/$$/fd/$DECOY ] && echo decoy-open\n"
            "grep NoNewPrivs /proc/$$/status\necho \"secret=$OUR_SECRET given=$GIVEN\"\n");
  int pair[2];
  // Both ends of the pipe are close-on-exec, yet pair[1] must still become the child's descriptor
  // 3.
  ASSERT_EQ(pipe2(pair, O_CLOEXEC), 0);
  // Open without close-on-exec: the launcher must close it all the same.
  const int decoy = open("/dev/null", O_RDONLY);
  ASSERT_GE(decoy, 0);
  const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ScopedEnv secret("OUR_SECRET", "root-only");
  proc::LaunchOptions options;
  options.program = script.string();
  options.inherit_fd = pair[1];
  // The given list replaces our environment entirely, so OUR_SECRET, set above, shows up empty in
  // the child.
  options.environment = std::vector<std::string>{"GIVEN=yes", "DECOY=" + std::to_string(decoy)};
  options.no_new_privileges = true;
  options.standard_streams = {.output_fd = output};
  auto started = proc::Launch(options);
  // The parent's copies are closed at once. Only the child's copy keeps the pipe writable until
  // the child exits.
  close(pair[1]);
  close(decoy);
  close(output);
  ASSERT_EQ(started.error, 0u);
  EXPECT_EQ(started.process.Wait(10'000), 0u);
  char buffer[64] = {};
  // The pipe yields exactly 10 bytes, "through-3\n". The expected output has no "decoy-open" line,
  // so the decoy was not open in the child.
  EXPECT_EQ(read(pair[0], buffer, sizeof buffer - 1), 10);
  EXPECT_STREQ(buffer, "through-3\n");
  close(pair[0]);
  EXPECT_EQ(ReadText(out), "NoNewPrivs:\t1\nsecret= given=yes\n");
}

// A program started from its descriptor that happens to be descriptor 3 is not taken for the
// descriptor the child inherits as its 3 (the person's process starts the running executable so),
// and a program descriptor left close-on-exec is none of the child's.
TEST(Launch, AProgramDescriptorAtThreeMakesWayForTheInheritedOne) {
  int pair[2];
  ASSERT_EQ(pipe2(pair, O_CLOEXEC), 0);
  // Keeps whatever this process has at 3 on a close-on-exec descriptor numbered 10 or more, or -1
  // if 3 was closed.
  const int saved = fcntl(3, F_DUPFD_CLOEXEC, 10);  // whatever this process keeps at 3
  const int shell = open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shell, 0);
  // The program descriptor now holds 3, the same number the inherited pipe must take in the child.
  ASSERT_EQ(dup3(shell, 3, O_CLOEXEC), 3);
  close(shell);
  proc::LaunchOptions options;
  options.program = "sh";
  options.program_fd = 3;
  options.program_fd_inherited = false;
  options.args = {"-c", "echo through-3 >&3; ls /proc/$$/fd | tr '\\n' ' ' >&3"};
  options.inherit_fd = pair[1];
  options.environment = std::vector<std::string>{};
  auto started = proc::Launch(options);
  close(pair[1]);
  // Descriptor 3 is put back right after the launch so the rest of the test process sees it as
  // before.
  if (saved >= 0) {
    dup3(saved, 3, O_CLOEXEC);
    close(saved);
  } else {
    close(3);
  }
  ASSERT_EQ(started.error, 0u);
  EXPECT_EQ(started.process.Wait(10'000), 0u);
  std::string heard;
  char buffer[128];
  // Reading stops at end of file, which arrives once the child has exited, because the parent's
  // write end is already closed.
  for (ssize_t n; (n = read(pair[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, static_cast<size_t>(n));
  close(pair[0]);
  // The child sees the pipe at 3 and only descriptors 0 to 3 open, so the close-on-exec program
  // descriptor did not follow it.
  EXPECT_EQ(heard, "through-3\n0 1 2 3 ");
}

// A component's program runs as root: whatever the person carried through the elevation (their
// session, display, locale, search path, preloads) or anything else of ours, it sees root's own
// fixed list and nothing more; under the sandbox root also the sandbox's own variables.
TEST(Launch, AProgramFromARootFolderGetsRootsOwnEnvironmentOnly) {
  const fs::path out = Root() / "component-env.txt";
  // The script writes its environment to standard output, one variable per line.
  const fs::path script = WriteScript("Setup.exe", "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ\n");
  const std::string uid = std::to_string(getuid());
  // Each variable here is set in our environment, and none of them may reach the child.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"XDG_RUNTIME_DIR", "/root"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/" + uid + "/evilbus"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/etc/shadow"},
      {"DISPLAY", ":0"},
      {"WAYLAND_DISPLAY", "/etc"},
      {"XAUTHORITY", "/home/someone/.Xauthority"},
      {"LD_PRELOAD", "/tmp/evil.so"},
      {"LD_AUDIT", "/tmp/evil.so"},
      {"PATH", "/tmp/evil"},
      {"HOME", "/tmp/evil"},
      {"LANG", "xx_EVIL.UTF-8"},
      {"LC_ALL", "/etc"},
      {"LANGUAGE", "evil"},
      {"GCONV_PATH", "/tmp/evil"},
      {"PKEXEC_UID", uid},
      {"SUDO_UID", uid},
      {"http_proxy", "http://127.0.0.1:9"},
      {"KESTRIM_API_HOST", "evil.example"},
      {"KEPT", "yes"},
  };
  // The ScopedEnv objects live until the test ends, so all the variables are still set when the
  // program starts.
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [name, value] : hostile) set.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  proc::LaunchOptions options;
  options.standard_streams = {.output_fd = output};
  std::string why;
  // The folder and file name are passed separately, and why receives the reason for any failure.
  auto started = proc::LaunchFromRootFolder(script.parent_path(), script.filename(), options, &why);
  close(output);
  ASSERT_EQ(started.error, 0u) << why;
  EXPECT_EQ(started.process.Wait(10'000), 0u);

  // HOME is the account's home when it is absolute, otherwise /root for root and "/" for anyone
  // else.
  const std::optional<platform::InteractiveUser> self = platform::AccountUser(geteuid());
  std::vector<std::string> expected = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
      "HOME=" + (self && self->home.is_absolute() ? self->home.string() : std::string(geteuid() == 0 ? "/root" : "/")),
      "KESTRIM_SYSROOT=" + std::string(std::getenv("KESTRIM_SYSROOT"))};
  // The test build's own settings, carried under the sandbox root only.
  for (const char* name : {"LD_LIBRARY_PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      expected.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<std::string> seen;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  // Both lists are sorted because the order of variables in the environment is not fixed.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// The person's umask reaches root through the elevation; what a component's "mkdir -p" and "cp"
// make must not be open to everybody because of it.
TEST(Launch, AProgramFromARootFolderGetsRootsOwnUmask) {
  const fs::path made = Root() / "made-by-setup";
  const fs::path script = WriteScript("Setup.exe", "#!/bin/sh\nmkdir \"$1\" && : > \"$1/file\"\n");
  // Our umask is 0 while the launch runs. The child must use 022: mkdir's 0777 & ~022 gives 0755,
  // and the shell's 0666 & ~022 gives 0644, whereas umask 0 would leave them at 0777 and 0666.
  const mode_t carried = ::umask(0);
  proc::LaunchOptions options;
  options.args = {made.string()};
  std::string why;
  auto started = proc::LaunchFromRootFolder(script.parent_path(), script.filename(), options, &why);
  ::umask(carried);
  ASSERT_EQ(started.error, 0u) << why;
  ASSERT_EQ(started.process.Wait(10'000), 0u);
  struct stat folder {}, file {};
  ASSERT_EQ(::stat(made.c_str(), &folder), 0);
  ASSERT_EQ(::stat((made / "file").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
}

// Root's programs hold nothing of the terminal of the person who started root: with a
// pseudo-terminal as our standard streams and a line typed at it, the program's input is
// /dev/null (it reads end of file, not the line) and its output and error are not the terminal.
TEST(Launch, RootsProgramsNeverHoldTheCallersTerminal) {
  // The script records where its descriptors 0 to 2 point and whether it can read a line from its
  // input.
  const fs::path script = WriteScript(
      "Setup.exe",
      // Read in a command substitution: a redirection would change the script's own streams.
      "#!/bin/sh\nlinks=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "if read -r line; then got=\"read $line\"; else got=eof; fi\n"
      "printf '%s\\n%s\\n' \"$links\" \"$got\" > \"$1\"\n");
  struct Case {
    const char* what;
    bool needs_root;
    std::function<proc::LaunchResult(const fs::path& record, std::string* why)> start;
  };
  // A program from a root folder is tried with any user. The plain start is tried only under root
  // (needs_root).
  const Case cases[] = {
      {"a program from a root folder", false,
       [&](const fs::path& record, std::string* why) {
         proc::LaunchOptions options;
         options.args = {record.string()};
         return proc::LaunchFromRootFolder(script.parent_path(), script.filename(), options, why);
       }},
      // The probes and the self-update's installer go through the plain start.
      {"any program root starts", true,
       [&](const fs::path& record, std::string*) {
         proc::LaunchOptions options;
         options.program = script.string();
         options.args = {record.string()};
         return proc::Launch(options);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    int master = -1, slave = -1;
    // "typed\n" is written to the master side, so a read on the terminal would get that line
    // instead of end of file.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(slave);
    ASSERT_EQ(write(master, "typed\n", 6), 6);
    const fs::path record = Root() / "streams.txt";
    // Our standard streams are the terminal while the program starts.
    int saved[3];
    // Descriptors 0 to 2 are saved on close-on-exec copies numbered 3 or more, then all three are
    // pointed at the terminal for the launch.
    for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    std::string why;
    proc::LaunchResult started = c.start(record, &why);
    // The streams are restored before any assertion, so test output goes to the original streams.
    for (int fd = 0; fd < 3; ++fd) {
      dup2(saved[fd], fd);
      close(saved[fd]);
    }
    close(slave);
    ASSERT_EQ(started.error, 0u) << why;
    EXPECT_EQ(started.process.Wait(10'000), 0u);
    close(master);
    // All three of the child's streams are /dev/null, and its read finds end of file.
    EXPECT_EQ(ReadText(record), "/dev/null\n/dev/null\n/dev/null\neof\n") << "the terminal is " << terminal;
  }
}

// Outside the sandbox root not even the sandbox's variables are carried: the list is root's own.
TEST(Launch, RootsProgramEnvironmentOutsideTheSandboxIsTheFixedList) {
  ScopedEnv gate("KESTRIM_DEMO_SETUP_GATE", "/tmp/evil");
  ScopedEnv preload("LD_LIBRARY_PATH", "/tmp/evil");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/etc/shadow");
  // With the sandbox variable unset, the fixed list must ignore the gate, library path and bus
  // variables set above.
  ScopedEnv sandbox("KESTRIM_SYSROOT", nullptr);
  // The list holds exactly PATH, LANG and HOME, and HOME is not taken from ours.
  std::vector<std::string> env = proc::RootProgramEnvironment();
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(env[1], "LANG=C.UTF-8");
  EXPECT_TRUE(env[2].starts_with("HOME=/")) << env[2];
  EXPECT_NE(env[2], "HOME=/tmp/evil");
}

// Outside the sandbox, with pkexec's variable naming another user.
TEST(Launch, InteractiveUserProgramsNeverRunAsRoot) {
  ScopedEnv sandbox("KESTRIM_SYSROOT", nullptr);
  proc::LaunchOptions options;
  options.program = "/bin/sleep";
  options.args = {"5"};
  options.as_interactive_user = true;
  // Without root, naming any uid other than ours makes the start fail with 5.
  if (geteuid() != 0) {
    ScopedEnv pk("PKEXEC_UID", std::to_string(getuid() + 1).c_str());
    EXPECT_EQ(proc::Launch(options).error, 5u) << "cannot become another user";
    return;
  }
  {
    // A uid with no account has no group to switch to, so the start fails with 5 again.
    ScopedEnv pk("PKEXEC_UID", "3999999");  // no such user: no group to switch to
    EXPECT_EQ(proc::Launch(options).error, 5u);
  }
  // With uid 65534 the child shows that uid in all four Uid fields and NoNewPrivs 1. Terminate
  // then kills it, so Wait reports 128 + 9.
  ScopedEnv pk("PKEXEC_UID", "65534");
  auto started = proc::Launch(options);
  ASSERT_EQ(started.error, 0u);
  std::ifstream status("/proc/" + std::to_string(started.process.pid()) + "/status");
  std::string line, uid_line, nnp_line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) uid_line = line;
    if (line.rfind("NoNewPrivs:", 0) == 0) nnp_line = line;
  }
  EXPECT_EQ(uid_line, "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(nnp_line, "NoNewPrivs:\t1");
  EXPECT_TRUE(started.process.Terminate());
  EXPECT_EQ(started.process.Wait(5000), 128u + 9u);
}

// The user's ids hold in the child only: the switch must not reach the other threads of ours, and
// a failure after it (folder, exec) still comes back with its own code.
TEST(Launch, StartFailuresAfterTheUserSwitchStayInTheChild) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  ScopedEnv sandbox("KESTRIM_SYSROOT", nullptr);
  ScopedEnv pk("PKEXEC_UID", "65534");
  // Root's alone: root could enter and run them, the user cannot.
  const fs::path closed = Root() / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms(0700));
  const fs::path own = WriteScript("root-only", "#!/bin/sh\nexit 0\n", fs::perms(0700));
  struct Case {
    std::string program;
    fs::path directory;
    uint32_t expected;
  } cases[] = {
      {"/bin/true", "/", 0},
      {"/kestrim-no-such-folder/Setup.exe", "/", 2},
      {own.string(), "/", 5},
      {"/bin/true", closed, 267},
  };
  std::atomic<bool> done = false;
  // A second thread waits on done, so the uid check below covers a thread other than the launching
  // one.
  std::thread other([&] { done.wait(false); });
  // Returns the Uid line of one thread, or "gone" if that thread has already exited.
  auto uid_of = [](const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) return line;
    }
    return std::string("gone");
  };
  // Expected codes: /bin/true gives 0, a missing program gives 2, the root-only script gives 5,
  // and the closed folder gives 267. These show that failures after the switch still come back
  // with their own codes.
  for (const Case& c : cases) {
    proc::LaunchOptions options;
    options.program = c.program;
    options.directory = c.directory;
    options.as_interactive_user = true;
    auto started = proc::Launch(options);
    EXPECT_EQ(started.error, c.expected) << c.program << " in " << c.directory;
    if (started.error == 0) {
      EXPECT_EQ(started.process.Wait(proc::kInfinite), 0u);
    }
  }
  // After every launch, each thread of this process must still show uid 0 in all four fields.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    EXPECT_EQ(uid_of(task.path().filename()), "Uid:\t0\t0\t0\t0") << "thread " << task.path().filename();
  }
  done = true;
  done.notify_all();
  other.join();
}

// A launching thread waits for its child's exec; the other threads keep running and allocating
// meanwhile, and launches from several threads at once each get their own child.
TEST(Launch, LaunchesFromSeveralThreadsWhileOthersAllocate) {
  // The script exits with its first argument, so each launch can be matched to its own child.
  const fs::path script = WriteScript("echo-arg", "#!/bin/sh\nexit \"$1\"\n");
  std::atomic<bool> stop = false;
  std::vector<std::thread> churners;
  // Two threads keep allocating 4096-byte strings and clear them after 65, so allocation goes on
  // while the launchers fork.
  for (int i = 0; i < 2; ++i) {
    churners.emplace_back([&] {
      std::vector<std::string> keep;
      while (!stop.load(std::memory_order_relaxed)) {
        keep.emplace_back(4096, 'x');
        if (keep.size() > 64) keep.clear();
      }
    });
  }
  constexpr int kLaunchers = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> launchers;
  std::vector<int> good(kLaunchers, 0);
  for (int t = 0; t < kLaunchers; ++t) {
    launchers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each launch gets its own code t * 10 + round modulo 100: launcher 3 in round 7 expects
        // 37.
        const uint32_t code = static_cast<uint32_t>(t * kRounds + round) % 100;
        proc::LaunchOptions options;
        options.program = script.string();
        options.args = {std::to_string(code)};
        auto started = proc::Launch(options);
        // Only a start whose exit code matches its own argument counts as good.
        if (started.error == 0 && started.process.Wait(proc::kInfinite) == code) ++good[t];
      }
    });
  }
  for (auto& t : launchers) t.join();
  // The allocating threads stop only after every launcher has finished.
  stop = true;
  for (auto& t : churners) t.join();
  for (int t = 0; t < kLaunchers; ++t) EXPECT_EQ(good[t], kRounds) << "launcher " << t;
}

}  // namespace
