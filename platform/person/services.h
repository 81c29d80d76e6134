// The services of the person's process and the operations of each: the one list root asks by
// and the person's side serves by (person.cpp holds the table of each service's handler). A
// request's bytes start with its operation, in the fields of fields.h; the handlers are
// files.h, registry/hive_request.h, named/local_requests.h (with mutex_file.h and kits/ipc) and
// sqlite_files.h.
#pragma once

#include <cstdint>

namespace platform::person {

enum class Service : uint8_t { kFiles = 1, kRegistry = 2, kNamed = 3, kDatabase = 4 };

// Service::kFiles: a folder below a space, then the operation's own fields.
enum class FilesOp : uint32_t { kFolder = 1, kRead, kReplace, kAppend, kRemove, kStat, kList, kReadPart };

// Service::kRegistry: one operation on the user hive.
enum class HiveOp : uint8_t {
  kOpen = 1,
  kCreate = 2,
  kGetValue = 3,
  kSetValue = 4,
  kDeleteValue = 5,
  kEnumKey = 6,
  kEnumValue = 7,
  kReadValue = 8,
  kCommit = 9,
  kDeleteKey = 10,
};

// Service::kNamed: whose objects (the first byte), then that part's operation.
enum class NamedPart : uint8_t {
  kMutexes = 1,   // named mutexes (named/mutex_file.h)
  kChannels = 2,  // the IPC transport (kits/ipc), served by the handler it installs
};
enum class MutexOp : uint8_t {
  kTake = 1,     // lock type (0 exclusive, 1 shared), full name -> handle (8 bytes); EAGAIN when held
  kShare = 2,    // handle -> nothing
  kRelease = 3,  // handle -> nothing
  kProbe = 4,    // full name -> 0 free, 1 held (1 byte)
};
enum class ChannelOp : uint8_t {
  kSend = 1,      // channel, record -> delivered, refusals (count, then kind, entry, uid each)
  kPresence = 2,  // name -> 0 free, 1 held (1 byte)
};

// Service::kDatabase has one operation: the statements of one request on one file.

}  // namespace platform::person
