/*
 * Implements named mutexes on plain descriptors. A name maps to a percent-encoded lock file in the
 * Global or Local namespace folder. TryCreate makes the folder and the file when missing and sets
 * a whole-file OFD write lock without waiting, while ProbeNamedMutex asks with F_OFD_GETLK whether
 * such a lock would conflict. A NamedMutex owns the one descriptor whose open description holds
 * the lock; moving hands it over, and Release or destruction closes it.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/folders.h"
#include "platform/identity.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

struct Location {
  bool global = false;
  std::string file_name;
};

// Every byte outside [A-Za-z0-9_-] and a leading '.' are percent-encoded, so a name can never
// climb out of the namespace folder or hide as a dot file.
std::string EncodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i != 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Location Locate(std::string_view full_name) {
  Location loc;
  if (full_name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    loc.global = true;
    full_name.remove_prefix(kGlobalPrefix.size());
  } else if (full_name.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    full_name.remove_prefix(kLocalPrefix.size());
  }
  loc.file_name = EncodeName(full_name);
  return loc;
}

fs::path NamespaceFolder(bool global) {
  return FolderPath(global ? Folder::kGlobalNamespace : Folder::kLocalNamespace);
}

// An is_directory error counts as missing, and creation is tried; Global is made with mode 0755,
// Local with 0700.
bool EnsureNamespace(bool global) {
  const fs::path folder = NamespaceFolder(global);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (global) return CreateUserFolders(folder, folder / "none", 0755);  // nothing handed over
  return CreateUserFolders(folder, folder.parent_path(), 0700);
}

// Checked on the open descriptor rather than the path, so a FIFO or device under the name is
// refused with EINVAL.
bool IsRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Start 0 with length 0 covers the whole file, including any bytes beyond its current end.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // must be 0 for OFD locks
  return lock;
}

}  // namespace

fs::path NamedMutexPath(std::string_view full_name) {
  const Location loc = Locate(full_name);
  return NamespaceFolder(loc.global) / loc.file_name;
}

MutexProbe ProbeNamedMutex(std::string_view full_name, int* error) {
  const Location loc = Locate(full_name);
  int dummy = 0;
  int& err = error ? *error : dummy;
  err = 0;
  if (loc.file_name.empty()) {
    err = EINVAL;
    return MutexProbe::kError;
  }
  const fs::path path = NamespaceFolder(loc.global) / loc.file_name;
  // O_NOFOLLOW fails on a symlink at the name instead of following it, and O_NONBLOCK keeps the
  // open from waiting on a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return MutexProbe::kFree;
    err = errno;
    return MutexProbe::kError;
  }
  MutexProbe result = MutexProbe::kError;
  struct flock lock = WholeFile(F_WRLCK);
  if (!IsRegular(fd)) {
    err = EINVAL;
  } else if (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
    err = errno;
  } else {
    result = lock.l_type == F_UNLCK ? MutexProbe::kFree : MutexProbe::kHeld;
  }
  // OFD locks belong to the description that set them, so closing this probe's own descriptor
  // drops no one else's lock.
  close(fd);
  return result;
}

NamedMutex::~NamedMutex() { Release(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  // Without the self check, Release would close the very descriptor that is about to be kept.
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void NamedMutex::Release() {
  if (fd_ >= 0) close(fd_);  // closing the only description drops its OFD lock
  fd_ = -1;
}

NamedMutex::Result NamedMutex::TryCreate(std::string_view full_name, NamedMutex* out) {
  Result result;
  const Location loc = Locate(full_name);
  if (loc.file_name.empty()) {
    result.error = EINVAL;
    return result;
  }
  if (!EnsureNamespace(loc.global)) {
    // When creation failed without setting errno, EACCES is reported instead of a success-looking
    // 0.
    result.error = errno != 0 ? errno : EACCES;
    return result;
  }
  const fs::path path = NamespaceFolder(loc.global) / loc.file_name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  if (!IsRegular(fd)) {
    close(fd);
    result.error = EINVAL;
    return result;
  }
  if (!loc.global && MustHandToUser()) {
    struct stat st {};
    const InteractiveUser user = GetInteractiveUser();
    if (fstat(fd, &st) == 0 && st.st_uid == 0 && fchown(fd, user.uid, user.gid) != 0) {
      // The user's own processes then cannot take this name; still usable by us.
    }
  }
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    close(fd);
    // Both errnos mean a conflicting lock exists, so the name is reported as taken rather than as
    // a failure.
    if (err == EAGAIN || err == EACCES) {
      result.outcome = Outcome::kAlreadyExists;
    } else {
      result.error = err;
    }
    return result;
  }
  result.outcome = Outcome::kCreated;
  // With out null, the lock is set and dropped at once, so the call only tells whether the name
  // was free.
  if (out) *out = NamedMutex(fd);
  else close(fd);
  return result;
}

}  // namespace platform
