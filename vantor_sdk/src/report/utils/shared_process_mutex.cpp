#include "vantor_sdk/src/report/utils/shared_process_mutex.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/file/lock_file.h"
#include "platform/named/mutex_file.h"
#include "vantor_sdk/src/report/utils/debug_log.h"

namespace Vantor::utils {
namespace {

std::mutex g_mutex;
std::map<std::string, platform::UniqueFd>& Held() {
  // Kept open until the process ends.
  static auto* held = new std::map<std::string, platform::UniqueFd>();
  return *held;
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
  // Made for the user, whose own unelevated processes share this namespace; a link or a file
  // not the user's there is left alone.
  platform::UniqueFd fd = platform::OpenMutexFile(name, O_RDWR, true);
  if (!fd) {
    const int error = errno;
    DebugLog(kLogError, "named mutex cannot be opened: " + NamedMutexPath(name).string() + ", errno " +
                            std::to_string(error));
    return false;
  }
  bool result = true;
  if (platform::TryLockFile(fd.get(), platform::LockType::kExclusive)) {
    result = first_opener ? first_opener() : true;
    platform::TryLockFile(fd.get(), platform::LockType::kShared);  // a downgrade cannot conflict
  } else if (platform::LockedElsewhere(errno)) {
    *existed = true;
    // Another first opener holds it alone only for its reset; wait for it to share.
    if (!platform::WaitLockFile(fd.get(), platform::LockType::kShared)) return false;
  } else {
    return false;
  }
  Held()[name] = std::move(fd);
  return result;
}

}  // namespace Vantor::utils
