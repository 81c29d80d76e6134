#include "installer/services/ui_link.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "kits/jsonio/bounded_parse.h"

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
  if (text.size() > kMaxRecord || !fd_) return false;
  ssize_t n;
  do {
    n = send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

Received Link::Receive(std::chrono::milliseconds wait, json& record) {
  if (!fd_) return Received::kClosed;
  pollfd p{fd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Received::kTimeout;
  if (ready < 0) return Received::kClosed;
  std::vector<char> buffer(kMaxRecord);
  ssize_t n;
  // A peer that ended with records of ours unread resets the link, reported once; the records
  // it sent before it ended (its "exit") still follow.
  bool reset_seen = false;
  do {
    // MSG_TRUNC: the record's whole length comes back, so an oversized one shows.
    n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && (errno == EINTR || (errno == ECONNRESET && !std::exchange(reset_seen, true))));
  if (n < 0) return errno == EAGAIN ? Received::kTimeout : Received::kClosed;
  if (n == 0) return Received::kClosed;
  if (static_cast<std::size_t>(n) > buffer.size()) return Received::kGarbage;
  record = jsonio::ParseBoundedOrDiscarded(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  if (!record.is_object() || !record.contains("kind") || !record["kind"].is_string()) return Received::kGarbage;
  return Received::kRecord;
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
