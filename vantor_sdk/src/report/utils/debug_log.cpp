/*
 * Routes debug-log statements to one replaceable sink function held in a shared pointer under a
 * mutex. DebugLog copies the pointer under the lock and calls the sink outside it. A sink that
 * logs again, or a concurrent SetDebugLogSink, therefore neither deadlocks nor frees the function
 * while it runs.
 */
#include "vantor_sdk/src/report/utils/debug_log.h"

#include <mutex>

#include "vantor_sdk/src/report/vantor_request.h"

namespace Vantor {
namespace {

// Namespace-scope (constant-initialised) so that statements during exit-time teardown of
// other singletons still find them.
std::mutex g_sink_mutex;
std::shared_ptr<const DebugLogSink> g_sink;

std::mutex& SinkMutex() { return g_sink_mutex; }
std::shared_ptr<const DebugLogSink>& Sink() { return g_sink; }

}  // namespace

void SetDebugLogSink(DebugLogSink sink) {
  // An empty std::function becomes nullptr, which DebugLogActive reports as no sink.
  auto next = sink ? std::make_shared<const DebugLogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(next);
}

bool DebugLogActive() {
  std::lock_guard lock(SinkMutex());
  return Sink() != nullptr;
}

void DebugLog(int level, std::string_view message, std::source_location where) {
  std::shared_ptr<const DebugLogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  // With no sink installed, a statement costs one lock and nothing else.
  if (!sink) return;
  try {
    (*sink)(level, where, message);
  } catch (...) {
    // The debug log never fails its caller.
  }
}

namespace utils {

void LogRequest(std::string_view label, const std::shared_ptr<VantorRequest>& request, std::source_location where) {
  // Skips the map lookups and string building when no sink would take the line.
  if (!request || !DebugLogActive()) return;
  auto param = [&](const char* key) {
    auto it = request->params.find(key);
    // A missing key prints as an empty value, e.g. "log_id=".
    return it == request->params.end() ? std::string() : it->second;
  };
  std::string line(label);
  line += ", event_code=" + request->event_code;
  line += ", log_id=" + param("log_id");
  line += ", event_time=" + param("event_time");
  line += ", report_count=" + std::to_string(request->report_count.load());
  DebugLog(kLogInfo, line, where);
}

}  // namespace utils
}  // namespace Vantor
