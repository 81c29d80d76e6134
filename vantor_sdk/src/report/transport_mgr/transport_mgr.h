// The transport manager: takes every queued analytics request, records it in the event store,
// uploads it on a pool of 2 to 4 network threads, retries failures, deletes delivered requests
// and feeds stored ones back under the store's back-off rule. One per process; its worker
// thread is the only thread that touches the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread/mutex.h"
#include "vantor_sdk/src/report/transport_mgr/network_thread_pool.h"
#include "vantor_sdk/src/report/transport_mgr/started_flag.h"

class VantorRequest;
class RequestStorage;

class TransportMgr {
 public:
  static constexpr int kWorkerPauseMs = 300;
  static constexpr int kReloadSeconds = 4;  // reload once more than this many whole seconds passed
  static constexpr uint32_t kRetryLimit = 3;

  static TransportMgr& Instance();
  // The processor count clamped to 2..4.
  static int ClampNetworkThreads(unsigned processors);
  static int NetworkThreadCount();

  // Starts the worker and the network threads; returns once the worker opened (or failed to
  // open) the store.
  void Start();
  // Stops both, waiting at most the configured stop time-out for pending uploads.
  void Stop();

  // Queues a request with a non-empty packet (the client's report).
  void AddPendingRequest(std::shared_ptr<VantorRequest> request);

  // Reload when more than this many whole seconds passed since the last reload (tests shorten
  // it; -1 reloads at every turn).
  void SetReloadSecondsForTest(int seconds) { reload_seconds_ = seconds; }

  // Network threads hand an attempt's outcome to the worker.
  void PostRequestSucceed(std::shared_ptr<VantorRequest> request);
  void PostRequestFailed(std::shared_ptr<VantorRequest> request);

  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

 private:
  TransportMgr();

  void StopSteps();
  void InitDB();
  void WorkLoop();
  void TakeNewRequests();
  void LoadStoredRequests();
  void DispatchRequest(const std::shared_ptr<VantorRequest>& request);
  void RemoveRunningRequest(const std::shared_ptr<VantorRequest>& request);
  void OnRequestSucceed(const std::shared_ptr<VantorRequest>& request);
  void OnRequestFailed(const std::shared_ptr<VantorRequest>& request);
  void PostTask(std::function<void()> task);

  std::mutex start_stop_mutex_;
  std::atomic<bool> worker_ready_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopping_{false};

  // Guards drained_ and the worker's pauses; Start, Stop and the worker wait on state_cv_.
  platform::Mutex state_mutex_;
  std::condition_variable state_cv_;
  bool drained_ GUARDED_BY(state_mutex_) = false;

  std::thread worker_;

  platform::Mutex task_mutex_;
  std::condition_variable task_cv_;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(task_mutex_);

  platform::Mutex pending_mutex_;
  std::vector<std::shared_ptr<VantorRequest>> pending_ GUARDED_BY(pending_mutex_);

  std::deque<std::shared_ptr<VantorRequest>> waiting_;  // worker only
  std::vector<std::shared_ptr<VantorRequest>> running_;  // worker only
  std::shared_ptr<RequestStorage> storage_;
  std::optional<std::chrono::steady_clock::time_point> last_load_;
  std::atomic<int> reload_seconds_{kReloadSeconds};

  Vantor::NetworkThreadPool pool_;
};
