#include "platform/file/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/identity.h"

namespace platform {
namespace {

// ".<name>.<16 random hex digits>.tmp": hidden, and never the name of a file the caller owns.
std::string FreshName(std::string_view name) {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    const unsigned long long seed = (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter ^
                                    static_cast<unsigned long long>(::time(nullptr));
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fresh = "." + std::string(name) + ".";
  for (unsigned char b : bytes) {
    fresh.push_back(kHex[b >> 4]);
    fresh.push_back(kHex[b & 15]);
  }
  return fresh + ".tmp";
}

bool IsOneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

int ReplaceFileAt(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options,
                  UniqueFd* written) {
  if (!IsOneComponent(name)) return EINVAL;
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = FreshName(name);
    file.reset(::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return errno;
  }
  if (!file) return EEXIST;
  int error = 0;
  if (!WriteAll(file.get(), bytes) || ::fchmod(file.get(), options.mode) != 0) error = errno;
  if (error == 0 && options.hand_to_user && MustHandToUser()) {
    const InteractiveUser user = GetInteractiveUser();
    if (::fchown(file.get(), user.uid, user.gid) != 0) error = errno;
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, std::string(name).c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return error;
  }
  if (written != nullptr) *written = std::move(file);
  return 0;
}

}  // namespace platform
