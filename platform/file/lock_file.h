// Lock files: whole-file OFD locks (fcntl F_OFD_*), the stand-in for named kernel objects.
//
// A lock belongs to the open file description, not to the process: another open of the same
// file (also in this process) conflicts with it, and the kernel drops it when the last
// descriptor of that description is closed or its holder dies. A probe (F_OFD_GETLK) takes
// nothing. Taking a lock on a description that already holds one changes its type, so an
// exclusive lock is downgraded to a shared one without a moment in which it is free. Any thread
// may call these on descriptors it owns.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/file/unique_fd.h"

namespace platform {

enum class LockType { kShared, kExclusive };

// Takes the lock without waiting; false with errno set (see LockedElsewhere).
bool TryLockFile(int fd, LockType type);

// Takes the lock, waiting while another open file holds a conflicting one; retries EINTR.
bool WaitLockFile(int fd, LockType type);

// Whether a failed TryLockFile's errno means "another open file holds it".
inline bool LockedElsewhere(int error) { return error == EAGAIN || error == EACCES; }

enum class LockProbe {
  kFree,   // no other open file holds any lock on it
  kHeld,   // another open file (of any process, this one included) holds a lock
  kError,  // cannot tell; errno is set
};

// Looks for a lock of another open file without taking one.
LockProbe ProbeLockFile(int fd);

// Opens a lock file with `access` (O_RDONLY for shared locks and probes, O_RDWR for exclusive
// ones), creating it with `mode` when `create` is set. A link is never followed, and anything
// but a regular file is refused (EINVAL). Invalid descriptor on failure, errno set.
UniqueFd OpenLockFile(const std::filesystem::path& path, int access, bool create, mode_t mode = 0644);

}  // namespace platform
