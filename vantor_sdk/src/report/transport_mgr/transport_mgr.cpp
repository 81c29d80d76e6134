/*
 * Runs the transport as one worker thread that owns the store and the waiting and running lists,
 * plus a network pool that carries out uploads. Client threads add to pending_. Each worker turn
 * runs the outcome tasks that network threads posted, records new requests as claimed, reloads
 * stored ones every few seconds and dispatches waiting requests while fewer than the thread count
 * are running. Stop clears the started flag, waits up to the stop time-out for the worker to
 * drain, then sets stopping_, joins the worker and stops the pool. Requests still pending at the
 * end are stored unclaimed.
 */
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"

#include <algorithm>
#include <string>

#include "platform/thread/mutex.h"
#include "vantor_sdk/src/report/crypto/upload_crypto.h"
#include "vantor_sdk/src/report/storage/request_storage.h"
#include "vantor_sdk/src/report/uploader/vantor_uploader.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/vantor_config.h"
#include "vantor_sdk/src/report/vantor_request.h"

namespace Vantor {
namespace {
std::atomic<bool> g_started{false};
}
std::atomic<bool>& TransportStartedFlag() { return g_started; }
}  // namespace Vantor

using Vantor::TransportStartedFlag;

TransportMgr& TransportMgr::Instance() {
  // Its exit-time teardown stops it. What that still uses (configuration, session key, waits,
  // debug-log sink) lives at namespace scope and so outlives it.
  static TransportMgr& mgr = [] () -> TransportMgr& {
    // Runs once, on the first call, before the instance is built.
    Vantor::InitCryptoLibrary();
    static TransportMgr instance;
    return instance;
  }();
  return mgr;
}

TransportMgr::TransportMgr() = default;

TransportMgr::~TransportMgr() {
  // Stops at destruction unless Stop already ran, so the store is released only after the threads
  // are gone.
  if (!stopped_.load()) StopSteps();
  storage_.reset();
}

int TransportMgr::ClampNetworkThreads(unsigned processors) {
  // One processor gives 2 and eight give 4; hardware_concurrency returning 0 also gives 2.
  return static_cast<int>(std::clamp(processors, 2u, 4u));
}

int TransportMgr::NetworkThreadCount() {
  static const int count = ClampNetworkThreads(std::thread::hardware_concurrency());
  return count;
}

void TransportMgr::Start() {
  std::lock_guard guard(start_stop_mutex_);
  // A second Start while running does nothing.
  if (TransportStartedFlag().load()) return;
  if (worker_.joinable()) return;  // a worker that could not be joined still runs
  stopped_ = false;
  stopping_ = false;
  worker_ready_ = false;
  {
    platform::MutexLock lock(state_mutex_);
    drained_ = false;
  }
  last_load_.reset();
  // Set before the worker starts, so its first turn already takes requests.
  TransportStartedFlag() = true;
  worker_ = std::thread([this] { WorkLoop(); });
  pool_.StartNetworkThreads(NetworkThreadCount());
  platform::MutexLock lock(state_mutex_);
  // Returns only after InitDB set worker_ready_, so storage_ is settled by then.
  state_cv_.wait(lock.native(), [this]() REQUIRES(state_mutex_) { return worker_ready_.load(); });
}

void TransportMgr::Stop() {
  std::lock_guard guard(start_stop_mutex_);
  if (stopped_.load()) return;
  StopSteps();
}

void TransportMgr::StopSteps() {
  {
    platform::MutexLock lock(state_mutex_);
    // Clearing the flag under state_mutex_ and notifying ends the worker's 300 ms pause at once
    // and moves it into draining.
    TransportStartedFlag() = false;
  }
  state_cv_.notify_all();
  if (worker_.joinable()) {
    // A negative time-out counts as 0; the wait ends early once the worker sets drained_.
    const int timeout_ms = std::max(0, Vantor::ConfigInForce().stop_timeout_ms);
    platform::MutexLock lock(state_mutex_);
    state_cv_.wait_for(lock.native(), std::chrono::milliseconds(timeout_ms),
                       [this]() REQUIRES(state_mutex_) { return drained_; });
  }
  {
    platform::MutexLock lock(state_mutex_);
    // stopping_ ends the worker loop even when draining did not finish; task_cv_ wakes it from a
    // completion wait.
    stopping_ = true;
  }
  state_cv_.notify_all();
  task_cv_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  // The pool stops after the worker, so uploads still queued there are never run.
  pool_.StopNetworkThreads();
  stopped_ = true;
}

void TransportMgr::AddPendingRequest(std::shared_ptr<VantorRequest> request) {
  if (!request) return;
  platform::MutexLock lock(pending_mutex_);
  pending_.push_back(std::move(request));
}

