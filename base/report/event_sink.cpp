/*
 * Keeps one process-wide sink as a shared pointer under a mutex; setting swaps the pointer and
 * reporting takes a copy of it.
 */
#include "base/report/event_sink.h"

#include <memory>

#include "platform/thread/mutex.h"

namespace base {
namespace {

platform::Mutex g_mutex;
std::shared_ptr<const EventSink> g_sink GUARDED_BY(g_mutex);

}  // namespace

void SetEventSink(EventSink sink) {
  auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  platform::MutexLock lock(g_mutex);
  g_sink = std::move(next);
}

void ReportEvent(const std::string& code, const EventParams& params) {
  std::shared_ptr<const EventSink> sink;
  {
    platform::MutexLock lock(g_mutex);
    sink = g_sink;
  }
  // Called outside the lock on the copy, so a sink replaced meanwhile stays alive until this call
  // ends.
  if (sink) (*sink)(code, params);
}

}  // namespace base
