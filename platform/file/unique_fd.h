// An owned file descriptor and the loops every caller of read(2) and write(2) needs.
//
// `UniqueFd` closes what it owns when it is destroyed or reset; moving hands the descriptor on.
// The I/O helpers retry EINTR and short transfers and leave errno set when they fail. `WriteAll`
// and `WriteAllAt` neither allocate nor lock, so a signal handler may call them. Any thread may
// use any of this on descriptors it owns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is owned (keeping errno) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte; false with errno set on failure (a write of nothing counts as EIO).
bool WriteAll(int fd, std::string_view bytes);
bool WriteAll(int fd, const void* data, std::size_t size);

// The same with pwrite(2) from `offset`; the file offset does not move.
bool WriteAllAt(int fd, const void* data, std::size_t size, off_t offset);

// Reads exactly `size` bytes with pread(2) from `offset`; false with errno set on failure (the
// end of the file first counts as EIO). The file offset does not move.
bool ReadAllAt(int fd, void* data, std::size_t size, off_t offset);

// Reads to the end of the file; nothing (errno set, EFBIG when too long) on a read error or when
// there are more than `max_bytes`.
std::optional<std::string> ReadAll(int fd, std::size_t max_bytes);

}  // namespace platform
