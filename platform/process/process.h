// A handle to a process: its id and a pidfd, so that the id cannot be recycled under us.
//
// A child started by Launch is reaped by its handle's Wait; a child whose handle goes away
// before that is handed to a background reaper, so that no child stays a zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform::process {

// Win32 numbers that the callers compare against.
inline constexpr uint32_t kStillActive = 259;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
// A failed start: the program (or what it stands for) does not exist (ERROR_FILE_NOT_FOUND).
inline constexpr uint32_t kErrorFileNotFound = 2;

// The Win32 error code for an errno of a failed start (ENOENT 2, ENOTDIR 3, EACCES 5, ...).
uint32_t Win32FromErrno(int err);

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // A process that is not our child (for example one found by name); invalid when it is gone.
  static Process Open(pid_t pid);
  // Takes ownership of a child that this process forked and has not reaped.
  static Process AdoptChild(pid_t pid, int pidfd);

  bool valid() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool is_child() const { return child_; }

  // Waits up to timeout_ms (kInfinite: no limit). Returns kStillActive while the process runs;
  // once it has ended, a child's exit code (128 + signal when a signal ended it), 0 for a
  // process that is not our child.
  uint32_t Wait(uint32_t timeout_ms);

  // Ends the process with SIGKILL; true when the signal was sent.
  bool Terminate();

 private:
  void Reset();

  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool child_ = false;
  bool ended_ = false;
  uint32_t exit_code_ = 0;
};

}  // namespace platform::process
