/*
 * Opens a file for loading only when it and its folder pass OwnedAndWriteProtected, checking each
 * on the descriptor actually opened. OpenGuardedFile opens the folder without following a final
 * link and hands its descriptor to OpenGuardedFileAt. That function checks the folder, opens the
 * file, and checks the file's type and ownership; every refusal becomes EPERM with a reason in
 * why.
 */
#include "platform/load_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

std::string Describe(const char* what, const struct stat& st) {
  char text[96];
  // Uid 1000 with mode 0775 gives "folder owned by 1000 with mode 0775".
  std::snprintf(text, sizeof text, "%s owned by %u with mode %04o", what, static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

}  // namespace

bool OwnedAndWriteProtected(const struct stat& st, std::initializer_list<uid_t> owners) {
  // An empty owners list passes nothing.
  const bool owner_ok = std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
  return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

GuardedFile OpenGuardedFile(const std::filesystem::path& folder, const std::string& name,
                            std::initializer_list<uid_t> owners) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    GuardedFile out;
    // A link or non-folder at the last component becomes a refusal instead of its raw errno; other
    // errors such as ENOENT pass through with why left empty.
    out.error = errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
    if (out.error == EPERM) out.why = "folder is a link or not a folder";
    return out;
  }
  GuardedFile out = OpenGuardedFileAt(dir, name, owners);
  ::close(dir);
  return out;
}

GuardedFile OpenGuardedFileAt(int dir, const std::string& name, std::initializer_list<uid_t> owners) {
  GuardedFile out;
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    out.error = errno;
  } else if (!OwnedAndWriteProtected(st, owners)) {
    out.error = EPERM;
    out.why = Describe("folder", st);
  }
  if (out.error == 0) {
    // O_NONBLOCK: a FIFO planted under the name must not stall the open.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      out.error = errno == ELOOP ? EPERM : errno;
      if (out.error == EPERM) out.why = "file is a link";
    } else if (::fstat(fd, &st) != 0) {
      out.error = errno;
      ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
      out.error = EPERM;
      out.why = "not a regular file";
      ::close(fd);
    } else if (!OwnedAndWriteProtected(st, owners)) {
      out.error = EPERM;
      out.why = Describe("file", st);
      ::close(fd);
    } else {
      out.fd = fd;
    }
  }
  return out;
}

// Descriptor 7 gives /proc/self/fd/7.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace platform
