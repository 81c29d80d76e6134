/*
 * Watches the store process through IPC: when the store was not already running it first waits for
 * the store's web view, then it probes every interval for a fresh heartbeat and posts a timeout
 * notice after too many failed probes in a row. All outside contact goes through
 * CheckEnvironmentProbes; the defaults here use a process lookup, an IPC query, the steady clock
 * and a stoppable sleep. EnvWatcher owns the thread running CheckEnvironmentWatcher, gives it its
 * own copy of the probes, and stops it on Start again or on destruction.
 */
#include "installer/frontend/check_environment.h"

#include <limits>

#include "base/ipc/message_ids.h"
#include "base/ipc/query.h"
#include "base/log/logger.h"
#include "base/process/process_lookup.h"
#include "installer/flow/install_interface.h"
#include "installer/services/launch_market.h"
#include "platform/clock.h"

using nlohmann::json;

namespace {

constexpr uint64_t kQueryTimeoutMs = 1000;

// Clamps at the int64 maximum instead of overflowing; only the positive kProbeIntervalNs is added
// here, so only the upper bound needs a clamp.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

CheckEnvironmentProbes DefaultCheckEnvironmentProbes() {
  CheckEnvironmentProbes probes;
  probes.store_running = [] { return base::FindProcessId("KestrimStore.exe") != 0; };
  probes.query_store_state = []() -> std::optional<json> {
    // The query waits at most kQueryTimeoutMs (1 s); get() blocks the caller until then.
    return ipc::IpcQuerier::Query(ipc::kAppStore, ipc::kQueryStoreState, nullptr, kQueryTimeoutMs, true).get();
  };
  probes.steady_now_ns = platform::SteadyNowNs;
  probes.sleep_until = platform::SleepUntilOrStop;
  return probes;
}

namespace {

// The store's answer to the state query, when the store runs and answers.
std::optional<json> QueryRunningStore(const CheckEnvironmentProbes& probes) {
  if (!probes.store_running()) {
    base::WriteLogLine("process not exist");
    return std::nullopt;
  }
  std::optional<json> answer = probes.query_store_state();
  if (!answer) base::WriteLogLine("query store state failed. not get value");
  return answer;
}

}  // namespace

bool IsWebviewReady(const CheckEnvironmentProbes& probes) {
  const std::optional<json> answer = QueryRunningStore(probes);
  if (!answer) return false;
  bool state = false;
  std::optional<bool> webview_loaded;
  try {
    // A missing "state" or a non-boolean value throws and lands in the catch as false;
    // "webview_loaded" may be absent but then counts as false.
    state = answer->at("state").get<bool>();
    if (auto it = answer->find("webview_loaded"); it != answer->end()) webview_loaded = it->get<bool>();
  } catch (const json::exception&) {
    base::WriteLogLine("query store json failed");
    return false;
  }
  if (state && webview_loaded.value_or(false)) return true;
  base::WriteLogLine("query store state failed. value invalid");
  return false;
}

bool IsEnvironmentCheckWorking(const CheckEnvironmentProbes& probes) {
  const std::optional<json> answer = QueryRunningStore(probes);
  if (!answer) return false;
  if (answer->is_object()) {
    auto it = answer->find("state");
    if (it != answer->end() && it->is_boolean() && it->get<bool>()) {
      // The heartbeat must be at most kHeartbeatMaxAgeNs (3 s) old: now 10 s with the stamp at 6.5
      // s is 3.5 s, a failure even though state is true.
      if (probes.steady_now_ns() - CheckEnvHeartbeat().load() > kHeartbeatMaxAgeNs) {
        base::WriteLogLine("query store state failed. timestamp not match");
        return false;
      }
      return true;
    }
  }
  base::WriteLogLine("query store state failed. value invalid");
  return false;
}

void CheckEnvironmentWatcher(bool store_was_running, std::weak_ptr<IInstallNotify> notify, std::stop_token stop,
                             const CheckEnvironmentProbes& probes) {
  if (!store_was_running) {
    // A web view still not ready after kWebviewTries tries posts nothing; the watcher goes on to
    // the heartbeat probes anyway.
    for (int i = 0; i < kWebviewTries; ++i) {
      if (stop.stop_requested()) break;
      if (IsWebviewReady(probes)) {
        base::WriteLogLine("app store process exist");
        break;
      }
      base::WriteLogLine("check webview failed");
      probes.sleep_until(SaturatingAdd(probes.steady_now_ns(), kProbeIntervalNs), stop);
    }
  }
  int failures = 0;
  while (!stop.stop_requested()) {
    if (IsEnvironmentCheckWorking(probes)) {
      base::WriteLogLine("check env working success");
      failures = 0;
    } else {
      base::WriteLogLine("check env working failed");
      ++failures;
    }
    // A success resets the count, so only the 16th failure in a row posts the notice; the watcher
    // returns whether or not the front end is still alive.
    if (failures > kMaxFailedProbes) {
      base::WriteLogLine("check env working failed to many times. notify time out");
      if (auto front_end = notify.lock()) {
        InstallNotice notice;
        notice.code = kNoticeEnvCheckTimeout;
        front_end->PostInstallCtrl(notice);
      }
      return;
    }
    probes.sleep_until(SaturatingAdd(probes.steady_now_ns(), kProbeIntervalNs), stop);
  }
}

EnvWatcher::EnvWatcher(std::optional<CheckEnvironmentProbes> probes)
    : probes_(probes ? *probes : DefaultCheckEnvironmentProbes()) {}

EnvWatcher::~EnvWatcher() { Stop(); }

void EnvWatcher::Start(bool store_was_running, std::weak_ptr<IInstallNotify> notify) {
  Stop();
  std::lock_guard lock(mutex_);
  // The lambda takes copies of the arguments and probes_, so the thread holds no reference into
  // this object.
  thread_ = std::make_unique<std::jthread>([store_was_running, notify, probes = probes_](std::stop_token stop) {
    CheckEnvironmentWatcher(store_was_running, notify, stop, probes);
  });
}

void EnvWatcher::Stop() {
  std::unique_ptr<std::jthread> thread;
  {
    std::lock_guard lock(mutex_);
    // The thread is taken out under the lock and destroyed after it is released, so the jthread's
    // join does not happen while holding mutex_.
    thread = std::move(thread_);
  }
  if (!thread) return;
  thread->request_stop();
  // A jthread destroyed on its own thread would join itself; detaching lets the watcher stop
  // itself, e.g. from a notice handled on its thread.
  if (thread->get_id() == std::this_thread::get_id()) thread->detach();
}

bool EnvWatcher::running() const {
  std::lock_guard lock(mutex_);
  return thread_ != nullptr;
}
