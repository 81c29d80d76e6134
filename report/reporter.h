// The installer's analytics front: every event of the installer goes through Reporter::Report.
//
// For now events go straight to the process's event sink (base::ReportEvent); the queue and
// worker in front of the analytics kit come with the kit. Once the worker is stopped at
// shut-down, later events are dropped: nothing reaches a stopped kit, whichever thread reports.
#pragma once

#include <shared_mutex>
#include <string>

#include "base/report/event_sink.h"

namespace kestrim_report {

class Reporter {
 public:
  static Reporter& Instance();

  // Copies the event and hands it on; callable from any thread; never blocks on the network.
  void Report(const std::string& code, const base::EventParams& params);

  // Shut-down: takes the worker queue out and destroys it (joining its worker); every later
  // Report is dropped. Waits for reports in progress on other threads.
  void StopWorker();

  bool stopped() const;

 private:
  Reporter() = default;
  mutable std::shared_mutex mutex_;
  bool stopped_ = false;
};

}  // namespace kestrim_report
