/*
 * Maps mutex names to lock files and takes, shares, probes and releases them, either in this
 * process or through the person's process. A Global name, or any name when LocalThroughThePerson()
 * is false, is handled here by ProbeHere or TakeHere. Otherwise the call sends a Part::kMutexes
 * request with AskThePerson. ServeMutexes answers those requests on the person's side, keeping
 * each taken descriptor in a process-wide map under a counter handle that root later names to
 * share or release it.
 */
#include "platform/named/mutex_file.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "platform/file/lock_file.h"
#include "platform/file/user_space.h"
#include "platform/named/namespace_folder.h"
#include "platform/person/fields.h"
#include "platform/thread/mutex.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The requests of Part::kMutexes: the operation, then its fields.
using person::MutexOp;

// Far beyond any name a lock file can have once encoded (255 bytes).
constexpr std::size_t kMaxNameBytes = 1024;
// The mutexes the person's process holds for root at once; a run uses a few.
constexpr std::size_t kMaxHeldForRoot = 64;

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
      // Each escaped byte becomes three characters, high nibble first, and '%' is itself escaped,
      // so distinct names never share a file: "a/b" gives "a%2Fb", and a leading '.' gives "%2E".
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
  // Only the prefix picks the namespace, and the Local prefix is dropped too, so "Local\x" and "x"
  // reach the same file.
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
  // A bare prefix such as "Global\" leaves no file name; without this check the folder itself
  // would be opened.
  if (loc.file_name.empty()) {
    errno = EINVAL;
    return {};
  }
  // For a Local name in a root run for another user this fails with EACCES, which is why the
  // public calls route such names to the person first.
  const HeldFolder folder = HoldNamespaceFolder(loc.global, {}, create, 0700);
  if (!folder) return {};
  // O_CREAT is set only when creating, so a probe never makes a file.
  return folder.OpenFile(loc.file_name, access | (create ? O_CREAT : 0), 0644);
}

