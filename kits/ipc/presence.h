// "The owner is listening": an OFD read lock on <namespace>/presence/<name>, held while the
// owner listens and dropped by the kernel when it closes the file or dies. Probing takes nothing.
// In the Local namespace (the person's space) only a process that is the person holds or removes
// one; a root run for another user probes through the person's process and holds none there.
#pragma once

#include <memory>
#include <string>

#include "platform/file/unique_fd.h"

namespace kits::ipc {

class Presence {
 public:
  // Creates the presence file when missing and takes the read lock; null on failure.
  static std::unique_ptr<Presence> Hold(const std::string& name, bool global);
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

 private:
  explicit Presence(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Whether some open file (of any process, this one included) holds the presence lock.
bool PresenceHeld(const std::string& name, bool global);

// Removes the presence file of a name that nobody holds (a name used once, by one owner).
void RemovePresence(const std::string& name, bool global);

}  // namespace kits::ipc
