// Code the installer loads at run time (the archive plugin it writes out, the device-id library
// beside its executable) must lie where nobody but a trusted owner can change it: the file a
// regular file and its folder a real folder, each owned by one of the trusted users and writable
// by neither group nor others. The file is checked on an opened descriptor and loaded through
// "/proc/self/fd/N" of that descriptor, so it cannot be swapped between the check and the load.
// Stateless; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace platform {

// True when `st` belongs to one of `owners` and neither group nor others may write it.
bool OwnedAndWriteProtected(const struct stat& st, std::initializer_list<uid_t> owners);

struct GuardedFile {
  int fd = -1;      // open read-only, close-on-exec; the caller closes it
  int error = 0;    // 0, ENOENT (folder or file missing), EPERM (refused by the rules), or errno
  std::string why;  // for a refusal: what was wrong, for the log
};

// Opens `folder` (the last component not a link) and the file `name` in it (not a link) and
// checks both against the rules above.
GuardedFile OpenGuardedFile(const std::filesystem::path& folder, const std::string& name,
                            std::initializer_list<uid_t> owners);

// The same for the file `name` in a folder already held open (`folder_fd`, not closed here).
GuardedFile OpenGuardedFileAt(int folder_fd, const std::string& name, std::initializer_list<uid_t> owners);

// "/proc/self/fd/N": the path that reaches the file open on `fd`. The dynamic loader knows a
// library by the name it was opened with, so `fd` must stay open while the library is loaded:
// otherwise a later load of another file through the same number gets the first library back.
std::string DescriptorPath(int fd);

}  // namespace platform
