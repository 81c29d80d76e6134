/*
 * Keeps presence files, one per name, in the namespace's presence folder. Hold creates the file,
 * takes a shared lock on it and keeps its descriptor. PresenceHeld opens the file without creating
 * it and probes the lock. RemovePresence unlinks the file only when no lock is found. When Local
 * is worked through the person's process, holding and removing are refused, and probing is asked
 * of that process.
 */
#include "kits/ipc/presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "kits/ipc/refusals.h"
#include "kits/ipc/socket_channel.h"
#include "platform/file/lock_file.h"
#include "platform/named/local_requests.h"
#include "platform/named/namespace_folder.h"

namespace kits::ipc {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPresenceFolder = "presence";

// A presence file refused (a link, a FIFO) is told; a missing one is not.
platform::UniqueFd OpenPresence(const std::string& name, bool global, bool create) {
  const platform::HeldFolder folder = HoldFolder(global, kPresenceFolder, create);
  if (!folder) return {};
  platform::UniqueFd fd = folder.OpenFile(name, O_RDONLY | (create ? O_CREAT : 0), 0644);
  // These errnos are the ones reported as refusals; a missing file (ENOENT) returns the empty
  // descriptor silently.
  if (!fd && (errno == ELOOP || errno == EPERM || errno == EINVAL)) {
    // TellRefusal builds strings and may log, either of which can change errno, so it is restored
    // for the caller.
    const int error = errno;
    TellRefusal("ipc: presence " + (platform::NamespaceFolder(global) / kPresenceFolder / name).string() +
                " refused (a link, or not a regular file), errno " + std::to_string(error));
    errno = error;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Presence> Presence::Hold(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return nullptr;
  if (!global && platform::named::LocalThroughThePerson()) {
    TellRefusal("ipc: presence " + (platform::NamespaceFolder(global) / kPresenceFolder / name).string() +
                " is the person's: root holds none there");
    errno = EACCES;
    return nullptr;
  }
  // One made here is handed to the user on its descriptor (Local); one already there must be
  // the user's own.
  platform::UniqueFd fd = OpenPresence(name, global, true);
  if (!fd) return nullptr;
  // When the lock is not taken, null is returned and the opened descriptor closes here.
  if (!platform::TryLockFile(fd.get(), platform::LockType::kShared)) return nullptr;
  return std::unique_ptr<Presence>(new Presence(std::move(fd)));
}

Presence::~Presence() = default;

bool PresenceHeld(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return false;
  if (!global && platform::named::LocalThroughThePerson()) return PresenceHeldThroughThePerson(name);
  const platform::UniqueFd fd = OpenPresence(name, global, false);
  // A missing file gives false without any probe.
  return fd && platform::ProbeLockFile(fd.get()) == platform::LockProbe::kHeld;
}

void RemovePresence(const std::string& name, bool global) {
  if (!ValidChannelName(name) || (!global && platform::named::LocalThroughThePerson())) return;
  // A name still locked keeps its file, so a live holder's presence is not unlinked here.
  if (PresenceHeld(name, global)) return;
  const platform::HeldFolder folder = HoldFolder(global, kPresenceFolder, false);
  struct stat st {};
  // A failed stat or anything but a regular file leaves the entry in place.
  if (!folder.Stat(name, &st) || !S_ISREG(st.st_mode)) return;
  unlinkat(folder.fd(), name.c_str(), 0);
}

}  // namespace kits::ipc
