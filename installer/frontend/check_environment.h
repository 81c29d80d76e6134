// The environment-check watcher: after the hand-off it waits for the store's web view, then asks
// the store every two seconds whether its environment check is alive (its heartbeat, message
// 50005 result 1); after sixteen dead probes in a row it posts notice 11 (timed out).
//
// The watcher runs on a thread of an EnvWatcher, which the process running the check owns (the
// window's, or root's for a window in a UI process); it ends on a stop request, which also cuts
// the wait between probes short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "installer/flow/install_notify.h"

// What the watcher asks of the world; tests replace it.
struct CheckEnvironmentProbes {
  std::function<bool()> store_running;
  // The store's answer to query 1, nothing when it did not answer.
  std::function<std::optional<nlohmann::json>()> query_store_state;
  std::function<int64_t()> steady_now_ns;
  // Waits until the deadline (steady nanoseconds) or the stop; the default does both.
  std::function<void(int64_t deadline_ns, std::stop_token)> sleep_until;
};

CheckEnvironmentProbes DefaultCheckEnvironmentProbes();

inline constexpr int kWebviewTries = 15;
inline constexpr int64_t kProbeIntervalNs = 2'000'000'000;
inline constexpr int64_t kHeartbeatMaxAgeNs = 3'000'000'000;
inline constexpr int kMaxFailedProbes = 15;

bool IsWebviewReady(const CheckEnvironmentProbes& probes = DefaultCheckEnvironmentProbes());
bool IsEnvironmentCheckWorking(const CheckEnvironmentProbes& probes = DefaultCheckEnvironmentProbes());

// The watcher thread's body.
void CheckEnvironmentWatcher(bool store_was_running, std::weak_ptr<IInstallNotify> notify, std::stop_token stop,
                             const CheckEnvironmentProbes& probes = DefaultCheckEnvironmentProbes());

// The watcher's thread: started again replaces the one running; stopped and joined at the end.
// Threads: any; the watcher never joins itself (a notice handled on its thread may end it).
class EnvWatcher {
 public:
  explicit EnvWatcher(std::optional<CheckEnvironmentProbes> probes = std::nullopt);
  ~EnvWatcher();
  EnvWatcher(const EnvWatcher&) = delete;
  EnvWatcher& operator=(const EnvWatcher&) = delete;

  void Start(bool store_was_running, std::weak_ptr<IInstallNotify> notify);
  void Stop();
  bool running() const;

 private:
  CheckEnvironmentProbes probes_;
  mutable std::mutex mutex_;
  std::unique_ptr<std::jthread> thread_;
};
