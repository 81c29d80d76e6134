// Named message channels between local processes.
//
// A channel is a folder <namespace>/ipc/<channel name>/. Every receiving process binds one
// SOCK_SEQPACKET Unix socket in it; a send lists the folder and delivers the record to every
// live receiver (broadcast), without ever waiting for a slow one. A receiver accepts records
// only from root, its own user and the interactive user. Records are at most 128 KiB.
//
// The Local namespace lies in the person's runtime folder, the person's space: a process that is
// the person works there itself, with its own rights; a root run for another user has the
// person's process send for it (platform/named/local_requests.h) and neither listens nor holds
// a presence there (refused, EACCES). A record sent that way reaches each listener from the
// person's process: its SO_PEERCRED is the person's uid and that process's pid, which the
// person's own receivers accept as their own user. A socket is reached through a descriptor
// opened without following a link ("/proc/self/fd/N"), and in Local a record goes only to a
// listener whose credentials are the interactive user's; any other peer gets nothing and its
// socket stays. Refusals are told once each (kits/ipc/refusals.h), also those the person's
// process met, which it names in its answer.
//
// A receiver's socket shows under its name only once it listens, and the receiver holds a
// presence of its own ("ipc-receiver.<socket name>") for as long as the socket exists, so that a
// sender removes a socket that refuses it only when its owner is gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/ipc/presence.h"
#include "platform/file/user_space.h"

namespace kits::ipc {

inline constexpr std::size_t kMaxRecordSize = 128 * 1024;

// Channel names become folder names: [A-Za-z0-9._-]{1,100}, never "." or "..".
bool ValidChannelName(std::string_view name);

// The folder of one channel.
std::filesystem::path ChannelFolder(const std::string& name, bool global);

class Receiver {
 public:
  // Binds this process's socket in the channel folder (created when missing). Null when the
  // name is invalid or the socket cannot be made.
  static std::unique_ptr<Receiver> Open(const std::string& name, bool global);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next record, or nothing when the time-out passed or Wake was called.
  std::optional<std::string> Receive(int timeout_ms);

  // Makes every Receive from now on return at once; callable from any thread.
  void Wake();

 private:
  struct Pending {
    int fd;
    long long accepted_ms;
  };
  Receiver() = default;
  void AcceptAll(long long now_ms);
  std::optional<std::string> ReadPending(std::size_t index);

  platform::HeldFolder dir_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  bool global_ = false;
  std::unique_ptr<Presence> presence_;
  std::string socket_name_;
  std::string channel_;
  std::vector<uid_t> allowed_uids_;
  std::vector<Pending> pending_;
  std::string buffer_;
};

// Delivers one record to every live receiver of the channel; true when at least one took it.
// An empty or too large record, an invalid name or a missing channel gives false. Sockets whose
// owner is gone are removed on the way, relative to the held folder (in Local only the user's
// own).
bool Send(const std::string& name, bool global, std::string_view record);

// Root's side of presence.h's probe in Local while the person's process acts there.
bool PresenceHeldThroughThePerson(const std::string& name);

// Makes this process serve the transport's Local requests of root's (a send, a presence probe):
// called where the person's process starts serving, before it serves.
void ServeInThePersonsProcess();

}  // namespace kits::ipc
