// The records of the user hive's operations as root asks the person's process for them
// (platform/person): one request names the operation and its arguments, one answer carries the
// Win32 status (the person's process's Answer::status) and the operation's data.
//
// Both are bounded (the version is the frame's, records.h): key paths and value names to kMaxPathBytes and kMaxNameBytes,
// value data to kMaxValueBytes, a batch to kMaxBatchWrites writes, a whole record to the
// person's record bound. An answer is the person's data: it is read only for the operation root
// asked, every size and count is checked before anything is taken, its status must be one the
// store answers, and a key name from an enumeration must be one name (no separator, no NUL).
// Nothing here throws; a record that breaks a rule decodes to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/person/services.h"
#include "platform/registry/store.h"

namespace platform::registry::wire {

// Far above what the installer writes (keys of a few names, values named in a few words).
inline constexpr std::size_t kMaxPathBytes = 16 * 1024;
inline constexpr std::size_t kMaxNameBytes = 16 * 1024;
inline constexpr std::size_t kMaxBatchWrites = 4096;
// Sub-keys and values of one key that root enumerates through the person's process; an index
// at or past it answers kNoMoreItems without asking.
inline constexpr uint32_t kMaxEnumItems = 1u << 16;

using Op = person::HiveOp;

struct Request {
  Op op = Op::kOpen;
  Hive hive = Hive::kCurrentUser;  // only the user hive is asked for
  std::string path;                // kOpen, kCreate, kReadValue, kDeleteKey
  int64_t key = 0;                 // the key's id from kOpen or kCreate, for a handle's calls
  bool write = false;              // kOpen's access; the handle's for kGetValue, kEnum*
  std::string name;                // value name
  uint32_t index = 0;              // kEnum*
  bool want_value = false;         // kEnumValue
  uint32_t type = kRegNone;        // kSetValue
  std::vector<uint8_t> data;       // kSetValue
  std::vector<BatchWrite> writes;  // kCommit
};

struct Answer {
  long status = kSuccess;
  int64_t key = 0;         // kOpen, kCreate
  std::string name;        // kEnumKey, kEnumValue
  bool has_value = false;  // kGetValue, kReadValue, kEnumValue asked with want_value
  Value value;
};

// Nothing when an argument is over its bound or the record over the person's record bound.
std::optional<std::string> EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::string_view bytes);

// The answer's data for the operation `op` (its status goes beside it).
std::string EncodeAnswer(Op op, const Answer& answer);
// The answer to a request of `op`: nothing when the status is not one the store answers, or the
// data breaks a rule above.
std::optional<Answer> DecodeAnswer(Op op, long status, std::string_view bytes);

}  // namespace platform::registry::wire