namespace {

MutexProbe ProbeHere(std::string_view full_name, int& err) {
  const UniqueFd fd = OpenMutexFile(full_name, O_RDONLY, false);
  if (!fd) {
    // A missing file counts as free, since taking it would create it unlocked.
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

// Opens (making it when missing) and locks the lock file here: the descriptor, or none with
// EAGAIN when another open file holds it, or with the errno of the failure.
UniqueFd TakeHere(std::string_view full_name, LockType type) {
  UniqueFd fd = OpenMutexFile(full_name, O_RDWR, true);
  if (!fd) return {};
  if (!TryLockFile(fd.get(), type)) {
    // All busy errnos become EAGAIN, the one value callers treat as held elsewhere; any other
    // errno passes through.
    const int error = LockedElsewhere(errno) ? EAGAIN : errno;
    errno = error;
    return {};
  }
  return fd;
}

// The person's side: what it holds for root, by number; the kernel drops them all with the
// process.
struct HeldForRoot {
  Mutex mutex;
  // Erasing an entry closes its descriptor, and closing the description frees the mutex.
  std::map<uint64_t, UniqueFd> held GUARDED_BY(mutex);
  // Only grows, so handles start at 1 and are never reused in this process; 0 stays meaning none.
  uint64_t last GUARDED_BY(mutex) = 0;
};

HeldForRoot& Holds() {
  static auto* holds = new HeldForRoot;  // never freed: the descriptors go with the process
  return *holds;
}

// A name the person's side acts on: a Local one.
bool LocalName(std::string_view name) { return !name.empty() && !Locate(name).global && !Locate(name).file_name.empty(); }

}  // namespace

MutexProbe ProbeNamedMutex(std::string_view full_name, int* error) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  err = 0;
  if (Locate(full_name).global || !named::LocalThroughThePerson()) return ProbeHere(full_name, err);
  const auto answer = named::AskThePerson(
      named::Part::kMutexes, person::FieldWriter().U8(static_cast<uint8_t>(MutexOp::kProbe)).Text(full_name).bytes());
  if (!answer) {
    err = errno;
    return MutexProbe::kError;
  }
  // A non-zero status is the person's errno and is passed on, such as EINVAL for a name that side
  // does not accept as Local.
  if (answer->status != 0) {
    err = static_cast<int>(answer->status);
    return MutexProbe::kError;
  }
  person::FieldReader in(answer->bytes);
  const std::optional<uint8_t> held = in.U8();
  // The answer must be exactly one byte of 0 or 1; a trailing byte or a 2 is malformed.
  if (!held || !in.Done() || *held > 1) {
    err = named::kMalformedError;
    return MutexProbe::kError;
  }
  return *held == 1 ? MutexProbe::kHeld : MutexProbe::kFree;
}

// Shared by TryCreate and TryShare. Out is written only on success, so a failed take leaves the
// caller's earlier hold as it was.
NamedMutex::Result NamedMutex::Take(std::string_view full_name, LockType type, NamedMutex* out) {
  Result result;
  if (Locate(full_name).global || !named::LocalThroughThePerson()) {
    UniqueFd fd = TakeHere(full_name, type);
    if (!fd) {
      if (errno == EAGAIN) {
        result.outcome = Outcome::kAlreadyExists;
      } else {
        result.error = errno;
      }
      return result;
    }
    result.outcome = Outcome::kCreated;
    // Out is reset to an empty mutex first, so afterwards it carries only the new hold and never a
    // descriptor and a person's handle together.
    if (out) {
      *out = NamedMutex();
      out->fd_ = std::move(fd);
    }
    return result;
  }
  const uint8_t shared = type == LockType::kShared ? 1 : 0;
  const auto answer = named::AskThePerson(
      named::Part::kMutexes,
      person::FieldWriter().U8(static_cast<uint8_t>(MutexOp::kTake)).U8(shared).Text(full_name).bytes());
  if (!answer) {
    result.error = errno;
    return result;
  }
  if (answer->status == EAGAIN) {
    result.outcome = Outcome::kAlreadyExists;
    return result;
  }
  if (answer->status != 0) {
    result.error = static_cast<int>(answer->status);
    return result;
  }
  person::FieldReader in(answer->bytes);
  const std::optional<uint64_t> handle = in.U64();
  // Exactly eight bytes must come back, and handle 0 would read as not held, so it is refused.
  if (!handle || !in.Done() || *handle == 0) {
    result.error = named::kMalformedError;
    return result;
  }
  // The handle is wrapped at once: when out is null, its destructor releases the hold as this call
  // returns, so the person's process keeps nothing unowned.
  named::PersonsLock held(*handle);
  result.outcome = Outcome::kCreated;
  if (out) {
    *out = NamedMutex();
    out->persons_ = std::move(held);
  }
  return result;
}

NamedMutex::Result NamedMutex::TryCreate(std::string_view full_name, NamedMutex* out) {
  return Take(full_name, LockType::kExclusive, out);
}

NamedMutex::Result NamedMutex::TryShare(std::string_view full_name, NamedMutex* out) {
  return Take(full_name, LockType::kShared, out);
}

bool NamedMutex::Share() {
  if (fd_) return TryLockFile(fd_.get(), LockType::kShared);
  if (!persons_.held()) {
    errno = EBADF;
    return false;
  }
  const auto answer = named::AskThePerson(
      named::Part::kMutexes,
      person::FieldWriter().U8(static_cast<uint8_t>(MutexOp::kShare)).U64(persons_.handle()).bytes());
  if (!answer) return false;
  if (answer->status != 0 || !answer->bytes.empty()) {
    errno = answer->status != 0 ? static_cast<int>(answer->status) : named::kMalformedError;
    return false;
  }
  return true;
}

namespace named {

// The answer is dropped: a release that fails leaves the lock with the person's process until that
// process ends.
void ReleasePersonsLock(uint64_t handle) {
  AskThePerson(Part::kMutexes, person::FieldWriter().U8(static_cast<uint8_t>(MutexOp::kRelease)).U64(handle).bytes());
}

person::Answer ServeMutexes(std::string_view body) {
  person::FieldReader in(body);
  const std::optional<uint8_t> op = in.U8();
  if (!op) return {EINVAL, {}};
  HeldForRoot& holds = Holds();
  switch (static_cast<MutexOp>(*op)) {
    case MutexOp::kTake: {
      const std::optional<uint8_t> shared = in.U8();
      const std::optional<std::string_view> name = in.Text(kMaxNameBytes);
      // Done() is false once any read failed, so shared and name are dereferenced only after both
      // were read; Global names and names that encode to nothing are refused.
      if (!in.Done() || *shared > 1 || !LocalName(*name)) return {EINVAL, {}};
      MutexLock lock(holds.mutex);
      // The holds mutex covers the count check and TakeHere together, so two concurrent takes at
      // 63 cannot both pass and reach 65.
      if (holds.held.size() >= kMaxHeldForRoot) return {EMFILE, {}};
      UniqueFd fd = TakeHere(*name, *shared == 1 ? LockType::kShared : LockType::kExclusive);
      if (!fd) return {errno, {}};
      const uint64_t handle = ++holds.last;
      holds.held[handle] = std::move(fd);
      return {0, person::FieldWriter().U64(handle).bytes()};
    }
    case MutexOp::kShare:
    case MutexOp::kRelease: {
      const std::optional<uint64_t> handle = in.U64();
      if (!in.Done()) return {EINVAL, {}};
      MutexLock lock(holds.mutex);
      const auto it = holds.held.find(*handle);
      // An unknown or already released handle gets EBADF, including a second kRelease of the same
      // handle.
      if (it == holds.held.end()) return {EBADF, {}};
      if (static_cast<MutexOp>(*op) == MutexOp::kRelease) {
        holds.held.erase(it);
        return {0, {}};
      }
      // kShare relocks the held description as shared and keeps the entry under its handle.
      return {TryLockFile(it->second.get(), LockType::kShared) ? 0 : errno, {}};
    }
    case MutexOp::kProbe: {
      const std::optional<std::string_view> name = in.Text(kMaxNameBytes);
      if (!in.Done() || !LocalName(*name)) return {EINVAL, {}};
      int error = 0;
      // A probe takes nothing, so it needs no holds lock and adds no entry.
      const MutexProbe probe = ProbeHere(*name, error);
      if (probe == MutexProbe::kError) return {error, {}};
      return {0, person::FieldWriter().U8(probe == MutexProbe::kHeld ? 1 : 0).bytes()};
    }
  }
  return {EINVAL, {}};
}

}  // namespace named
}  // namespace platform
