// What the root-run flows share inside the private machine (private_machine.h): processes
// started as root or as the user, the user's own plants, a display the user owns, the stand-in
// UI process (the judgement of a run is judge.h's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/private_machine.h"
#include "tests/support/display_server.h"

namespace root_run {

// The user the root run is for: "nobody"'s uid, with an account of the test's making.
inline const Account kUser{65534, 65534, "kestrimtest", "/home/kestrimtest"};
// Another user of the machine, with an account too: one who binds names where the user's
// display is looked for.
inline const Account kIntruder{65533, 65533, "kestrimintruder", "/home/kestrimintruder"};

// The program's path on PATH, or empty.
std::string FindProgram(const std::string& name);

// Starts `argv` with `env`, standard output and error appended to `output`, in its own process
// group; as `account` when given (ids and groups dropped for good). It is killed when the
// process that started it ends.
pid_t StartAs(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& output,
              const Account* account);

// The exit code (128 + the signal for a killed one), or nothing at the time-out (its process
// group is then killed).
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit);

// How long a wait inside a private machine gives the event it waits for: what is left of the
// test's limit (tests/support/time_limit.h) but twice what the test keeps for its end, so that
// the machine tells what did not come, and has its runs judged, before the test's own wait for
// the machine gives up.
std::chrono::milliseconds InMachine();

// Copies what a failed test recorded in `work` (its files and those of the folders directly
// below it, the programs it ran left out) to "$TMPDIR/kestrim-failed-<name>-XXXXXX", outside the
// sandbox root, which goes with the test; returns that folder, or empty when none was made.
std::string KeepFailedRecords(const std::filesystem::path& work, const std::string& name);

// The root runs a test starts: each one under the call recorder ("strace -f", its record at a
// path of its own), and each record through the judge. The ledger is two files in `folder`, so
// that the child that makes the private machine writes it and the test's own process reads it
// once that child has ended: a run started and never judged is in Unjudged(), and the fixture's
// end fails it. A run whose recorder never made its record never started (the machine ended
// first): nothing ran to judge, and the failure that ended the machine is the test's only one.
// Any thread of the process that starts the runs may call Start and Judge.
class RootRuns {
 public:
  explicit RootRuns(std::filesystem::path folder);
  // Starts `argv` as root with `env` under `strace` with `recorder` (RecordArguments(record), or
  // a reader's own set of calls, writing `record`), output appended to `output`; noted started.
  pid_t Start(const std::string& strace, const std::vector<std::string>& recorder, const std::filesystem::path& record,
              const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::filesystem::path& output);
  // The command line that runs `argv` under `strace` with `recorder` (writing `record`), noted
  // started: for a run the test starts its own way (in a terminal's foreground group).
  std::vector<std::string> Traced(const std::string& strace, const std::vector<std::string>& recorder,
                                  const std::filesystem::path& record, const std::vector<std::string>& argv);
  // The judgement of the run `record` holds, while its machine still stands; noted judged.
  Judgement Judge(const std::filesystem::path& record, const User& user, const Rules& rules);
  // The records of the runs started (their records made) and not judged.
  std::vector<std::string> Unjudged() const;

 private:
  std::filesystem::path started_;
  std::filesystem::path judged_;
};

// Runs `what` in a child as `account`; true when it returned true.
bool AsUser(const Account& account, const std::function<bool()>& what);

// The judge's rules for a root run for kUser whose runtime folder is `runtime`: root's own
// programs get root's fixed variables (platform::process::RootProgramEnvironment, no sandbox
// root here) in sessions of their own, the person's programs the person's home and runtime
// folder, nothing root makes in the person's space stays root's, nothing of root's reaches a
// mount the machine's mount table (read now) names as none root can vouch for, and each process
// root starts as the person is made the person's and ends as judge.h says.
Rules RunRules(const std::filesystem::path& runtime);

// The demo "Setup.exe" of a root run waits at its gate (a FIFO "fifo" in `gate`, after it wrote
// its pid to "started"): the process that started it (the installer), once it is there; 0 when
// it never got there within the bound or its parent is not known.
pid_t InstallerAtSetupGate(const std::filesystem::path& gate);
// Whether process `pid` no longer runs the installer.
bool InstallerEnded(pid_t pid);
// Lets the demo "Setup.exe" go on from its gate and waits for its end: what went wrong (each
// ", ..."), or "".
std::string OpenSetupGate(const std::filesystem::path& gate);
// The calling product's stop (50002) for `app` (from the calling product `source`, when given),
// sent as the user with `env` until root takes it.
bool SendCallersStop(const std::vector<std::string>& env, const std::filesystem::path& output, const std::string& app,
                     const std::string& source = {});

