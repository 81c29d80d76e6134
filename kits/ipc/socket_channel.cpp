#include "kits/ipc/socket_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kits/ipc/presence.h"
#include "kits/ipc/refusals.h"
#include "platform/clock.h"
#include "platform/identity.h"
#include "platform/named/local_requests.h"
#include "platform/named/namespace_folder.h"
#include "platform/person/fields.h"

namespace kits::ipc {
namespace fs = std::filesystem;

namespace {

// A connection whose record does not follow within this time is dropped, so that a silent
// peer cannot fill the pending list.
constexpr long long kPendingLimitMs = 1000;
constexpr std::size_t kMaxPending = 256;

constexpr const char* kChannelsFolder = "ipc";

// A path that reaches `name` inside an open folder, or the open file itself when `name` is
// empty; keeps socket paths short whatever the folder's own length (sun_path holds 108 bytes).
std::string PathAt(int fd, const std::string& name = {}) {
  return "/proc/self/fd/" + std::to_string(fd) + (name.empty() ? "" : "/" + name);
}

bool FillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Held by a receiver while its socket exists: the proof that the socket's owner lives.
std::string ReceiverPresenceName(const std::string& socket_name) { return "ipc-receiver." + socket_name; }

platform::HeldFolder HoldChannel(const std::string& name, bool global, bool create) {
  return HoldFolder(global, fs::path(kChannelsFolder) / name, create);
}

// The names of the sockets in a channel folder; dot names are receivers not yet listening.
std::vector<std::string> SocketNames(const platform::HeldFolder& folder) {
  std::vector<std::string> names;
  // A descriptor of its own: the listing moves its position.
  const int listing = openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Whether the listener at the other end of `fd` runs as `uid`.
bool PeerIs(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) && cred.uid == uid;
}

std::string Described(bool global, const std::string& channel, const std::string& entry) {
  return (ChannelFolder(channel, global) / entry).string();
}

// What a send left alone in the person's runtime folder: a listener not the person's (nothing
// sent), or a dead socket of another uid (not removed).
struct Refusal {
  bool peer = false;
  std::string entry;
  uint64_t uid = 0;
};

std::string RefusalLine(bool global, const std::string& channel, const Refusal& refusal) {
  if (refusal.peer) return "ipc: peer " + Described(global, channel, refusal.entry) + " is not the user's, nothing sent";
  return "ipc: socket " + Described(global, channel, refusal.entry) + " of uid " + std::to_string(refusal.uid) +
         " left alone";
}

// Removes the socket `entry` (found as `seen`) that refused a connection, once its owner is gone
// for certain. In the person's runtime folder only a socket of the person's own is removed.
void RemoveDeadSocket(const platform::HeldFolder& folder, bool global, const std::string& entry,
                      const struct stat& seen, uid_t user, std::vector<Refusal>& refusals) {
  if (PresenceHeld(ReceiverPresenceName(entry), global)) return;
  if (!global && seen.st_uid != user) {
    refusals.push_back({false, entry, seen.st_uid});
    return;
  }
  struct stat now {};
  if (!folder.Stat(entry, &now) || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return;
  unlinkat(folder.fd(), entry.c_str(), 0);
  RemovePresence(ReceiverPresenceName(entry), global);
}

// Delivers one record to every live receiver of the channel: how many took it. In the person's
// runtime folder only the person's own listeners get it.
int Deliver(const std::string& name, bool global, std::string_view record, std::vector<Refusal>& refusals) {
  const platform::HeldFolder folder = HoldChannel(name, global, false);
  if (!folder) return 0;
  const uid_t user = platform::GetInteractiveUser().uid;
  int delivered = 0;
  for (const std::string& entry : SocketNames(folder)) {
    // The socket itself, never where a link there points; connected to through its descriptor.
    const platform::UniqueFd node(openat(folder.fd(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!node || fstat(node.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    const int size = static_cast<int>(2 * kMaxRecordSize);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_un addr;
    if (!FillAddress(addr, PathAt(node.get()))) continue;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      // Refused: nothing listens on it.
      if (errno == ECONNREFUSED) RemoveDeadSocket(folder, global, entry, st, user, refusals);
      continue;
    }
    if (!global && !PeerIs(fd.get(), user)) {
      refusals.push_back({true, entry, 0});
      continue;
    }
    const ssize_t sent = send(fd.get(), record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(record.size())) ++delivered;
  }
  return delivered;
}

// The requests of Part::kChannels: the operation, then its fields.
using platform::person::ChannelOp;
// The refusals one answer carries; the rest are not told.
constexpr std::size_t kMaxRefusalsTold = 16;

bool SendThroughThePerson(const std::string& name, std::string_view record) {
  namespace named = platform::named;
  const auto answer = named::AskThePerson(
      named::Part::kChannels,
      platform::person::FieldWriter().U8(static_cast<uint8_t>(ChannelOp::kSend)).Text(name).Text(record).bytes());
  if (!answer || answer->status != 0) return false;
  platform::person::FieldReader in(answer->bytes);
  const std::optional<uint64_t> delivered = in.U64();
  const std::optional<uint64_t> count = in.U64();
  if (!count || *count > kMaxRefusalsTold) return false;
  std::vector<Refusal> refusals;
  for (uint64_t i = 0; i < *count; ++i) {
    const std::optional<uint8_t> peer = in.U8();
    const std::optional<std::string_view> entry = in.Text(100);
    const std::optional<uint64_t> uid = in.U64();
    if (!uid || *peer > 1 || !ValidChannelName(*entry) || *uid > UINT32_MAX) return false;
    refusals.push_back({*peer == 1, std::string(*entry), *uid});
  }
  // A malformed answer is refused whole: nothing of it is told.
  if (!in.Done()) return false;
  for (const Refusal& refusal : refusals) TellRefusal(RefusalLine(false, name, refusal));
  return *delivered > 0;
}

platform::person::Answer ServeChannels(std::string_view body) {
  namespace named = platform::named;
  platform::person::FieldReader in(body);
  const std::optional<uint8_t> op = in.U8();
  if (op == static_cast<uint8_t>(ChannelOp::kSend)) {
    const std::optional<std::string_view> name = in.Text(100);
    const std::optional<std::string_view> record = in.Text(kMaxRecordSize);
    if (!in.Done() || record->empty() || !ValidChannelName(*name)) return {EINVAL, {}};
    std::vector<Refusal> refusals;
    const int delivered = Deliver(std::string(*name), false, *record, refusals);
    if (refusals.size() > kMaxRefusalsTold) refusals.resize(kMaxRefusalsTold);
    platform::person::FieldWriter out;
    out.U64(static_cast<uint64_t>(delivered)).U64(refusals.size());
    for (const Refusal& refusal : refusals) out.U8(refusal.peer ? 1 : 0).Text(refusal.entry).U64(refusal.uid);
    return {0, out.bytes()};
  }
  if (op == static_cast<uint8_t>(ChannelOp::kPresence)) {
    const std::optional<std::string_view> name = in.Text(100);
    if (!in.Done() || !ValidChannelName(*name)) return {EINVAL, {}};
    return {0, platform::person::FieldWriter().U8(PresenceHeld(std::string(*name), false) ? 1 : 0).bytes()};
  }
  return {EINVAL, {}};
}

}  // namespace

void ServeInThePersonsProcess() { platform::named::SetChannelServer(&ServeChannels); }

bool PresenceHeldThroughThePerson(const std::string& name) {
  namespace named = platform::named;
  const auto answer = named::AskThePerson(
      named::Part::kChannels, platform::person::FieldWriter().U8(static_cast<uint8_t>(ChannelOp::kPresence)).Text(name).bytes());
  return answer && answer->status == 0 && answer->bytes == std::string(1, '\1');
}

bool ValidChannelName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

fs::path ChannelFolder(const std::string& name, bool global) { return platform::NamespaceFolder(global) / "ipc" / name; }

std::unique_ptr<Receiver> Receiver::Open(const std::string& name, bool global) {
  if (!ValidChannelName(name)) return nullptr;
  if (!global && platform::named::LocalThroughThePerson()) {
    TellRefusal("ipc: " + ChannelFolder(name, global).string() + " is the person's: no receiver of root's there");
    errno = EACCES;
    return nullptr;
  }
  static std::atomic<unsigned> counter{0};
  std::unique_ptr<Receiver> r(new Receiver());
  r->channel_ = name;
  r->global_ = global;
  r->socket_name_ = std::to_string(getpid()) + "." + std::to_string(counter++);
  r->allowed_uids_ = {0, getuid(), geteuid(), platform::GetInteractiveUser().uid};

  r->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r->listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (r->wake_fd_ < 0 || r->listen_fd_ < 0) return nullptr;
  // Held from before the socket shows until after it is gone: a sender removes a socket only
  // when this is free.
  r->presence_ = Presence::Hold(ReceiverPresenceName(r->socket_name_), global);
  if (!r->presence_) return nullptr;

  // The socket is made listening under a name senders skip, and only then given its own: a
  // sender never meets it bound but not yet listening, which it would take for a dead one.
  const std::string unready_name = "." + r->socket_name_;
  // Another receiver may remove the folder when it leaves the channel; try again then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    r->dir_ = HoldChannel(name, global, true);
    if (!r->dir_) {
      if (errno == ENOENT) continue;
      return nullptr;  // refused: a link or a folder not the user's
    }
    const int dir_fd = r->dir_.fd();
    sockaddr_un addr;
    if (!FillAddress(addr, PathAt(dir_fd, unready_name))) return nullptr;
    if (bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      // Left behind by a dead process that had the same id.
      if (errno == EADDRINUSE) unlinkat(dir_fd, unready_name.c_str(), 0);
      continue;
    }
    // Anyone may connect; the peer's credentials decide what is accepted.
    fchmodat(dir_fd, unready_name.c_str(), 0666, AT_SYMLINK_NOFOLLOW);
    // The rename replaces a socket of a dead process that had the same id.
    if (listen(r->listen_fd_, 128) == 0 &&
        renameat(dir_fd, unready_name.c_str(), dir_fd, r->socket_name_.c_str()) == 0) {
      return r;
    }
    unlinkat(dir_fd, unready_name.c_str(), 0);
    break;
  }
  r->dir_ = {};
  return nullptr;
}

Receiver::~Receiver() {
  for (const Pending& p : pending_) close(p.fd);
  if (dir_) unlinkat(dir_.fd(), socket_name_.c_str(), 0);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (presence_) {
    presence_.reset();
    RemovePresence(ReceiverPresenceName(socket_name_), global_);
  }
  if (dir_) {
    dir_ = {};
    // Leaves the folder to the next receiver when others still use it (only an empty one goes).
    const platform::HeldFolder channels = HoldFolder(global_, kChannelsFolder, false);
    if (channels) unlinkat(channels.fd(), channel_.c_str(), AT_REMOVEDIR);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Receiver::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void Receiver::AcceptAll(long long now_ms) {
  // Beyond the bound, connections wait in the backlog: one accepted only to be closed would lose
  // a record its sender was told was delivered.
  while (pending_.size() < kMaxPending) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred);
    const bool allowed =
        known && std::find(allowed_uids_.begin(), allowed_uids_.end(), cred.uid) != allowed_uids_.end();
    if (!allowed) {
      close(fd);
      continue;
    }
    pending_.push_back({fd, now_ms});
  }
}

std::optional<std::string> Receiver::ReadPending(std::size_t index) {
  const int fd = pending_[index].fd;
  if (buffer_.size() != kMaxRecordSize + 1) buffer_.resize(kMaxRecordSize + 1);
  const ssize_t n = recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
  close(fd);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxRecordSize) return std::string();  // consumed, nothing to give
  return buffer_.substr(0, static_cast<std::size_t>(n));
}

std::optional<std::string> Receiver::Receive(int timeout_ms) {
  const long long deadline = platform::SteadyNowMs() + std::max(timeout_ms, 0);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // A full pending list takes no connection until it drains (a negative descriptor is skipped).
    fds.push_back({pending_.size() < kMaxPending ? listen_fd_ : -1, POLLIN, 0});
    for (const Pending& p : pending_) fds.push_back({p.fd, POLLIN, 0});
    long long now = platform::SteadyNowMs();
    int wait = static_cast<int>(std::max(0LL, deadline - now));
    // Wake up in time to drop a silent connection.
    for (const Pending& p : pending_) {
      wait = static_cast<int>(std::min<long long>(wait, std::max(0LL, p.accepted_ms + kPendingLimitMs - now)));
    }
    const int ready = poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (fds[0].revents != 0) return std::nullopt;
    now = platform::SteadyNowMs();
    // Earlier connections first, so that one sender's records keep their order.
    for (std::size_t i = 2, index = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        ++index;
        continue;
      }
      std::optional<std::string> record = ReadPending(index);
      if (!record) {
        ++index;
        continue;
      }
      if (!record->empty()) return record;
    }
    if (fds[1].revents != 0) AcceptAll(now);
    std::erase_if(pending_, [&](const Pending& p) {
      if (now - p.accepted_ms < kPendingLimitMs) return false;
      close(p.fd);
      return true;
    });
    if (platform::SteadyNowMs() >= deadline) {
      // One last look at connections accepted just now whose record is already queued.
      for (std::size_t i = 0; i < pending_.size();) {
        std::optional<std::string> record = ReadPending(i);
        if (!record) {
          ++i;
          continue;
        }
        if (!record->empty()) return record;
      }
      return std::nullopt;
    }
  }
}

bool Send(const std::string& name, bool global, std::string_view record) {
  if (record.empty() || record.size() > kMaxRecordSize || !ValidChannelName(name)) return false;
  if (!global && platform::named::LocalThroughThePerson()) return SendThroughThePerson(name, record);
  std::vector<Refusal> refusals;
  const int delivered = Deliver(name, global, record, refusals);
  for (const Refusal& refusal : refusals) TellRefusal(RefusalLine(global, name, refusal));
  return delivered > 0;
}

}  // namespace kits::ipc
