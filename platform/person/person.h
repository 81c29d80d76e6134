// Acting as the person: every read, write, creation and removal below the interactive user's
// home and runtime folder is done with the person's own rights, so the kernel checks them and
// nothing of root's imitates the checks.
//
// A root run for another user starts one process of the person's for the run (Start): the
// running executable in its person's role (kPersonRoleArgument), with the person's uid, gid and
// supplementary groups, no capabilities, no-new-privileges, /dev/null as its standard streams,
// a minimal environment (the person's HOME and XDG_RUNTIME_DIR), "/" as its working folder and
// nothing of root's but its end of one socket pair (descriptor 3), started from a sealed memory
// copy of the running executable (platform/file/sealed_memory_file.h): the installer's file may
// be one only root can read, in a folder the person cannot search, or gone.
// Root asks it over that socket (Ask); the person's side answers each
// request with Serve. Root bounds the records (kMaxRecordBytes, exactly one answer per request)
// and the time of each request (kRequestBound): an answer too large, malformed or out of turn,
// a request past its bound, or a closed socket ends the process (SIGKILL: a wait on the person's
// FUSE server ends with it), which is reaped; from then on the person's space is unavailable,
// told once in one line (SetNotice). Every answer is the person's data.
//
// Root never runs on the person's clock: the time it waits on the process has one budget for the
// whole run (kRunBudget) beside each request's bound; a request that would pass what is left of
// it ends the process as one past its bound does. From the run's stop (Stop) every request, the
// one in flight too, ends within what is left of the stop's bound, and at the run's end root ends
// the process within it (End).
//
// When the interactive user is root itself (root at its own desk), the person's space is root's
// own home: no process is started and root reaches it directly, as the person it is. Under a
// sandbox root (every test) the process starts with our own ids, as the UI process does.
//
// Threads: any thread may ask or stop; requests are serialised (one in flight). Start and End on
// one thread (the run's main thread).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/identity.h"
#include "platform/person/services.h"
#include "platform/process/launch.h"

namespace platform::person {

// status: the service's own number (an errno, or a Win32 code); bytes: what it answers.
struct Answer {
  long status = 0;
  std::string bytes;
};

// How this process reaches the person's space: kDirect when it is the person itself (no
// person's process was started for it and its effective uid is the interactive user's: the
// person's process, the UI process, tools, lower-level tests, root at its own desk), kPerson
// while a person's process runs for this run (root always goes through it then, even under a
// sandbox root), kUnavailable when root acts for another user without one (never started, or
// ended).
enum class Route { kDirect, kPerson, kUnavailable };
Route RouteToPersonsSpace();

// Root's side: one request to the person's process; nothing when it is unavailable or this
// request ended it.
std::optional<Answer> Ask(Service service, std::string_view request);

// The one answer of a request into the person's space that could not be reached: no person's
// process serves the run (none could start, or it was ended, this request's misbehaviour
// included). An errno; the services hand it on as it is (files, named objects, databases), the
// registry, whose callers read Win32 numbers, as kBusy.
inline constexpr long kUnavailable = ENOTCONN;
// Root's side: Ask, with the answer kUnavailable when nothing came.
Answer AskOrUnavailable(Service service, std::string_view request);

// The person's side: serves one request by the table of services (services.h); a service not in
// it answers kNotServed.
Answer Serve(Service service, std::string_view request);

// A service a process does not serve answers this status.
inline constexpr long kNotServed = 38;  // ENOSYS

// The largest record either side sends: a registry value of 4 MiB with room for its names.
inline constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024 + 64 * 1024;
// How long one request may take before the process is ended.
inline constexpr std::chrono::milliseconds kRequestBound{5000};
// How long root waits on the process in the whole run, all requests together (the reasons:
// docs/person-side-values.md).
inline constexpr std::chrono::milliseconds kRunBudget{60000};

// The argument that starts the installer in its person's role, with the socket as descriptor 3.
inline constexpr char kPersonRoleArgument[] = "--person-process";
inline constexpr int kPersonLinkFd = 3;

// Root's side: starts the person's process for this run when the route calls for one (a root
// run for another user, or any run under a sandbox root). True when one runs, or none is needed;
// false with the reason in `failure` when it could not start (the person's space is then
// unavailable). At most one per process.
bool Start(std::string* failure);

// The run's stop: from now on every request, the one in flight too, ends within `wait` (or the
// earlier bound of a stop before); one still in flight then is cut and ends the process, and one
// asked later is not sent. Returns at once. Any thread.
void Stop(std::chrono::milliseconds wait);

// Ends the person's process within `wait` (Stop first): a request in flight gets at most what is
// left of the stop's bound, then the socket is closed and the process given the rest to end,
// else killed; it is reaped. The person's space is unavailable from then on. Nothing when none
// runs.
void End(std::chrono::milliseconds wait);

// The person's side: serves requests on `fd` until root closes it; returns the exit code. A
// record of another version, or malformed, ends it unanswered.
int RunPersonsProcess(int fd);

// Tests: the person's process of a test serves through RunPersonsProcess and asks `server` first;
// nothing from it leaves the request to the table. `fd` and `number` are the socket and the
// request's number, for a test that breaks the records on purpose.
using ServerForTest = std::optional<Answer> (*)(Service service, std::string_view request, int fd, uint32_t number);
int RunPersonsProcess(int fd, ServerForTest server);

// The one line that says why the person's space became unavailable goes to `notice` (set once at
// start-up, by the log).
void SetNotice(void (*notice)(const std::string& line));

// The launch of the person's process for `user` serving on `socket_fd`, running `program`.
platform::process::LaunchOptions LaunchOptionsFor(const InteractiveUser& user, const std::filesystem::path& program,
                                                  int socket_fd);

// Tests: the program started in the person's role (another than the running executable; it runs
// with the same ids and environment), the bound of each request (0 restores kRequestBound), the
// run's budget (0 restores kRunBudget), and the clock the waits are counted on (steady,
// nanoseconds; nullptr restores platform::SteadyNowNs). The waits themselves stay on the steady
// clock: the test's clock decides what each one counts and what is left.
void SetProgramForTest(std::filesystem::path program);
void SetRequestBoundForTest(std::chrono::milliseconds bound);
void SetRunBudgetForTest(std::chrono::milliseconds budget);
void SetClockForTest(int64_t (*now_ns)());

}  // namespace platform::person
