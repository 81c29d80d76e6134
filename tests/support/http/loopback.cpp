#include "tests/support/http/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Throws std::runtime_error if bind or getsockname fails, after closing the socket.
int BoundSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int ListenOnLoopback(int backlog, int* port, const char* who) {
  const int fd = BoundSocket(port);
  if (::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  return fd;
}

// The port was free when bound; once closed, nothing listens there until something else takes it.
int UnusedLoopbackPort() {
  int port = 0;
  ::close(BoundSocket(&port));
  return port;
}

// With a backlog of 0 and no accept ever called, the filler connections below occupy the queue.
StalledListener::StalledListener() {
  listen_fd_ = BoundSocket(&port_);
  ::listen(listen_fd_, 0);
  // Fill the accept queue with connections nobody accepts; later handshakes go unanswered.
  for (int& fd : fillers_) {
    // Non-blocking, so a connect the listener no longer answers returns at once instead of hanging
    // the constructor.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = Loopback(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(listen_fd_);
}

}  // namespace testing_support
