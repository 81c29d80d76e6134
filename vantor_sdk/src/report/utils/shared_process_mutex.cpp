#include "vantor_sdk/src/report/utils/shared_process_mutex.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/file/lock_file.h"
#include "platform/identity.h"
#include "platform/named/mutex_file.h"
#include "platform/named/namespace_folder.h"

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
  const std::filesystem::path path = NamedMutexPath(name);
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  if (!std::filesystem::is_directory(folder, ec) && !platform::CreateNamespaceFolders(folder, false, 0700)) {
    return false;
  }
  platform::UniqueFd fd = platform::OpenLockFile(path, O_RDWR, true, 0644);
  if (!fd) return false;
  // The user's own unelevated processes share this namespace.
  if (platform::MustHandToUser()) platform::HandToUser(path);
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
