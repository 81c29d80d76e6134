/*
 * Carries this process's named-object requests to the person's own process and serves them there.
 * A request is one byte naming the Part, followed by the body. ServeNamed sends mutex parts to
 * ServeMutexes and channel parts to a server installed at run time through SetChannelServer.
 * PersonsLock holds one handle, which moving and Release pass on or release without releasing it
 * twice.
 */
#include "platform/named/local_requests.h"

#include <atomic>
#include <utility>

#include "platform/named/mutex_file.h"

namespace platform::named {
namespace {

std::atomic<PartServer> g_channel_server{nullptr};

person::Answer NotServed() { return {person::kNotServed, {}}; }

}  // namespace

bool LocalThroughThePerson() { return person::RouteToPersonsSpace() != person::Route::kDirect; }

std::optional<person::Answer> AskThePerson(Part part, std::string_view body) {
  std::string request(1, static_cast<char>(part));
  request.append(body);
  std::optional<person::Answer> answer = person::AskOrUnavailable(person::Service::kNamed, request);
  // The unavailable status is tested before the range check, so it keeps its own errno.
  if (answer->status == person::kUnavailable) {
    errno = kUnavailableError;
    return std::nullopt;
  }
  // Any other status outside 0..4095 is taken as a malformed answer.
  if (answer->status < 0 || answer->status > 4095) {
    errno = kMalformedError;
    return std::nullopt;
  }
  return answer;
}

person::Answer ServeNamed(std::string_view request) {
  if (request.empty()) return {EINVAL, {}};
  const std::string_view body = request.substr(1);
  switch (static_cast<Part>(request[0])) {
    case Part::kMutexes: return ServeMutexes(body);
    case Part::kChannels: {
      const PartServer serve = g_channel_server.load();
      // Until SetChannelServer installs a server, channel requests get kNotServed.
      return serve != nullptr ? serve(body) : NotServed();
    }
  }
  return {EINVAL, {}};
}

void SetChannelServer(PartServer serve) { g_channel_server.store(serve); }

PersonsLock& PersonsLock::operator=(PersonsLock&& other) noexcept {
  if (this != &other) {
    Release();
    // The current handle is released first, and the source is left at 0 so that only one object
    // releases the moved handle.
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void PersonsLock::Release() {
  if (handle_ == 0) return;
  // handle_ is zeroed before the release call, so a repeated Release does nothing.
  ReleasePersonsLock(std::exchange(handle_, 0));
}

}  // namespace platform::named
