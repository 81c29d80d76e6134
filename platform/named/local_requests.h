// The Local namespace (the person's runtime folder) reached through the person's process.
//
// A root run for another user never acts in the person's runtime folder itself: while
// platform::person::RouteToPersonsSpace() is kPerson, each Local-namespace object root uses is
// asked of the person's process (Service::kNamed), which acts with the person's own rights, so
// the kernel checks them. Root uses there: named mutexes (take, share, release, probe; the
// person's process holds a taken one until root releases it or the process ends, which is when
// root's run ends), and of the IPC transport a send to the person's listeners and a presence
// probe (kits/ipc). Root neither listens nor holds a presence there.
//
// A request is its part (one byte: whose objects) and the part's body of bounded fields
// (platform/person/fields.h). Every answer is the person's data: its status must be an errno (0..4095) and
// its bytes exactly what the request's answer holds, else it is refused (EPROTO). While the
// route is kUnavailable every such request fails with person::kUnavailable and nothing is tried. Any thread
// may call these; the person's side serves one request at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/person/person.h"

namespace platform::named {

// Whose objects a request is about: its first byte.
using Part = person::NamedPart;

// What a request of a part fails with when the person's space is unavailable.
inline constexpr int kUnavailableError = static_cast<int>(person::kUnavailable);
// A status the person's side cannot have meant.
inline constexpr int kMalformedError = EPROTO;

// Whether this process reaches the Local namespace through the person's process (or, when the
// route is kUnavailable, not at all) rather than itself.
bool LocalThroughThePerson();

// Root's side: one request of `part`. The answer when one came whose status is an errno (its
// bytes the caller reads whole with person::FieldReader); else nothing with errno set
// (kUnavailableError, or kMalformedError for an answer refused).
std::optional<person::Answer> AskThePerson(Part part, std::string_view body);

// The person's side of Service::kNamed.
person::Answer ServeNamed(std::string_view request);

// The IPC transport's part of the person's side (kits/ipc installs it where the person's
// process serves: the person's role of the installer, the tests' own person's program).
using PartServer = person::Answer (*)(std::string_view body);
void SetChannelServer(PartServer serve);

// A mutex the person's process holds for this process, by its number there: released on
// destruction (the person's process releases all it holds when it ends).
class PersonsLock {
 public:
  PersonsLock() = default;
  explicit PersonsLock(uint64_t handle) : handle_(handle) {}
  PersonsLock(PersonsLock&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
  PersonsLock& operator=(PersonsLock&& other) noexcept;
  PersonsLock(const PersonsLock&) = delete;
  PersonsLock& operator=(const PersonsLock&) = delete;
  ~PersonsLock() { Release(); }

  bool held() const { return handle_ != 0; }
  uint64_t handle() const { return handle_; }
  void Release();

 private:
  uint64_t handle_ = 0;
};

}  // namespace platform::named
