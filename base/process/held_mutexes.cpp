#include "base/process/held_mutexes.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/log/logger.h"
#include "platform/named/mutex_file.h"
#include "platform/thread/mutex.h"

namespace base {
namespace {

struct MutexTable {
  platform::Mutex lock;
  std::map<std::string, platform::NamedMutex> held GUARDED_BY(lock);
};

MutexTable& Table() {
  static auto* table = new MutexTable;  // lives until exit; handles close with the process
  return *table;
}

std::string FullName(const std::string& name, bool global) {
  return fmt::format("{}{}", global ? "Global\\" : "", name);
}

}  // namespace

bool CheckOrCreateNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  int probe_error = 0;
  // On a failed probe, taking it below tells a held mutex from a broken lock file.
  if (platform::ProbeNamedMutex(full, &probe_error) == platform::MutexProbe::kHeld) return true;
  platform::NamedMutex mutex;
  const auto result = platform::NamedMutex::TryCreate(full, &mutex);
  if (result.outcome == platform::NamedMutex::Outcome::kAlreadyExists) return true;
  if (result.outcome == platform::NamedMutex::Outcome::kError) {
    // Only a held lock means another instance; a run that cannot make its lock file (a link or
    // a file not the user's in its place) goes on.
    WriteLogLine("mutex {} cannot be created ({}), errno {}; going on without it", full,
                 platform::NamedMutexPath(full).string(), result.error);
    return false;
  }
  if (probe_error != 0) {
    WriteLogLine("mutex {} cannot be probed ({}), errno {}", full, platform::NamedMutexPath(full).string(),
                 probe_error);
  }
  // Only a mutex we hold goes into the table: an entry we lost a race for must not replace (and
  // so release) the entry of the thread that won it.
  platform::MutexLock guard(Table().lock);
  Table().held[full] = std::move(mutex);
  return false;
}

bool ReleaseNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  platform::NamedMutex released;
  {
    platform::MutexLock guard(Table().lock);
    auto it = Table().held.find(full);
    if (it == Table().held.end()) return false;
    released = std::move(it->second);
    Table().held.erase(it);
  }
  released.Release();
  return true;
}

}  // namespace base