void TransportMgr::PostTask(std::function<void()> task) {
  {
    platform::MutexLock lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_all();
}

void TransportMgr::PostRequestSucceed(std::shared_ptr<VantorRequest> request) {
  // The outcome is handled on the worker, the only thread that touches running_ and the store.
  PostTask([this, request = std::move(request)] { OnRequestSucceed(request); });
}

void TransportMgr::PostRequestFailed(std::shared_ptr<VantorRequest> request) {
  PostTask([this, request = std::move(request)] { OnRequestFailed(request); });
}

void TransportMgr::InitDB() {
  const VantorConfig& config = Vantor::ConfigInForce();
  if (config.enable_storage) {
    storage_ = std::make_shared<RequestStorage>();
    // A disabled or failing store leaves storage_ null: requests are still sent but never stored.
    if (!storage_->Init(config.db_path, config)) {
      Vantor::DebugLog(Vantor::kLogError, "Storage init failed");
      storage_.reset();
    }
  }
  {
    platform::MutexLock lock(state_mutex_);
    // Set even when the store failed, so Start never hangs on it.
    worker_ready_ = true;
  }
  state_cv_.notify_all();
}

void TransportMgr::WorkLoop() {
  InitDB();
  const size_t cap = static_cast<size_t>(NetworkThreadCount());
  while (!stopping_.load()) {
    std::vector<std::function<void()>> tasks;
    {
      platform::MutexLock lock(task_mutex_);
      tasks.swap(tasks_);
    }
    // The tasks run outside the lock, so network threads can keep posting.
    for (auto& task : tasks) task();

    const bool started = TransportStartedFlag().load();
    if (started) {
      TakeNewRequests();
      LoadStoredRequests();
    }
    // With cap 4, 3 running and 5 waiting, one is dispatched and 4 keep waiting.
    while (!waiting_.empty() && running_.size() < cap) {
      running_.push_back(waiting_.front());
      waiting_.pop_front();
      DispatchRequest(running_.back());
    }
    if (started) {
      platform::MutexLock lock(state_mutex_);
      state_cv_.wait_for(lock.native(), std::chrono::milliseconds(kWorkerPauseMs),
                         []() REQUIRES(state_mutex_) { return !TransportStartedFlag().load(); });
      continue;
    }
    // While draining, requests added after the stop began are still taken and sent.
    TakeNewRequests();
    if (waiting_.empty() && running_.empty()) {
      {
        platform::MutexLock lock(state_mutex_);
        drained_ = true;
      }
      state_cv_.notify_all();
      break;
    }
    // Requests just taken go out at once; waiting for a completion is for a full pool.
    if (!waiting_.empty() && running_.size() < cap) continue;
    // Draining: wait for the next completion instead of spinning.
    platform::MutexLock lock(task_mutex_);
    task_cv_.wait_for(lock.native(), std::chrono::milliseconds(50),
                      [this]() REQUIRES(task_mutex_) { return !tasks_.empty() || stopping_.load(); });
  }

  // What pending_ holds after the loop was never taken; it is stored unclaimed so that a later run
  // loads it.
  std::vector<std::shared_ptr<VantorRequest>> left;
  {
    platform::MutexLock lock(pending_mutex_);
    left.swap(pending_);
  }
  // Without the store (off, or busy for the run) the events not yet sent are lost.
  if (!left.empty() && !(storage_ && storage_->RecordRequests(left, false))) {
    Vantor::DebugLog(Vantor::kLogError, "events not stored, dropped: " + std::to_string(left.size()));
  }
}

void TransportMgr::TakeNewRequests() {
  std::vector<std::shared_ptr<VantorRequest>> taken;
  {
    platform::MutexLock lock(pending_mutex_);
    taken.swap(pending_);
  }
  // One operation for the whole batch: a burst of events must not cost an open of the user's
  // file each.
  if (storage_) storage_->RecordRequests(taken, true);
  // Requests are queued even when recording failed, with id 0.
  for (auto& request : taken) waiting_.push_back(std::move(request));
}

void TransportMgr::LoadStoredRequests() {
  if (!storage_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call only starts the timer; with 4 seconds, a load comes once 5 whole seconds have
  // passed.
  if (!last_load_) last_load_ = now;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *last_load_).count() <= reload_seconds_.load()) return;
  last_load_ = now;
  const size_t cap = static_cast<size_t>(NetworkThreadCount());
  // The timer was already reset, so a full pool skips this reload and the next try comes a whole
  // interval later.
  if (waiting_.size() + running_.size() >= cap) return;
  for (auto& request : storage_->LoadPendingRequests()) waiting_.push_back(std::move(request));
}

void TransportMgr::DispatchRequest(const std::shared_ptr<VantorRequest>& request) {
  // Capturing the shared_ptr keeps the request alive until its Run ends.
  pool_.PostNetworkTask([request] { request->Run(); });
}

void TransportMgr::RemoveRunningRequest(const std::shared_ptr<VantorRequest>& request) {
  // By identity: without a store every id is 0.
  auto it = std::find(running_.begin(), running_.end(), request);
  if (it != running_.end()) running_.erase(it);
}

void TransportMgr::OnRequestSucceed(const std::shared_ptr<VantorRequest>& request) {
  // Without a store, the request is only removed from running_.
  if (storage_) storage_->DeleteRequest(request->id);
  RemoveRunningRequest(request);
  Vantor::utils::LogRequest("Request_Succeed", request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<VantorRequest>& request) {
  const uint32_t count = request->report_count.load();
  // The current count is written into params and the packet is rebuilt, so a retried or stored
  // upload carries it.
  request->params["report_count"] = std::to_string(count);
  request->BuildPacket();
  // Below the limit, the request is sent again at once, keeps its running_ slot and stays claimed.
  // At the limit it leaves running_ and is released for a later load under the back-off rule.
  if (count < kRetryLimit) {
    if (storage_) storage_->UpdateRequest(request);
    DispatchRequest(request);
  } else {
    RemoveRunningRequest(request);
    if (storage_) storage_->UpdateFailedRequest(request);
  }
  Vantor::utils::LogRequest("Request_Failed", request);
}
