// The analytics kit's debug-log statements. The kit's own debug log ("vantor_report.log")
// installs itself as the sink; until then, and while the debug switch is off, statements go
// nowhere. Logging never throws and never blocks on I/O.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

class VantorRequest;

namespace Vantor {

enum LogLevel : int {
  kLogStart = 0,  // "Info": the logger's own start line
  kLogInfo = 1,   // "Info"
  kLogWarn = 2,   // "Warn"
  kLogError = 3,  // "Error"
};

using DebugLogSink = std::function<void(int level, const std::source_location& where, std::string_view message)>;

// Installs (or, with an empty function, removes) the sink of every debug-log statement.
void SetDebugLogSink(DebugLogSink sink);

// True while a sink is installed: callers skip building lines nobody takes.
bool DebugLogActive();

// One debug-log statement.
void DebugLog(int level, std::string_view message, std::source_location where = std::source_location::current());

namespace utils {

// The trace line of one upload request: label, event code, log id, event time, report count.
void LogRequest(std::string_view label, const std::shared_ptr<VantorRequest>& request,
                std::source_location where = std::source_location::current());

}  // namespace utils
}  // namespace Vantor
