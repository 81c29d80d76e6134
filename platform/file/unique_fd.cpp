/*
 * Closes owned descriptors without losing errno, and runs the read and write loops: MoveAll
 * repeats write, pwrite or pread until every byte has moved, with each caller's lambda adding the
 * bytes already done to its offset, while ReadAll grows a string from an 8 KiB buffer up to a byte
 * limit.
 */
#include "platform/file/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) {
  // A descriptor equal to the one already held is not closed, so reset(get()) keeps it open; errno
  // is saved so that the error of a failed call survives the close.
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

namespace {

// The loop of read(2), write(2) and their positioned forms: `move(bytes, count, done)` moves
// into or out of `bytes` and answers as read(2) does; `done` counts what went before. Ending
// early (0) counts as EIO.
template <typename Bytes, typename Move>
bool MoveAll(Bytes* bytes, std::size_t size, Move move) {
  std::size_t done = 0;
  while (done < size) {
    // A short pwrite of 3 of 10 bytes at offset 100 makes the next call write the other 7 bytes at
    // 103.
    const ssize_t n = move(bytes + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  return MoveAll(static_cast<const char*>(data), size,
                 [fd](const char* bytes, std::size_t count, std::size_t) { return ::write(fd, bytes, count); });
}

bool WriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

bool WriteAllAt(int fd, const void* data, std::size_t size, off_t offset) {
  return MoveAll(static_cast<const char*>(data), size,
                 [fd, offset](const char* bytes, std::size_t count, std::size_t done) {
                   return ::pwrite(fd, bytes, count, offset + static_cast<off_t>(done));
                 });
}

bool ReadAllAt(int fd, void* data, std::size_t size, off_t offset) {
  return MoveAll(static_cast<char*>(data), size, [fd, offset](char* bytes, std::size_t count, std::size_t done) {
    return ::pread(fd, bytes, count, offset + static_cast<off_t>(done));
  });
}

std::optional<std::string> ReadAll(int fd, std::size_t max_bytes) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    // Subtracting rather than adding cannot overflow: bytes.size() never exceeds max_bytes,
    // because a read is only appended when it fits.
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) {
      errno = EFBIG;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
