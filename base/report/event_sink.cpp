#include "base/report/event_sink.h"

#include <memory>
#include <mutex>

namespace base {
namespace {

std::mutex g_mutex;
std::shared_ptr<const EventSink> g_sink;

}  // namespace

void SetEventSink(EventSink sink) {
  auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_sink = std::move(next);
}

void ReportEvent(const std::string& code, const EventParams& params) {
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(code, params);
}

}  // namespace base
