/*
 * Runs the process's analytics reporter. Init configures the client and swaps in a fresh
 * one-worker queue, Report queues a delivery or delivers on the caller's thread, and Stop removes
 * the queue. Deliver is the single exit, sending to an installed Delivery or to the client.
 */
#include "report/reporter.h"

#include <system_error>
#include <utility>

#include "base/log/logger.h"
#include "report/task_queue.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace kestrim_report {

Reporter& Reporter::Instance() {
  static Reporter* reporter = new Reporter();
  return *reporter;
}

void Reporter::Init(const VantorConfig& config, const std::map<std::string, std::string>& common_params,
                    const Getters& getters) {
  VantorClient::InitSDK(config);
  // Guards against the caller passing the reporter's own map back in.
  if (&common_params != &common_params_) common_params_ = common_params;
  getters_ = getters;
  VantorClient::set_common_params(common_params);
  VantorClient::set_common_param_getters(getters);

  std::unique_ptr<TaskQueue> queue;
  try {
    queue = std::make_unique<TaskQueue>(1);
  } catch (const std::system_error& e) {
    base::WriteLogLine("start report worker failed: {}", e.what());
    direct_.store(true);  // no worker: every event on its caller's thread
  }
  std::unique_ptr<TaskQueue> old;
  {
    std::unique_lock lock(queue_mutex_);
    old = std::exchange(queue_, std::move(queue));
  }
  // Destroyed outside the lock, so Report callers are not held while the old worker drains and
  // joins.
  old.reset();  // runs what it holds and joins its worker

  base::SetEventSink([](const std::string& code, const base::EventParams& params) {
    Reporter::Instance().Report(code, params);
  });
}

void Reporter::Report(const std::string& code, const base::EventParams& params) {
  if (!direct_.load()) {
    // Holding the shared lock across Push keeps Stop and Init from destroying the queue in the
    // middle of a push.
    std::shared_lock lock(queue_mutex_);
    if (queue_) {
      queue_->Push([this, code, params] {
        Deliver(code, params);
        // After the first queued event is delivered, every later Report goes direct; events
        // already queued still run on the worker.
        direct_.exchange(true);
      });
      return;
    }
  }
  Deliver(code, params);
}

void Reporter::Stop() {
  std::unique_ptr<TaskQueue> queue;
  {
    std::unique_lock lock(queue_mutex_);
    queue = std::move(queue_);
  }
  queue.reset();
}

bool Reporter::has_queue() const {
  std::shared_lock lock(queue_mutex_);
  return queue_ != nullptr;
}

void Reporter::SetDelivery(Delivery delivery) {
  auto next = delivery ? std::make_shared<const Delivery>(std::move(delivery)) : nullptr;
  std::lock_guard lock(delivery_mutex_);
  delivery_ = std::move(next);
}

void Reporter::Deliver(const std::string& code, const base::EventParams& params) {
  // Copied under the lock and called outside it, so SetDelivery may replace it while an event is
  // being delivered.
  std::shared_ptr<const Delivery> delivery;
  {
    std::lock_guard lock(delivery_mutex_);
    delivery = delivery_;
  }
  try {
    if (delivery) {
      (*delivery)(code, params);
    } else {
      VantorClient::Report(code, params, Vantor::kPriorityNormal);
    }
  } catch (const std::exception& e) {
    base::WriteLogLine("report {} failed: {}", code, e.what());
  }
}

}  // namespace kestrim_report
