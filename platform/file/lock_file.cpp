/*
 * Wraps fcntl's open-file-description locks. WholeFile builds a flock covering the whole file, and
 * TypeOf maps LockType to a read or write lock. The three lock calls hand that flock to
 * F_OFD_SETLK, F_OFD_SETLKW or F_OFD_GETLK. OpenLockFile yields the regular-file descriptor those
 * calls work on.
 */
#include "platform/file/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 from offset 0 reaches to the end of the file however far it grows, so the lock
  // also covers bytes added later.
  lock.l_len = 0;
  lock.l_pid = 0;  // must be 0 for OFD locks
  return lock;
}

short TypeOf(LockType type) { return type == LockType::kShared ? F_RDLCK : F_WRLCK; }

}  // namespace

bool TryLockFile(int fd, LockType type) {
  struct flock lock = WholeFile(TypeOf(type));
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    // EINTR only interrupts the attempt, so it is retried. A conflict (EAGAIN or EACCES) or any
    // other error returns false with errno kept for the caller.
    if (errno != EINTR) return false;
  }
}

bool WaitLockFile(int fd, LockType type) {
  struct flock lock = WholeFile(TypeOf(type));
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

LockProbe ProbeLockFile(int fd) {
  // Asking for an exclusive lock reports any lock, shared or exclusive, of another open file.
  struct flock lock = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return LockProbe::kError;
  return lock.l_type == F_UNLCK ? LockProbe::kFree : LockProbe::kHeld;
}

UniqueFd OpenLockFile(const std::filesystem::path& path, int access, bool create, mode_t mode) {
  // O_NONBLOCK keeps the open from stalling on a FIFO placed under the name; the fstat check below
  // then refuses it.
  int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (create) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return fd;
}

}  // namespace platform
