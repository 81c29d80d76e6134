// A stand-in display server for the tests of who serves a display: a Unix stream socket whose
// listener is a uid of the test's choosing (the peer a client's SO_PEERCRED reads), at a path
// an abstract name, or both with one listener (as an X server listens on both), or on TCP. It
// speaks no protocol; a connection waits in its queue until it closes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace testing_support {

class DisplayServer {
 public:
  enum class Kind { kPath, kAbstract, kAbstractAndPath };
  // Listening at `name` ("\0<name>" when abstract; both, listened on by one process, for
  // kAbstractAndPath) as `uid`; a uid other than ours needs root.
  // With listening false the name is only bound, as a server that died leaves it. Nothing when
  // the socket cannot be made.
  static std::unique_ptr<DisplayServer> Start(const std::filesystem::path& name, Kind kind, uid_t uid,
                                              bool listening = true);
  // Listening on 127.0.0.1 at the TCP port of display `number` (6000 + number), as an X server
  // started with "-listen tcp" does; nothing when the port is taken.
  static std::unique_ptr<DisplayServer> OnTcp(int number);
  ~DisplayServer();  // closes the socket and removes its file
  DisplayServer(const DisplayServer&) = delete;
  DisplayServer& operator=(const DisplayServer&) = delete;

 private:
  DisplayServer(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}
  int fd_;
  int abstract_fd_ = -1;  // the abstract name's socket beside the file's (kAbstractAndPath)
  std::filesystem::path file_;  // empty for an abstract name
};

// A process of `uid` that does nothing until its handle goes (then it is killed and reaped): the
// server's process an X server's lock file names. Nothing when it cannot be started.
class IdleProcess {
 public:
  static std::unique_ptr<IdleProcess> Start(uid_t uid);
  ~IdleProcess();
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  explicit IdleProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Writes an X server's lock file `file` (".X<n>-lock" beside the sockets' folder) as the server
// does: `pid` in ten columns and a line end, mode 0444, owned by `uid`. False when it cannot.
bool WriteXLock(const std::filesystem::path& file, pid_t pid, uid_t uid);

}  // namespace testing_support
