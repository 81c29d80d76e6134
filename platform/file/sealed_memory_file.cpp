#include "platform/file/sealed_memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Kernels that may refuse to run a memory file unless it was made executable know this flag;
// older ones refuse it as unknown.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace platform {
namespace {

// One call moves at most this much; sendfile(2) moves a little less than 2 GiB at most anyway.
constexpr std::size_t kChunkBytes = std::size_t{1} << 30;

UniqueFd Create(const char* name) {
  UniqueFd memory(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  // A kernel without the flag, or one told to make no executable memory file (code loaded from
  // it still maps; only a start from it is then refused).
  if (!memory && (errno == EINVAL || errno == EACCES)) memory.reset(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  return memory;
}

// Sealed, and read from its start.
UniqueFd Sealed(UniqueFd memory) {
  if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  if (::lseek(memory.get(), 0, SEEK_SET) != 0) return {};
  return memory;
}

}  // namespace

UniqueFd SealedMemoryFile(const char* name, const void* data, std::size_t size) {
  UniqueFd memory = Create(name);
  if (!memory || !WriteAll(memory.get(), data, size)) return {};
  return Sealed(std::move(memory));
}

UniqueFd SealedMemoryCopy(const char* name, int source) {
  struct stat before {};
  if (::fstat(source, &before) != 0) return {};
  if (!S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return {};
  }
  UniqueFd memory = Create(name);
  if (!memory) return {};
  // In the kernel, never through our memory: an instrumented build's program is hundreds of
  // megabytes. copy_file_range(2) refuses to cross file systems on most kernels; sendfile(2)
  // does not.
  off_t copied = 0;
  bool across = false;
  for (;;) {
    ssize_t n;
    if (!across) {
      off_t from = copied;
      off_t to = copied;
      n = ::copy_file_range(source, &from, memory.get(), &to, kChunkBytes, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        across = true;
        if (::lseek(memory.get(), copied, SEEK_SET) != copied) return {};
        continue;
      }
    } else {
      off_t from = copied;
      n = ::sendfile(memory.get(), source, &from, kChunkBytes);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    copied += n;
  }
  struct stat after {};
  if (::fstat(source, &after) != 0) return {};
  if (copied != before.st_size || after.st_size != before.st_size) {
    errno = EIO;
    return {};
  }
  return Sealed(std::move(memory));
}

}  // namespace platform
