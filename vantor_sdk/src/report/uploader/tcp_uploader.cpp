/*
 * Sends one packet to a collector over a fresh IPv4 TCP connection and gathers the reply until the
 * peer closes. Upload takes a snapshot of the process-wide timeouts and resolves the host. It then
 * connects with a bounded wait, sends everything, half-closes the sending side and reads in
 * 512-byte chunks. Each blocking step goes through WaitFor, which polls against an absolute
 * deadline, so the deadline shrinks across retries and EINTR. The timeout pair used depends on
 * whether the transport's started flag is set.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/file/unique_fd.h"
#include "vantor_sdk/src/report/transport_mgr/started_flag.h"
#include "vantor_sdk/src/report/uploader/vantor_uploader.h"

namespace Vantor {
namespace {

using Clock = std::chrono::steady_clock;

// Guards g_timeouts, which Get/SetUploadTimeouts read and replace while uploads may run on other
// threads.
std::mutex g_timeouts_mutex;
UploadTimeouts g_timeouts;

constexpr int kSocketBuffer = 65536;
constexpr size_t kReceiveChunk = 512;

// Clamps to 0, so a passed deadline makes poll return at once instead of blocking forever on a
// negative wait.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, MsLeft(deadline));
    // Any revent counts, including POLLERR or POLLHUP; the caller's following send, recv or
    // SO_ERROR check surfaces the actual failure.
    if (rc > 0) return true;
    if (rc == 0) {
      // A time-out sets errno to EAGAIN, so the caller's printed error reflects it.
      errno = EAGAIN;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// The first IPv4 address of the host; false when it cannot be resolved.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // getaddrinfo got no service, so the port is set here in network byte order.
  address->sin_port = htons(port);
  ::freeaddrinfo(found);
  return true;
}

// Connects the non-blocking socket within the wait; a failed connect shows in SO_ERROR.
bool ConnectWithTimeout(platform::UniqueFd& socket, const sockaddr_in& address, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return false;
  socket.reset(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  // A non-blocking connect to a local peer can finish at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!WaitFor(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(wait_ms))) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  // POLLOUT also fires on a refused connection; only SO_ERROR equal to 0 shows the connect really
  // succeeded.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  return true;
}

bool SendAll(int fd, const std::string& packet, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < packet.size()) {
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void PrintReceiveFailure(int error) { std::printf("recv failed with error: %d\n", error); }

}  // namespace

UploadTimeouts GetUploadTimeouts() {
  std::lock_guard lock(g_timeouts_mutex);
  return g_timeouts;
}

void SetUploadTimeouts(const UploadTimeouts& timeouts) {
  std::lock_guard lock(g_timeouts_mutex);
  g_timeouts = timeouts;
}

// Always fails without touching the network or the reply.
bool HttpUploader::Upload(const std::string&, uint16_t, const std::string&, std::string&) { return false; }

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& packet, std::string& reply) {
  // Copied once, so a SetUploadTimeouts during this upload does not change its waits.
  const UploadTimeouts timeouts = GetUploadTimeouts();
  const bool started = TransportStartedFlag().load();
  // Before the started flag is set, or once it is cleared, the stop waits apply, 500 ms each by
  // default.
  const int connect_ms = started ? timeouts.connect_ms : timeouts.stop_connect_ms;
  const int receive_ms = started ? timeouts.receive_ms : timeouts.stop_receive_ms;

  sockaddr_in address{};
  if (!Resolve(host, port, &address)) return false;
  platform::UniqueFd socket;
  if (!ConnectWithTimeout(socket, address, connect_ms)) return false;
  // Checked only after connecting, so an empty packet still costs a connection before it fails.
  if (packet.empty()) return false;
  const int fd = socket.get();
  // Sending shares the receive wait as one absolute deadline for the whole packet, not per send
  // call.
  if (!SendAll(fd, packet, Clock::now() + std::chrono::milliseconds(receive_ms))) return false;
  ::shutdown(fd, SHUT_WR);

  // With receive_ms 3000 and 2 waits per upload, the whole receive must end within 6000 ms of
  // here.
  const auto overall = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(receive_ms) * kReceiveWaitsPerUpload);
  char chunk[kReceiveChunk];
  for (;;) {
    // Each read waits at most receive_ms, and never past the overall deadline.
    const auto wait = std::min(overall, Clock::now() + std::chrono::milliseconds(receive_ms));
    if (!WaitFor(fd, POLLIN, wait)) {
      PrintReceiveFailure(errno);
      return false;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    // The collector's orderly close after our SHUT_WR is the only success path.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      PrintReceiveFailure(errno);
      return false;
    }
    // The limit counts what reply already held before the call; on overflow, reply keeps the
    // chunks appended so far.
    if (reply.size() + static_cast<size_t>(n) > kMaxReplyBytes) return false;
    reply.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace Vantor
