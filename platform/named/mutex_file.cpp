#include "platform/named/mutex_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/file/lock_file.h"
#include "platform/file/user_space.h"
#include "platform/named/namespace_folder.h"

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

}  // namespace

fs::path NamedMutexPath(std::string_view full_name) {
  const Location loc = Locate(full_name);
  return NamespaceFolder(loc.global) / loc.file_name;
}

UniqueFd OpenMutexFile(std::string_view full_name, int access, bool create) {
  const Location loc = Locate(full_name);
  if (loc.file_name.empty()) {
    errno = EINVAL;
    return {};
  }
  const HeldFolder folder = HoldNamespaceFolder(loc.global, {}, create, 0700);
  if (!folder) return {};
  return folder.OpenFile(loc.file_name, access | (create ? O_CREAT : 0), 0644);
}

MutexProbe ProbeNamedMutex(std::string_view full_name, int* error) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  err = 0;
  const UniqueFd fd = OpenMutexFile(full_name, O_RDONLY, false);
  if (!fd) {
    if (errno == ENOENT) return MutexProbe::kFree;
    err = errno;
    return MutexProbe::kError;
  }
  switch (ProbeLockFile(fd.get())) {
    case LockProbe::kFree: return MutexProbe::kFree;
    case LockProbe::kHeld: return MutexProbe::kHeld;
    case LockProbe::kError: break;
  }
  err = errno;
  return MutexProbe::kError;
}

NamedMutex::Result NamedMutex::TryCreate(std::string_view full_name, NamedMutex* out) {
  Result result;
  UniqueFd fd = OpenMutexFile(full_name, O_RDWR, true);
  if (!fd) {
    result.error = errno;
    return result;
  }
  if (!TryLockFile(fd.get(), LockType::kExclusive)) {
    if (LockedElsewhere(errno)) {
      result.outcome = Outcome::kAlreadyExists;
    } else {
      result.error = errno;
    }
    return result;
  }
  result.outcome = Outcome::kCreated;
  if (out) *out = NamedMutex(std::move(fd));
  return result;
}

}  // namespace platform
