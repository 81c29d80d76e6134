// Named mutexes as lock files held with OFD locks (platform/file/lock_file.h).
//
// A mutex "Global\<name>" lives in the Global namespace folder, any other name (an optional
// "Local\" prefix is dropped) in the Local one, as the file <namespace>/<percent-encoded name>.
// It is held while an open file description of that file has a write lock (F_OFD_SETLK): closing
// the handle or the holder's death frees it. Probing uses F_OFD_GETLK and takes nothing. Lock
// files are never unlinked, so a name always maps to the same inode.
//
// The Global folder is created by root with mode 0755 and its files with 0644: other users can
// probe a global mutex but not hold or squat it. A Local lock file is reached from the held
// namespace folder (platform/named/namespace_folder.h) without following a link and used only
// when it is the interactive user's own (EPERM otherwise); one root makes there is created with
// O_EXCL and handed to the user on its descriptor, whose unelevated processes share that
// namespace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file/unique_fd.h"

namespace platform {

// The lock file that stands for a full mutex name (prefix included).
std::filesystem::path NamedMutexPath(std::string_view full_name);

// Opens the lock file of a full mutex name with `access` (O_RDONLY or O_RDWR), creating it and
// its namespace folder (Local 0700) when `create` is set, by the rules above. Invalid with errno
// on failure (ENOENT when missing).
UniqueFd OpenMutexFile(std::string_view full_name, int access, bool create);

enum class MutexProbe {
  kFree,   // nobody holds it (or the file does not exist yet)
  kHeld,   // another open file holds it, possibly in this same process
  kError,  // cannot tell (the errno is returned through `error`)
};

// Looks whether the mutex is held without taking it.
MutexProbe ProbeNamedMutex(std::string_view full_name, int* error = nullptr);

// An owned, held mutex: the open lock file. Moving transfers ownership; destroying releases.
class NamedMutex {
 public:
  NamedMutex() = default;

  bool held() const { return fd_.valid(); }
  void Release() { fd_.reset(); }  // closing the only description drops its lock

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

 private:
  explicit NamedMutex(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