// The variables of this process that every program of the run keeps: the installer's settings
// (not the sandbox root) and a sanitizer run's options.
std::vector<std::string> KeptEnvironment();

// Where root's own X server listens at the desk of root's own display, beside which the user
// binds the abstract name "\0/tmp/.X11-unix/X<n>" a client tries first: nowhere (the display is
// the user's), at its socket file only ("-nolisten local"), or on TCP only (127.0.0.1, port
// 6000 + n, "-listen tcp -nolisten unix -nolisten local": no socket of its own at all).
enum class RootServer { kNone, kAtSocketFile, kOnTcp };

// A display the user owns: a listening X socket bound by the user, both as the abstract name
// "\0/tmp/.X11-unix/X<n>" and as the path in /tmp/.X11-unix, where nothing is drawn; with root's
// own server (`root`), the user binds the abstract name only. A client that connects is closed
// at once (it learns its peer, then finds no server). It ends with its processes, or with the
// process that opened it.
struct UserDisplay {
  std::string name;  // ":<n>"
  pid_t pid = -1;       // the user's listener
  pid_t root_pid = -1;  // root's listener at the socket file
  std::unique_ptr<testing_support::DisplayServer> tcp;  // root's listener on TCP
  std::vector<pid_t> more;  // the other processes of a desk (OpenDesk): servers and listeners
};
std::optional<UserDisplay> OpenUserDisplay(const Account& account, RootServer root = RootServer::kNone);

// The desk's listener table: who holds the names of the display root finds in DISPLAY when it
// runs at its own desk. The user's server is a real X server (Xvfb) running as the user, which
// holds the display's lock file "/tmp/.X<n>-lock"; `other` is a user who takes names beside it.
enum class Desk {
  kNone,
  kUsersServer,      // the user's X server at both its names: the user's display
  kOtherAtAbstract,  // the user's server at its socket file only ("-nolisten local"), `other` at
                     // the abstract name
  kOtherAtFile,      // the user's server at its abstract name only ("-nolisten unix"), `other` at
                     // the socket file
  kOtherAtBoth,      // root's server on TCP only, holding the lock as root; `other` at both names
  kDeadFile,         // the user's server killed, its socket file and lock left; `other` at the
                     // abstract name
  kLink,             // the user's server at another number; `other` at the abstract name, links
                     // to the server's socket file and lock in place of the display's own
  kRemote,           // DISPLAY names another machine's server
  kUsersServerNamedUnix,       // the user's X server at both its names, DISPLAY "unix:<n>.0"
  kRootsServerLeadingZero,     // root's X server at both its names of <n>, DISPLAY ":0<n>"; `other`
                               // at both names of "X0<n>" with a lock ".X0<n>-lock" naming it
  kRootsTcpServerWithoutLock,  // root's X server on TCP only without a lock ("-nolock"); `other`
                               // at both names with a lock naming it
  kUsersServerOthersLock,      // the user's X server at both names without a lock; `other`'s
                               // lock naming a process of its own
  kOthersNamesUsersLock,       // the user's X server on TCP only holding the lock; `other` at both
                               // names
  kCompositor,                 // one process of the user's at both names, the lock naming another
};
// Opens the desk `desk`, the servers' output appended to `output`; its processes end with the
// process that opened it.
std::optional<UserDisplay> OpenDesk(Desk desk, const Account& user, const Account& other,
                                    const std::filesystem::path& output);

// A stand-in for the UI process (root starts it as the user in place of the installer's UI
// role, KESTRIM_UI_PROGRAM): it opens no display but answers root's requests as a window would
// (a box is closed unanswered), and plays `script` once root sent the window. `script` is
// Python run with `send(record)`, `receive()` (the next record from root; the stand-in ends when
// the link closed), `wait_for(kind, test=None)` (the next record of that kind) and `picked` (a
// folder the person chose). Whatever root sent is written, a record a line, to `heard` (a file
// the user may write).
void WriteStandInUi(const std::filesystem::path& program, const std::filesystem::path& heard,
                    const std::string& picked, const std::string& script);

}  // namespace root_run
