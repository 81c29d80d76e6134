/*
 * Builds Unix and TCP listening sockets, an idle process of a chosen uid, and X lock files naming
 * such a process. Start binds in this process and, for another uid, forks a child that takes that
 * uid only to call listen on the inherited descriptors, which the parent keeps. Destroying a
 * server closes its sockets and unlinks its path.
 */
#include "tests/support/display_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace testing_support {

namespace {

// A socket bound at `name` (its abstract form when `abstract`); -1 when it cannot be.
int Bound(const std::filesystem::path& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = name.native();
  if (text.size() + 1 > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), text.data(), text.size());
  // Either way the length covers the name plus one byte of sun_path: the leading zero and the name
  // when abstract, the name and its terminating zero otherwise; e.g. "X0" gives the offset plus 3.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<DisplayServer> DisplayServer::Start(const std::filesystem::path& name, Kind kind, uid_t uid,
                                                    bool listening) {
  const bool path = kind != Kind::kAbstract;
  const int fd = Bound(name, !path);
  if (fd < 0) return nullptr;
  std::unique_ptr<DisplayServer> server(new DisplayServer(fd, path ? name : std::filesystem::path()));
  // Returning nullptr here destroys the server, which closes the path socket and unlinks its file.
  if (kind == Kind::kAbstractAndPath && (server->abstract_fd_ = Bound(name, true)) < 0) return nullptr;
  if (path && uid != geteuid() && lchown(name.c_str(), uid, static_cast<gid_t>(-1)) != 0) return nullptr;
  if (!listening) return server;
  const auto listen_all = [&server] {
    return listen(server->fd_, 8) == 0 && (server->abstract_fd_ < 0 || listen(server->abstract_fd_, 8) == 0);
  };
  if (uid == geteuid()) return listen_all() ? std::move(server) : nullptr;
  // The listener's credentials are those of the process that calls listen(): a child with the
  // uid does, and the sockets stay ours.
  const pid_t child = fork();
  if (child < 0) return nullptr;
  // The child shares the sockets with the parent, so the listening state it sets outlives it; it
  // exits with 1 if it cannot take the uid or listen.
  if (child == 0) _exit(setresuid(uid, uid, uid) == 0 && listen_all() ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  return server;
}

std::unique_ptr<DisplayServer> DisplayServer::OnTcp(int number) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Display 1 gives port 6001.
  address.sin_port = htons(static_cast<uint16_t>(6000 + number));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<DisplayServer> server(new DisplayServer(fd, {}));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) return nullptr;
  return server;
}

DisplayServer::~DisplayServer() {
  close(fd_);
  if (abstract_fd_ >= 0) close(abstract_fd_);
  if (!file_.empty()) unlink(file_.c_str());
}

std::unique_ptr<IdleProcess> IdleProcess::Start(uid_t uid) {
  // Handed over only once it runs as `uid`.
  int ready[2];
  // The pipe carries one byte once the child has taken the uid; if the child exits first, the read
  // sees end of file instead.
  if (pipe2(ready, O_CLOEXEC) != 0) return nullptr;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // PR_SET_PDEATHSIG kills the child when the test process dies, and the getppid check catches a
    // parent that died before that was set.
    if (setresuid(uid, uid, uid) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent ||
        write(ready[1], "1", 1) != 1) {
      _exit(1);
    }
    // The caller's sockets are not this process's to keep bound.
    close_range(0, ~0U, 0);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (started) return std::unique_ptr<IdleProcess>(new IdleProcess(child));
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return nullptr;
}

IdleProcess::~IdleProcess() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool WriteXLock(const std::filesystem::path& file, pid_t pid, uid_t uid) {
  char text[16];
  // "%10d\n" right-aligns the pid in ten columns, e.g. pid 1234 gives six spaces, 1234 and a
  // newline, 11 bytes.
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  // The descriptor stays writable although the mode is 0444; fchmod sets the mode regardless of
  // the umask, and fchown leaves the group.
  const bool written = write(fd, text, static_cast<std::size_t>(length)) == length && fchmod(fd, 0444) == 0 &&
                       fchown(fd, uid, static_cast<gid_t>(-1)) == 0;
  close(fd);
  return written;
}

}  // namespace testing_support
