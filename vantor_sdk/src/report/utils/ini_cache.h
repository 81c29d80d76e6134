// The analytics client's INI values: read from disk once per process and key, kept in memory,
// and written back whole after every change. Two files below the roaming application data,
// named after the app key in force:
//   Quorvix/VantorConfig/<app key>.ini  [<executable file name>] logid=<reports so far>
//   Quorvix/DtConfig/<app key>.ini      [seq_time] timestamp=<passed on as "A88">
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/thread/mutex.h"

namespace Vantor {

class IniCache {
 public:
  static IniCache& Instance();

  // The cached value, else the file's value, else default_value; cached from then on.
  std::string Get(const std::filesystem::path& file, const std::string& section, const std::string& key,
                  const std::string& default_value);
  // Reads (when not cached) the number, stores its successor and writes every cached value
  // back, all in one locked step; returns the successor's text. A text that is not a number
  // counts as 0.
  std::string Increment(const std::filesystem::path& file, const std::string& section, const std::string& key);
  // Writes every cached value back to its file.
  void Flush();

 private:
  IniCache() = default;
  std::string GetLocked(const std::filesystem::path& file, const std::string& section, const std::string& key,
                        const std::string& default_value) REQUIRES(mutex_);
  void FlushLocked() REQUIRES(mutex_);

  platform::Mutex mutex_;
  // file -> section -> key -> value
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> values_ GUARDED_BY(mutex_);
};

// The two INI paths, fixed on the first use with a non-empty app key (an empty key gives the
// empty path, which is not kept). The folders are created.
std::filesystem::path LogIdIniPath();
std::filesystem::path SeqTimeIniPath();

// The next "logid" (one per report of executables of this name) and the "seq_time" value.
std::string NextLogId();
std::string ReadSeqTime();

}  // namespace Vantor
