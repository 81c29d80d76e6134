// Named mutexes as lock files held with OFD locks (platform/file/lock_file.h).
//
// A mutex "Global\<name>" lives in the Global namespace folder, any other name (an optional
// "Local\" prefix is dropped) in the Local one, as the file <namespace>/<percent-encoded name>.
// It is held while an open file description of that file has a write lock (F_OFD_SETLK): closing
// the handle or the holder's death frees it. Probing uses F_OFD_GETLK and takes nothing. Lock
// files are never unlinked, so a name always maps to the same inode.
//
// The Global folder is created by root with mode 0755 and its files with 0644: other users can
// probe a global mutex but not hold or squat it. The Local folder is the person's runtime
// folder: a process that is the person opens its lock files itself, with its own rights; a root
// run for another user has the person's process take, hold, probe and release them
// (platform/named/local_requests.h), so that root makes no call there. A mutex held that way
// is held by the person's process until released here or until that process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file/lock_file.h"
#include "platform/file/unique_fd.h"
#include "platform/named/local_requests.h"

namespace platform {

// The lock file that stands for a full mutex name (prefix included).
std::filesystem::path NamedMutexPath(std::string_view full_name);

// Opens the lock file of a full mutex name with `access` (O_RDONLY or O_RDWR), creating it and
// its namespace folder (Local 0700) when `create` is set, in this process: a Local one only when
// this process is the person (EACCES otherwise). Invalid with errno on failure (ENOENT when
// missing).
UniqueFd OpenMutexFile(std::string_view full_name, int access, bool create);

enum class MutexProbe {
  kFree,   // nobody holds it (or the file does not exist yet)
  kHeld,   // another open file holds it, possibly in this same process
  kError,  // cannot tell (the errno is returned through `error`)
};

// Looks whether the mutex is held without taking it.
MutexProbe ProbeNamedMutex(std::string_view full_name, int* error = nullptr);

// An owned, held mutex: the open lock file, or the person's process's hold of it. Moving
// transfers ownership; destroying releases.
class NamedMutex {
 public:
  NamedMutex() = default;

  bool held() const { return fd_.valid() || persons_.held(); }
  void Release() {  // closing the only description drops its lock
    fd_.reset();
    persons_.Release();
  }

  enum class Outcome {
    kCreated,        // this call took the mutex
    kAlreadyExists,  // someone else holds it
    kError,          // the lock file could not be opened or locked
  };
  struct Result {
    Outcome outcome = Outcome::kError;
    int error = 0;  // errno for kError
  };
  // Creates the lock file when needed and takes the mutex when it is free.
  static Result TryCreate(std::string_view full_name, NamedMutex* out);
  // The same with a shared lock, which other shared holders do not exclude (kAlreadyExists while
  // someone holds it exclusively).
  static Result TryShare(std::string_view full_name, NamedMutex* out);

  // Turns this exclusive hold into a shared one with no moment in which the mutex is free. False
  // with errno on failure.
  bool Share();

 private:
  static Result Take(std::string_view full_name, LockType type, NamedMutex* out);

  UniqueFd fd_;
  named::PersonsLock persons_;
};

namespace named {

// The person's side of the mutexes' requests (Part::kMutexes).
person::Answer ServeMutexes(std::string_view body);

// Root's side: tells the person's process to release the mutex it holds as `handle`.
void ReleasePersonsLock(uint64_t handle);

}  // namespace named
}  // namespace platform
