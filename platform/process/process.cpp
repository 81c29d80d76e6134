/*
 * Process pairs a pid with a pidfd in a move-only handle, and Reset is where every handle is
 * released: a child not yet waited for goes to the reaper together with its pidfd, and any other
 * pidfd is closed. Wait polls the pidfd until it turns readable or the time-out passes. It then
 * reaps a child with waitid on that pidfd and caches the exit code, so later calls return it at
 * once. Win32FromErrno maps the errno of a failed start onto the Win32 codes that callers compare
 * against.
 */
#include "platform/process/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/clock.h"
#include "platform/process/reaper.h"

namespace platform::process {

// An errno not listed here falls to 31, so a caller always sees a failure rather than 0.
uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return 3;        // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;          // ERROR_ACCESS_DENIED
    case ENOMEM:
    case EAGAIN: return 8;         // ERROR_NOT_ENOUGH_MEMORY
    case ETXTBSY: return 32;       // ERROR_SHARING_VIOLATION
    case E2BIG:
    case EINVAL: return 87;        // ERROR_INVALID_PARAMETER
    case ENOEXEC:
    case ELIBBAD: return 193;      // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG: return 206; // ERROR_FILENAME_EXCED_RANGE
    case ELOOP: return 1921;       // ERROR_CANT_RESOLVE_FILENAME
    default: return 31;            // ERROR_GEN_FAILURE
  }
}

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Polls the pidfd for the end of the process; true when it ended within the time-out.
bool PollEnd(int pidfd, uint32_t timeout_ms) {
  // kInfinite gives a deadline of -1, which makes every poll wait without limit. Any other
  // time-out becomes an absolute deadline, so a retry after EINTR waits only for what is left: a
  // 500 ms time-out interrupted at 200 ms polls again for about 300 ms.
  const int64_t deadline = timeout_ms == kInfinite ? -1 : SteadyNowMs() + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (deadline >= 0) {
      // Clamped because poll takes an int; a deadline already passed gives 0, so poll returns at
      // once.
      wait_ms = static_cast<int>(std::clamp<int64_t>(deadline - SteadyNowMs(), 0, INT_MAX));
    }
    pollfd pfd{pidfd, POLLIN, 0};
    const int n = poll(&pfd, 1, wait_ms);
    // A pidfd becomes readable once its process has ended, so any ready descriptor means the end.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && deadline >= 0 && SteadyNowMs() >= deadline) return false;
  }
}

}  // namespace

Process::~Process() { Reset(); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      child_(std::exchange(other.child_, false)),
      ended_(std::exchange(other.ended_, false)),
      exit_code_(std::exchange(other.exit_code_, 0)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    child_ = std::exchange(other.child_, false);
    ended_ = std::exchange(other.ended_, false);
    exit_code_ = std::exchange(other.exit_code_, 0);
  }
  return *this;
}

// Called by the destructor and by move assignment before they take another handle. The reaper then
// owns and closes the pidfd it is given.
void Process::Reset() {
  if (pidfd_ >= 0) {
    if (child_ && !ended_) {
      HandToReaper(pid_, pidfd_);
    } else {
      close(pidfd_);
    }
  }
  pid_ = 0;
  pidfd_ = -1;
  child_ = false;
  ended_ = false;
  exit_code_ = 0;
}

Process Process::Open(pid_t pid) {
  Process p;
  if (pid <= 0) return p;
  const int fd = PidfdOpen(pid);
  if (fd < 0) return p;
  p.pid_ = pid;
  p.pidfd_ = fd;
  return p;
}

Process Process::AdoptChild(pid_t pid, int pidfd) {
  Process p;
  p.pid_ = pid;
  p.pidfd_ = pidfd;
  p.child_ = true;
  return p;
}

uint32_t Process::Wait(uint32_t timeout_ms) {
  // An ended handle keeps its pidfd until Reset, so a repeated Wait returns the cached code and
  // never calls waitid twice.
  if (ended_) return exit_code_;
  if (pidfd_ < 0) return 0;
  if (!PollEnd(pidfd_, timeout_ms)) return kStillActive;
  // We cannot reap a process that is not our child, so its end is recorded with code 0.
  if (!child_) {
    ended_ = true;
    return 0;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  ended_ = true;
  if (rc != 0) {
    exit_code_ = 0;  // reaped elsewhere: the code is lost
  } else if (info.si_code == CLD_EXITED) {
    exit_code_ = static_cast<uint32_t>(info.si_status);
  } else {
    // For a child ended by a signal, si_status holds the signal number, so SIGKILL (9) gives 137.
    exit_code_ = 128 + static_cast<uint32_t>(info.si_status);
  }
  return exit_code_;
}

bool Process::Terminate() {
  if (pidfd_ < 0 || ended_) return false;
  // Signalling through the pidfd reaches this process even if its numeric id has since been
  // reused.
  return syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
}

}  // namespace platform::process
