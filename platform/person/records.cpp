/*
 * Frames records on a stream socket and builds and reads their fixed heads. The Encode functions
 * write the version, number and service or status through FieldWriter and append the service's
 * bytes unchanged. The Decode functions read only the fixed head through FieldReader and keep the
 * rest as the bytes. Send writes a 4-byte length, then the record; Receive reads the length, sizes
 * the buffer, then fills it. Both loop on non-blocking send/recv and poll only when the socket
 * would block, so one deadline bounds the whole record; Pending peeks without waiting.
 */
#include "platform/person/records.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/person/fields.h"

namespace platform::person::records {
namespace {

// Waits for `events` on `fd` until the deadline; false when it passed.
bool WaitFor(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int wait_ms = -1;
    // A negative deadline leaves wait_ms at -1, which makes poll wait without bound.
    if (deadline_ns >= 0) {
      const int64_t left = deadline_ns - SteadyNowNs();
      if (left <= 0) return false;
      // Rounds up to whole milliseconds so poll never wakes just before the deadline and spins,
      // e.g. 1,500,000 ns left gives 2 ms; the result is capped at INT_MAX.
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
    // MSG_NOSIGNAL turns a gone peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps all
    // waiting in WaitFor, under the deadline.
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
    // Zero bytes is the end of the stream, even partway through a record.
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
  FieldWriter out;
  out.U8(kVersion).U32(number).U8(static_cast<uint8_t>(service));
  std::string record = out.Take();
  record.append(bytes);
  return record;
}

std::optional<Request> DecodeRequest(std::string_view record) {
  // The reader sees at most the head's bytes, so reading the fields never consumes the service's
  // bytes.
  FieldReader in(record.substr(0, std::min(record.size(), kRequestHeadBytes)));
  const std::optional<uint8_t> version = in.U8();
  const std::optional<uint32_t> number = in.U32();
  const std::optional<uint8_t> service = in.U8();
  if (!in.Done() || *version != kVersion) return std::nullopt;
  return Request{*number, static_cast<Service>(*service), std::string(record.substr(kRequestHeadBytes))};
}

std::string EncodeAnswer(uint32_t number, const Answer& answer) {
  FieldWriter out;
  out.U8(kVersion).U32(number).I64(answer.status);
  std::string record = out.Take();
  record.append(answer.bytes);
  return record;
}

std::optional<Reply> DecodeAnswer(std::string_view record) {
  FieldReader in(record.substr(0, std::min(record.size(), kAnswerHeadBytes)));
  const std::optional<uint8_t> version = in.U8();
  const std::optional<uint32_t> number = in.U32();
  const std::optional<int64_t> status = in.I64();
  if (!in.Done() || *version != kVersion) return std::nullopt;
  return Reply{*number, Answer{static_cast<long>(*status), std::string(record.substr(kAnswerHeadBytes))}};
}

Io Send(int fd, std::string_view record, int64_t deadline_ns) {
  // Checked before any byte is written, so an oversized record leaves the stream as it was.
  if (record.size() > kMaxRecordBytes) return Io::kBad;
  const std::string length = FieldWriter().U32(static_cast<uint32_t>(record.size())).Take();
  const Io head = SendBytes(fd, length.data(), length.size(), deadline_ns);
  if (head != Io::kDone) return head;
  return SendBytes(fd, record.data(), record.size(), deadline_ns);
}

Io Receive(int fd, std::string* record, int64_t deadline_ns) {
  char head[4];
  const Io got = ReceiveBytes(fd, head, sizeof head, deadline_ns);
  if (got != Io::kDone) return got;
  // The head is exactly the 4 bytes FieldWriter wrote in Send, so it reads back the same length.
  const uint32_t length = FieldReader(std::string_view(head, sizeof head)).U32().value_or(0);
  if (length > kMaxRecordBytes) return Io::kBad;
  // A zero length gives an empty record, and ReceiveBytes returns kDone at once.
  record->assign(length, '\0');
  return ReceiveBytes(fd, record->data(), record->size(), deadline_ns);
}

Between Pending(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  // A zero timeout never blocks; only readable, hung-up or error states go on to the peek.
  if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return Between::kNothing;
  // A closed peer is readable too: only a byte to read is a record.
  char byte = 0;
  for (;;) {
    // MSG_PEEK leaves the byte in place for the next Receive.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Between::kRecord;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Between::kNothing;
    // An orderly close (0) and any other error both count as the peer's end.
    return Between::kClosed;
  }
}

}  // namespace platform::person::records
