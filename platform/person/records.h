// The records between root and the person's process (person.h), on a stream socket pair: each
// one a 4-byte length (little-endian) and that many bytes, at most kMaxRecordBytes. A request is
// the version (1 byte), its number (4 bytes), the service (1 byte) and the service's bytes; an
// answer is the version, the number of the request it answers, its status (8 bytes) and the
// service's bytes (fields.h). Both sides are the same program: a record of another version is
// refused as malformed.
//
// Root's side reads with a deadline (steady clock, nanoseconds) and never blocks past it; the
// person's side reads and writes as it can. Any thread on its own descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/person/person.h"

namespace platform::person::records {

inline constexpr uint8_t kVersion = 1;

struct Request {
  uint32_t number = 0;
  Service service = Service::kFiles;
  std::string bytes;
};

struct Reply {
  uint32_t number = 0;
  Answer answer;
};

// The frame's own bytes: the version, the number and the service or status.
inline constexpr std::size_t kRequestHeadBytes = 6;
inline constexpr std::size_t kAnswerHeadBytes = 13;

std::string EncodeRequest(uint32_t number, Service service, std::string_view bytes);
std::optional<Request> DecodeRequest(std::string_view record);
std::string EncodeAnswer(uint32_t number, const Answer& answer);
std::optional<Reply> DecodeAnswer(std::string_view record);

enum class Io { kDone, kClosed, kBad, kTimeout };

// Sends one record (its length first); kTimeout when `deadline_ns` passes first (-1: no bound),
// kBad when it is over kMaxRecordBytes, kClosed when the peer has gone.
Io Send(int fd, std::string_view record, int64_t deadline_ns);
// Receives one record; kBad for a length over kMaxRecordBytes, kClosed at the end of the stream
// (also midway through a record), kTimeout as above.
Io Receive(int fd, std::string* record, int64_t deadline_ns);

// What `fd` holds now, between requests, where nothing is expected: nothing, a record out of
// turn (bytes to read), or its end (the peer closed its side, or the process went).
enum class Between { kNothing, kRecord, kClosed };
Between Pending(int fd);

}  // namespace platform::person::records
