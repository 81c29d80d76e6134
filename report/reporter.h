// The installer's single entry for analytics events.
//
// After Init the first events go through a task queue with one worker, so start-up does not
// bear the analytics client's first preparation; the worker, once it has reported one event,
// switches the reporter to direct mode, in which every later event is handed to the client on
// its caller's thread. Stop (shut-down) takes the queue away, lets the worker report what is
// still queued and joins it; later events are again reported on their callers' threads.
//
// Init also makes the reporter the process's event sink (base/report/event_sink.h), so the
// events of the lower layers ("cgi_monitor", ...) take the same road.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/report/event_sink.h"

struct VantorConfig;

namespace kestrim_report {

class TaskQueue;

class Reporter {
 public:
  using Getters = std::map<std::string, std::function<std::string()>>;
  using Delivery = std::function<void(const std::string& code, const base::EventParams& params)>;

  // The process-wide reporter, created on first use; never destroyed, so a thread that reports
  // during the process's exit still finds it.
  static Reporter& Instance();

  // Starts the analytics client with the configuration, the common values and the getters,
  // then the worker. A worker that cannot be started leaves the reporter in direct mode.
  void Init(const VantorConfig& config, const std::map<std::string, std::string>& common_params,
            const Getters& getters);

  // Copies the event and hands it on; callable from any thread; never fails.
  void Report(const std::string& code, const base::EventParams& params);

  // Shut-down: takes the queue out, reports what it still holds and joins its worker.
  void Stop();

  bool direct() const { return direct_.load(); }
  bool has_queue() const;

  // Where events go in place of the analytics client (empty: the client again): tests, and the
  // UI process, whose events go to the root process.
  void SetDelivery(Delivery delivery);

 private:
  Reporter() = default;
  void Deliver(const std::string& code, const base::EventParams& params);

  std::map<std::string, std::string> common_params_;
  Getters getters_;
  std::atomic<bool> direct_{false};
  mutable std::shared_mutex queue_mutex_;  // guards the queue pointer, not the queue
  std::unique_ptr<TaskQueue> queue_;
  std::mutex delivery_mutex_;
  std::shared_ptr<const Delivery> delivery_;
};

}  // namespace kestrim_report
