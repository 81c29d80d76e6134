#include "vantor_sdk/src/report/utils/named_mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/folders.h"

namespace Vantor::utils {
namespace {

std::mutex g_mutex;
std::map<std::string, int>& Held() {
  static auto* held = new std::map<std::string, int>();  // kept open until the process ends
  return *held;
}

std::string PercentEncode(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

int SetLock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    const int rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

}  // namespace

std::filesystem::path NamedMutexPath(const std::string& name) {
  return platform::FolderPath(platform::Folder::kLocalNamespace) / PercentEncode(name);
}

bool OpenNamedMutexForProcess(const std::string& name, const std::function<bool()>& first_opener, bool* existed) {
  std::lock_guard guard(g_mutex);
  *existed = false;
  if (Held().count(name) != 0) {
    *existed = true;
    return true;
  }
  const std::filesystem::path path = NamedMutexPath(name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool result = true;
  if (SetLock(fd, F_WRLCK, false) == 0) {
    result = first_opener ? first_opener() : true;
    SetLock(fd, F_RDLCK, false);  // converting our own lock cannot conflict
  } else if (errno == EAGAIN || errno == EACCES) {
    *existed = true;
    // Another first opener holds it alone only for its reset; wait for it to share.
    if (SetLock(fd, F_RDLCK, true) != 0) {
      ::close(fd);
      return false;
    }
  } else {
    ::close(fd);
    return false;
  }
  Held()[name] = fd;
  return result;
}

}  // namespace Vantor::utils
