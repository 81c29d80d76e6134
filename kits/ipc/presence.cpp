#include "kits/ipc/presence.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kits/ipc/socket_channel.h"
#include "platform/identity.h"

namespace kits::ipc {
namespace fs = std::filesystem;

namespace {

fs::path PresenceFile(const std::string& name, bool global) { return NamespaceFolder(global) / "presence" / name; }

flock WholeFile(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

std::unique_ptr<Presence> Presence::Hold(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return nullptr;
  const fs::path file = PresenceFile(name, global);
  if (global) {
    MakeGlobalFolders(file.parent_path());
  } else {
    platform::CreateUserFolders(file.parent_path(), NamespaceFolder(false).parent_path(), 0755);
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  if (!global) platform::HandToUser(file);
  flock lock = WholeFile(F_RDLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Presence>(new Presence(fd));
}

Presence::~Presence() { close(fd_); }

bool PresenceHeld(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return false;
  const int fd = open(PresenceFile(name, global).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Asking for a write lock reports any read lock held by another open file.
  flock lock = WholeFile(F_WRLCK);
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

void RemovePresence(const std::string& name, bool global) {
  if (!ValidChannelName(name) || PresenceHeld(name, global)) return;
  unlink(PresenceFile(name, global).c_str());
}

}  // namespace kits::ipc
