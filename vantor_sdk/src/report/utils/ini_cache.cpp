/*
 * Keeps INI values per file, section and key in one process-wide map guarded by a mutex. Each
 * value is read from disk at most once and written back through IniWriteValues. The two file paths
 * come from IniPath, which joins the user's app-data folder with the app key in force. NextLogId
 * increments a per-executable counter and flushes at once, while ReadSeqTime only reads.
 */
#include "vantor_sdk/src/report/utils/ini_cache.h"

#include <charconv>
#include <cstdint>

#include "base/system/module.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/thread/mutex.h"
#include "vantor_sdk/src/report/utils/ini_file.h"
#include "vantor_sdk/src/report/vantor_config.h"

namespace Vantor {
namespace {

// Fixed once a non-empty app key gave a path; an empty path is never kept, so a use before the
// client's start does not pin it.
class IniPath {
 public:
  explicit IniPath(const char* folder) : folder_(folder) {}
  std::filesystem::path Get() {
    platform::MutexLock lock(mutex_);
    if (!path_.empty()) return path_;
    const std::string& app_key = ConfigInForce().app_key;
    const std::filesystem::path app_data = platform::FolderPath(platform::Folder::kUserAppData);
    // Not cached, so a later call after the app key is set still builds the path.
    if (app_key.empty() || app_data.empty()) return {};
    const std::filesystem::path dir = app_data / "Quorvix" / folder_;
    platform::EnsureUserFolder(dir);  // failures are not fatal: the path is used all the same
    // With app key "abc", the log-id file is <app data>/Quorvix/VantorConfig/abc.ini.
    path_ = dir / (app_key + ".ini");
    return path_;
  }

 private:
  const char* folder_;
  platform::Mutex mutex_;
  std::filesystem::path path_ GUARDED_BY(mutex_);
};

IniPath& LogIdPath() {
  static IniPath path("VantorConfig");
  return path;
}

IniPath& SeqTimePath() {
  static IniPath path("DtConfig");
  return path;
}

}  // namespace

IniCache& IniCache::Instance() {
  static IniCache* cache = new IniCache();  // lives until the process ends
  return *cache;
}

std::string IniCache::GetLocked(const std::filesystem::path& file, const std::string& section, const std::string& key,
                                const std::string& default_value) {
  // operator[] creates empty entries for an unseen file and section, so Flush later visits them.
  auto& keys = values_[file.string()][section];
  auto it = keys.find(key);
  if (it != keys.end()) return it->second;
  std::string value = default_value;
  // An empty path (no app key yet) caches the default under the "" file, which FlushLocked skips.
  if (!file.empty()) value = utils::IniReadValue(file, section, key).value_or(default_value);
  // Even a default is cached, so a missing key is not looked up on disk again.
  keys.emplace(key, value);
  return value;
}

std::string IniCache::Get(const std::filesystem::path& file, const std::string& section, const std::string& key,
                          const std::string& default_value) {
  platform::MutexLock lock(mutex_);
  return GetLocked(file, section, key, default_value);
}

std::string IniCache::Increment(const std::filesystem::path& file, const std::string& section,
                                const std::string& key) {
  platform::MutexLock lock(mutex_);
  const std::string current = GetLocked(file, section, key, "0");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(current.data(), current.data() + current.size(), n);
  // "41" gives "42" and "x" gives "1"; from_chars reads a leading number, so "7abc" gives "8".
  if (ec != std::errc()) n = 0;
  (void)end;
  const std::string next = std::to_string(n + 1);
  values_[file.string()][section][key] = next;
  // Writes every cached file, not only this one, while still holding the lock.
  FlushLocked();
  return next;
}

void IniCache::FlushLocked() {
  for (const auto& [file, sections] : values_) {
    if (file.empty()) continue;  // no app key yet: nowhere to keep it
    utils::IniWriteValues(file, sections);
  }
}

void IniCache::Flush() {
  platform::MutexLock lock(mutex_);
  FlushLocked();
}

std::filesystem::path LogIdIniPath() { return LogIdPath().Get(); }
std::filesystem::path SeqTimeIniPath() { return SeqTimePath().Get(); }

// The section is the executable's file name, so each executable name counts separately.
std::string NextLogId() { return IniCache::Instance().Increment(LogIdIniPath(), base::GetModuleFileNameOnly(), "logid"); }

std::string ReadSeqTime() { return IniCache::Instance().Get(SeqTimeIniPath(), "seq_time", "timestamp", "0"); }

}  // namespace Vantor
