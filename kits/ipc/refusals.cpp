#include "kits/ipc/refusals.h"

#include <atomic>
#include <cerrno>
#include <set>

#include "platform/named/namespace_folder.h"
#include "platform/thread/mutex.h"

namespace kits::ipc {

namespace {

// Beyond this many distinct lines nothing more is told: the log stays bounded whatever the
// folder holds.
constexpr std::size_t kMaxTold = 256;

std::atomic<void (*)(const std::string&)> g_log{nullptr};

struct Told {
  platform::Mutex mutex;
  std::set<std::string> lines GUARDED_BY(mutex);
};

Told& TheTold() {
  static auto* told = new Told;  // never freed: a sender may tell at exit
  return *told;
}

}  // namespace

void SetRefusalLog(void (*log)(const std::string& line)) { g_log.store(log); }

void TellRefusal(const std::string& line) {
  auto* log = g_log.load();
  if (log == nullptr) return;
  {
    Told& told = TheTold();
    platform::MutexLock lock(told.mutex);
    if (told.lines.size() >= kMaxTold || !told.lines.insert(line).second) return;
  }
  log(line);
}

platform::HeldFolder HoldFolder(bool global, const std::filesystem::path& inside, bool create) {
  std::string refused;
  platform::HeldFolder folder = platform::HoldNamespaceFolder(global, inside, create, 0755, &refused);
  if (!folder && (errno == ELOOP || errno == EPERM || errno == ENOTDIR)) {
    const int error = errno;
    // Global is root's runtime tree: the step its rule refused; in Local the kernel's answer.
    TellRefusal("ipc: folder " + (platform::NamespaceFolder(global) / inside).string() + " refused (" +
                (global ? refused : "not a folder the person may use") + "), errno " + std::to_string(error));
    errno = error;
  }
  return folder;
}

}  // namespace kits::ipc
