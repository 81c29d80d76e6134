/*
 * Runs a threaded forward proxy: AcceptLoop polls the listening socket and starts one Serve thread
 * per client. Serve reads the request head, records its first line and finds the target port
 * through LoopbackPort and the MapPort table. It then either answers a CONNECT and tunnels, or
 * rewrites an absolute-form request to origin form and relays it, piping bytes both ways. mutex_
 * guards connections_, lines_ and port_map_, and stop_ is checked by every polling loop at least
 * once per kPollMs. Serve threads are joined only in the destructor.
 */
#include "tests/support/http/forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/http/loopback.h"

namespace testing_support {
namespace {

// Poll time-out in milliseconds; it bounds how long a loop takes to notice stop_.
constexpr int kPollMs = 50;

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE.
bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "127.0.0.1:4000" or "localhost:4000" -> 4000; anything else (not loopback) -> -1.
int LoopbackPort(const std::string& authority) {
  // rfind takes the last colon, so "localhost:4000" splits into host "localhost" and port text
  // "4000".
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return -1;
  try {
    // stoi reads leading digits, so "4000x" gives 4000; text with no digits throws and yields -1.
    return std::stoi(authority.substr(colon + 1));
  } catch (...) {
    return -1;
  }
}

}  // namespace

ForwardProxy::ForwardProxy() {
  listen_fd_ = ListenOnLoopback(64, &port_, "ForwardProxy");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ForwardProxy::~ForwardProxy() {
  // The acceptor is joined first, so no new Serve thread can be added to connections_ while it is
  // swapped out below.
  stop_ = true;
  acceptor_.join();
  // Threads are swapped out under the lock and joined without it, because Serve itself takes
  // mutex_ and would deadlock otherwise.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
}

void ForwardProxy::MapPort(int from_port, int to_port) {
  std::lock_guard lock(mutex_);
  port_map_[from_port] = to_port;
}

int ForwardProxy::TargetPort(const std::string& authority) const {
  int port = LoopbackPort(authority);
  std::lock_guard lock(mutex_);
  auto it = port_map_.find(port);
  return it == port_map_.end() ? port : it->second;
}

std::vector<std::string> ForwardProxy::RequestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ForwardProxy::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A time-out or error just goes round again, which is how stop_ gets checked.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // connections_ only grows; its threads stay until the destructor joins them.
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void ForwardProxy::Serve(int client) {
  // Read the request head.
  std::string head;
  char buf[16384];
  // Reads until the blank line that ends the head; bytes after it may arrive in the same recv and
  // are kept in `rest`.
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t head_end = head.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ::close(client);
    return;
  }
  // Whatever came after the head (a request body or the first tunnelled bytes) is sent upstream
  // once connected.
  std::string rest = head.substr(head_end + 4);
  // Keeps the last header's CRLF, so every header line in `head`, the last one included, ends in
  // "\r\n" for the copy loop below.
  head.resize(head_end + 2);
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  std::string target = sp1 == std::string::npos || sp2 <= sp1 ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);

  int upstream = -1;
  if (method == "CONNECT") {
    int port = TargetPort(target);
    // A non-loopback target maps to -1 unless MapPort mapped -1, so it fails the port > 0 test and
    // the client gets a 502.
    upstream = port > 0 ? ConnectLoopback(port) : -1;
    const char* reply = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    SendAll(client, reply, std::strlen(reply));
  } else if (target.rfind("http://", 0) == 0) {
    std::string rest_of_url = target.substr(7);
    auto slash = rest_of_url.find('/');
    std::string authority = rest_of_url.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest_of_url.substr(slash);
    // An authority without a port gets ":80", so "localhost/x" looks up port 80, which MapPort can
    // redirect.
    int port = TargetPort(authority.find(':') == std::string::npos ? authority + ":80" : authority);
    upstream = port > 0 ? ConnectLoopback(port) : -1;
    if (upstream >= 0) {
      // Origin-form request line; the proxy's own headers stay here.
      std::string out = method + " " + path + line.substr(sp2) + "\r\n";
      size_t pos = head.find("\r\n") + 2;
      while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string h = head.substr(pos, eol - pos);
        pos = eol + 2;
        // Headers whose names start with "Proxy-" in any case are dropped.
        if (strncasecmp(h.c_str(), "Proxy-", 6) == 0) continue;
        out += h + "\r\n";
      }
      out += "\r\n";
      SendAll(upstream, out.data(), out.size());
    } else {
      const char* reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(client, reply, std::strlen(reply));
    }
  }
  if (upstream < 0) {
    ::close(client);
    return;
  }
  // Forwarded before piping so these bytes are not lost; for CONNECT they follow the 200 reply.
  if (!rest.empty()) SendAll(upstream, rest.data(), rest.size());

  // Pipe both ways until either side closes.
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    // p[1 - i] is the other socket; a read of zero or an error on either side, or a failed
    // forward, ends both directions.
    for (int i = 0; i < 2 && open; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) open = false;
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace testing_support
