#include "installer/services/ui_link.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "kits/jsonio/bounded_parse.h"
#include "platform/clock.h"

namespace ui_link {
namespace {

using nlohmann::json;

// The JSON writer refuses text that is not UTF-8; the reader on the other side gets it with
// replacement characters instead of the send failing.
std::string Dump(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<std::pair<Link, platform::UniqueFd>> Link::MakePair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  return std::make_pair(Link(platform::UniqueFd(fds[0])), platform::UniqueFd(fds[1]));
}

bool Link::Send(const json& record, bool wait) {
  const std::string text = Dump(record);
  if (text.size() > kMaxRecord || !fd_) {
    errno = !fd_ ? EBADF : EMSGSIZE;
    return false;
  }
  ssize_t n;
  do {
    n = send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

Received Link::Receive(std::chrono::milliseconds wait, json& record) {
  if (!fd_) return Received::kClosed;
  const int64_t deadline_ns = wait.count() < 0 ? -1 : platform::SteadyNowNs() + std::chrono::nanoseconds(wait).count();
  std::vector<char> buffer(kMaxRecord);
  for (;;) {
    int timeout_ms = -1;
    if (deadline_ns >= 0) {
      const int64_t left_ns = deadline_ns - platform::SteadyNowNs();
      timeout_ms = left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999'999) / 1'000'000);
    }
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Received::kFailed;
    if (ready == 0) return Received::kTimeout;
    // Both ways shut before this read: the peer has closed its end (or this side shut the link).
    const bool ended = (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    ssize_t n;
    do {
      // MSG_TRUNC: the record's whole length comes back, so an oversized one shows.
      n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // A peer that ended with records of ours unread resets the link, reported once; the
      // records it sent before it ended (its "exit") still follow, then the end.
      if (errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Received::kFailed;
    }
    if (n == 0) {
      // recv gives 0 both for the link's end and for a record of no bytes, which no UI process
      // of ours sends: such a record is passed over. Before the end a 0 is one. After it, a 0 is
      // the end once no bytes are queued behind it (SIOCINQ counts every queued record's bytes
      // on this socket type); otherwise it was a record of no bytes before what the peer sent
      // last, which still comes.
      int queued = 0;
      if (ended && (ioctl(fd_.get(), SIOCINQ, &queued) != 0 || queued == 0)) return Received::kClosed;
      continue;
    }
    if (static_cast<std::size_t>(n) > buffer.size()) return Received::kGarbage;
    record = jsonio::ParseBoundedOrDiscarded(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!record.is_object() || !record.contains("kind") || !record["kind"].is_string()) return Received::kGarbage;
    return Received::kRecord;
  }
}

void Link::Shutdown() {
  if (fd_) shutdown(fd_.get(), SHUT_RDWR);
}

std::optional<std::string> StringField(const json& record, const char* name, std::size_t max_bytes) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() > max_bytes) return std::nullopt;
  return text;
}

std::optional<bool> BoolField(const json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> IntField(const json& record, const char* name, int64_t low, int64_t high) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t value = it->get<int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace ui_link
