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
  if (person::RouteToPersonsSpace() != person::Route::kPerson) {
    errno = kUnavailableError;
    return std::nullopt;
  }
  std::string request(1, static_cast<char>(part));
  request.append(body);
  std::optional<person::Answer> answer = person::Ask(person::Service::kNamed, request);
  if (!answer) {
    errno = kUnavailableError;
    return std::nullopt;
  }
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
      return serve != nullptr ? serve(body) : NotServed();
    }
  }
  return {EINVAL, {}};
}

void SetChannelServer(PartServer serve) { g_channel_server.store(serve); }

Fields& Fields::Byte(uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}

Fields& Fields::Number(uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return *this;
}

Fields& Fields::Text(std::string_view value) {
  Number(value.size());
  bytes_.append(value);
  return *this;
}

std::optional<uint8_t> FieldReader::Byte() {
  if (!ok_ || rest_.empty()) {
    ok_ = false;
    return std::nullopt;
  }
  const uint8_t value = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return value;
}

std::optional<uint64_t> FieldReader::Number() {
  if (!ok_ || rest_.size() < 8) {
    ok_ = false;
    return std::nullopt;
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(rest_[i])) << (8 * i);
  rest_.remove_prefix(8);
  return value;
}

std::optional<std::string_view> FieldReader::Text(std::size_t max_text) {
  const std::optional<uint64_t> size = Number();
  if (!size || *size > max_text || *size > rest_.size()) {
    ok_ = false;
    return std::nullopt;
  }
  const std::string_view value = rest_.substr(0, *size);
  rest_.remove_prefix(*size);
  return value;
}

PersonsLock& PersonsLock::operator=(PersonsLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void PersonsLock::Release() {
  if (handle_ == 0) return;
  ReleasePersonsLock(std::exchange(handle_, 0));
}

}  // namespace platform::named
