/*
 * Serves one connection at a time on a single thread: Loop accepts, reads the request head and any
 * Content-Length body, records the head, sends the next script and closes. Scripts are used in
 * order by connection count, with the last repeating.
 */
#include "tests/support/http/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/http/loopback.h"

namespace testing_support {

RawServer::RawServer(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {
  // An empty list becomes one empty script, so scripts_.size() - 1 below never wraps around.
  if (scripts_.empty()) scripts_.emplace_back();
  listen_fd_ = ListenOnLoopback(16, &port_, "RawServer");
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::Loop() {
  size_t index = 0;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Read the head and any body announced by Content-Length.
    std::string got;
    char buf[8192];
    size_t need = std::string::npos;
    while (!stop_) {
      size_t head_end = got.find("\r\n\r\n");
      // need is set once, when the head first completes: the head's length plus 4 plus
      // Content-Length. A 40-byte head before "\r\n\r\n" with "Content-Length: 5" gives 49.
      if (head_end != std::string::npos && need == std::string::npos) {
        need = head_end + 4;
        // The match is case-sensitive and needs one space; other spellings count as no body.
        auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) need += std::stoul(got.substr(at + 16));
      }
      if (need != std::string::npos && got.size() >= need) break;
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // Only the head is kept; with no blank line received, the whole input is kept.
      requests_.push_back(got.substr(0, got.find("\r\n\r\n")));
    }
    // Connection 0 gets script 0; with two scripts, connection 5 gets script 1.
    const std::string& script = scripts_[std::min(index++, scripts_.size() - 1)];
    const char* data = script.data();
    size_t left = script.size();
    while (left > 0) {
      ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace testing_support
