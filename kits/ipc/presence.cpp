#include "kits/ipc/presence.h"

#include <fcntl.h>

#include <filesystem>

#include "kits/ipc/socket_channel.h"
#include "platform/file/lock_file.h"
#include "platform/identity.h"
#include "platform/named/namespace_folder.h"

namespace kits::ipc {
namespace fs = std::filesystem;

namespace {

fs::path PresenceFile(const std::string& name, bool global) {
  return platform::NamespaceFolder(global) / "presence" / name;
}

}  // namespace

std::unique_ptr<Presence> Presence::Hold(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return nullptr;
  const fs::path file = PresenceFile(name, global);
  platform::CreateNamespaceFolders(file.parent_path(), global, 0755);
  platform::UniqueFd fd = platform::OpenLockFile(file, O_RDONLY, true, 0644);
  if (!fd) return nullptr;
  if (!global) platform::HandToUser(file);
  if (!platform::TryLockFile(fd.get(), platform::LockType::kShared)) return nullptr;
  return std::unique_ptr<Presence>(new Presence(std::move(fd)));
}

Presence::~Presence() = default;

bool PresenceHeld(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return false;
  const platform::UniqueFd fd = platform::OpenLockFile(PresenceFile(name, global), O_RDONLY, false);
  return fd && platform::ProbeLockFile(fd.get()) == platform::LockProbe::kHeld;
}

void RemovePresence(const std::string& name, bool global) {
  if (!ValidChannelName(name) || PresenceHeld(name, global)) return;
  unlink(PresenceFile(name, global).c_str());
}

}  // namespace kits::ipc
