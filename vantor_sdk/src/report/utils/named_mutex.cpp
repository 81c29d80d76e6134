#include "vantor_sdk/src/report/utils/named_mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/identity.h"
#include "platform/named_mutex.h"

namespace Vantor::utils {
namespace {

std::mutex g_mutex;
std::map<std::string, int>& Held() {
  static auto* held = new std::map<std::string, int>();  // kept open until the process ends
  return *held;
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

std::filesystem::path NamedMutexPath(const std::string& name) { return platform::NamedMutexPath(name); }

bool OpenNamedMutexForProcess(const std::string& name, const std::function<bool()>& first_opener, bool* existed) {
  std::lock_guard guard(g_mutex);
  *existed = false;
  if (Held().count(name) != 0) {
    *existed = true;
    return true;
  }
  const std::filesystem::path path = NamedMutexPath(name);
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  if (!std::filesystem::is_directory(folder, ec) &&
      !platform::CreateUserFolders(folder, folder.parent_path(), 0700)) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return false;
  // The user's own unelevated processes share this namespace.
  if (platform::MustHandToUser()) platform::HandToUser(path);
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
