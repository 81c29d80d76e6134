/*
 * Forks a child that takes a write lock on each given file and then sleeps until killed,
 * signalling success with one byte on a close-on-exec pipe; the parent waits for that byte, and on
 * any failure reaps the child and returns -1.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

pid_t HoldWriteLocks(const std::vector<std::filesystem::path>& files) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::filesystem::path& file : files) {
      const int fd = open(file.c_str(), O_RDWR);
      // A zeroed l_start and l_len make the lock cover the whole file, however long it grows.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
    }
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // The parent must drop its write end: once the child exits without writing, the read below then
  // sees end of file instead of blocking for ever.
  close(ready[1]);
  char byte = 0;
  const bool locked = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!locked && pid > 0) waitpid(pid, nullptr, 0);
  return locked ? pid : -1;
}

}  // namespace testing_support
