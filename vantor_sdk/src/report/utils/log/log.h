// The analytics kit's own debug log, "vantor_report.log" beside the running executable. It
// exists only in debug mode: the client installs it as the debug-log sink
// (utils/debug_log.h) when its debug switch is on, and the first statement starts it.
//
// Root writes it only into a folder only root can change (platform/file/root_tree.h), held once
// at the start: the file is opened, moved and removed relative to that held folder, never by
// its path. The executable's folder often is not such a folder (pkexec runs the installer in
// place, from the person's Downloads): there the log is not written at all, its statements are
// dropped, and root's own log says so in one line.
//
// Statements are queued under a mutex and written by one detached writer thread in batches,
// each line ended by CR LF; the file is moved to "vantor_report.log.bak" once it grows beyond
// 8 MiB. The writer owns the queue, the mutex and the condition variable together with the
// logger (shared state), so the exit-time teardown, which only raises the stop flag and never
// waits, cannot pull them from under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/file/unique_fd.h"

namespace Vantor {

// The log's file and its ".bak", reached through the folder of its path held as described
// above. One thread uses it.
class LogFile {
 public:
  // Holds the folder of `path` when it is root's alone; else nothing is ever written, and why()
  // says what failed.
  explicit LogFile(const std::filesystem::path& path);

  bool writing() const { return folder_.valid(); }
  const std::string& why() const { return why_; }

  // Appends to the file, opened (made 0644, never through a link) at the first write after the
  // start or a rotation. Failed writes are lost.
  void Append(std::string_view text);
  uint64_t Size() const;
  // Moves the file to its ".bak" (the older one goes); the next write makes a fresh file.
  void Rotate();

 private:
  std::string name_;
  platform::UniqueFd folder_;
  platform::UniqueFd file_;
  bool rotated_ = false;  // the next open empties the file
  std::string why_;
};

// One queued line.
struct LogRecord {
  int level = 0;
  std::string file;      // at most 259 characters
  std::string function;  // at most 259 characters
  int line = 0;
  uint32_t thread_id = 0;
  std::string message;
  int64_t time_ms = 0;  // ms since 1970 UTC; written as local time
};

class Logger {
 public:
  static constexpr uint64_t kRotateBytes = 8'388'608;

  // The process-wide logger; the first call starts it (Start) and registers the exit-time
  // teardown.
  static Logger& Instance();

  // Queues one record and wakes the writer; dropped once the stop flag is set.
  void Write(int level, std::string_view file, std::string_view function, int line, uint32_t thread_id,
             std::string_view message);

  // Set by the exit-time teardown; statements check it before they touch the logger.
  static bool Stopped();

  // The log's path: the executable's folder and "vantor_report.log". Tests move it before the
  // first statement.
  static std::filesystem::path DefaultPath();
  static void SetPathForTest(std::filesystem::path path);
  // Tests make the writer rotate at a smaller size.
  static void SetRotateBytesForTest(uint64_t bytes);

  // The line of one record, without the end of line.
  static std::string FormatLine(const LogRecord& record);

  struct State;

 private:
  Logger();
  void Start();
  std::shared_ptr<State> state_;
};

// Installs the debug log as the kit's debug-log sink (debug mode).
void InstallDebugLogSink();

}  // namespace Vantor
