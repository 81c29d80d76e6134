#include "vantor_sdk/src/report/utils/shared_process_mutex.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/named/mutex_file.h"
#include "vantor_sdk/src/report/utils/debug_log.h"

namespace Vantor::utils {
namespace {

// Another opener holds the mutex alone only for its reset: waited for this long at most, so that
// no holder keeps the store from starting.
constexpr auto kShareBound = std::chrono::seconds(2);

std::mutex g_mutex;
std::map<std::string, platform::NamedMutex>& Held() {
  // Kept held until the process ends.
  static auto* held = new std::map<std::string, platform::NamedMutex>();
  return *held;
}

}  // namespace

std::filesystem::path NamedMutexPath(const std::string& name) { return platform::NamedMutexPath(name); }

bool OpenNamedMutexForProcess(const std::string& name, const std::function<bool()>& first_opener, bool* existed) {
  using Outcome = platform::NamedMutex::Outcome;
  std::lock_guard guard(g_mutex);
  *existed = false;
  if (Held().count(name) != 0) {
    *existed = true;
    return true;
  }
  // Made for the person, whose own processes share this namespace (platform/named/mutex_file.h).
  platform::NamedMutex mutex;
  platform::NamedMutex::Result taken = platform::NamedMutex::TryCreate(name, &mutex);
  bool result = true;
  if (taken.outcome == Outcome::kCreated) {
    result = first_opener ? first_opener() : true;
    mutex.Share();  // a downgrade cannot conflict
  } else if (taken.outcome == Outcome::kAlreadyExists) {
    *existed = true;
    // Another first opener holds it alone only for its reset; wait for it to share.
    const auto deadline = std::chrono::steady_clock::now() + kShareBound;
    while ((taken = platform::NamedMutex::TryShare(name, &mutex)).outcome == Outcome::kAlreadyExists &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (taken.outcome == Outcome::kAlreadyExists) {
      DebugLog(kLogError, "named mutex held alone by another process: " + NamedMutexPath(name).string());
      return false;
    }
  }
  if (taken.outcome == Outcome::kError) {
    DebugLog(kLogError, "named mutex cannot be opened: " + NamedMutexPath(name).string() + ", errno " +
                            std::to_string(taken.error));
    return false;
  }
  Held()[name] = std::move(mutex);
  return result;
}

}  // namespace Vantor::utils
