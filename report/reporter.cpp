#include "report/reporter.h"

#include <mutex>

namespace kestrim_report {

Reporter& Reporter::Instance() {
  static Reporter reporter;
  return reporter;
}

void Reporter::Report(const std::string& code, const base::EventParams& params) {
  std::shared_lock lock(mutex_);
  if (stopped_) return;
  base::ReportEvent(code, params);
}

void Reporter::StopWorker() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
}

bool Reporter::stopped() const {
  std::shared_lock lock(mutex_);
  return stopped_;
}

}  // namespace kestrim_report
