#include "platform/person/records.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"

namespace platform::person::records {
namespace {

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutI64(std::string& out, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

uint64_t GetLe(std::string_view bytes, std::size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool WaitFor(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int wait_ms = -1;
    if (deadline_ns >= 0) {
      const int64_t left = deadline_ns - SteadyNowNs();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX));
    }
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, wait_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call itself then says what is wrong
  }
}

Io SendBytes(int fd, const char* data, std::size_t size, int64_t deadline_ns) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline_ns)) return Io::kTimeout;
      continue;
    }
    return Io::kClosed;
  }
  return Io::kDone;
}

Io ReceiveBytes(int fd, char* data, std::size_t size, int64_t deadline_ns) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd, POLLIN, deadline_ns)) return Io::kTimeout;
      continue;
    }
    return Io::kClosed;
  }
  return Io::kDone;
}

}  // namespace

std::string EncodeRequest(uint32_t number, Service service, std::string_view bytes) {
  std::string out;
  out.reserve(5 + bytes.size());
  PutU32(out, number);
  out.push_back(static_cast<char>(service));
  out.append(bytes);
  return out;
}

std::optional<Request> DecodeRequest(std::string_view record) {
  if (record.size() < 5) return std::nullopt;
  Request request;
  request.number = static_cast<uint32_t>(GetLe(record, 0, 4));
  request.service = static_cast<Service>(static_cast<unsigned char>(record[4]));
  request.bytes.assign(record.substr(5));
  return request;
}

std::string EncodeAnswer(uint32_t number, const Answer& answer) {
  std::string out;
  out.reserve(12 + answer.bytes.size());
  PutU32(out, number);
  PutI64(out, answer.status);
  out.append(answer.bytes);
  return out;
}

std::optional<Reply> DecodeAnswer(std::string_view record) {
  if (record.size() < 12) return std::nullopt;
  Reply reply;
  reply.number = static_cast<uint32_t>(GetLe(record, 0, 4));
  reply.answer.status = static_cast<long>(static_cast<int64_t>(GetLe(record, 4, 8)));
  reply.answer.bytes.assign(record.substr(12));
  return reply;
}

Io Send(int fd, std::string_view record, int64_t deadline_ns) {
  if (record.size() > kMaxRecordBytes) return Io::kBad;
  std::string length;
  PutU32(length, static_cast<uint32_t>(record.size()));
  const Io head = SendBytes(fd, length.data(), length.size(), deadline_ns);
  if (head != Io::kDone) return head;
  return SendBytes(fd, record.data(), record.size(), deadline_ns);
}

Io Receive(int fd, std::string* record, int64_t deadline_ns) {
  char head[4];
  const Io got = ReceiveBytes(fd, head, sizeof head, deadline_ns);
  if (got != Io::kDone) return got;
  const uint64_t length = GetLe(std::string_view(head, sizeof head), 0, 4);
  if (length > kMaxRecordBytes) return Io::kBad;
  record->assign(length, '\0');
  return ReceiveBytes(fd, record->data(), record->size(), deadline_ns);
}

bool Pending(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace platform::person::records
