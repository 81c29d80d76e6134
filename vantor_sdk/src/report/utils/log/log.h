// The analytics kit's own debug log, "vantor_report.log" beside the running executable. It
// exists only in debug mode: the client installs it as the debug-log sink
// (utils/debug_log.h) when its debug switch is on, and the first statement starts it.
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

namespace Vantor {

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
