/*
 * Checks the environment-check watcher and the store probes it relies on, all through an injected
 * set of probes. FakeStore scripts the store's answers and keeps a clock that moves only when the
 * watcher sleeps, so the loops end at once with exact query counts. The watcher judges liveness by
 * the shared CheckEnvHeartbeat against that clock, and posts kNoticeEnvCheckTimeout when no check
 * looks alive for long enough. The last test runs the real probes instead, to check that a real
 * sleep ends when stopped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "installer/flow/install_interface.h"
#include "installer/services/check_environment.h"

namespace {

using nlohmann::json;

class Recorder : public IInstallNotify {
 public:
  void PostInstallCtrl(const InstallNotice& n) override { codes.push_back(n.code); }
  void PostAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(InstallNotice) override {}
  void OnAppInstallCtrl(InstallerAppInstallState) override {}
  void OnUserInstallCtrl(InstallCtrl) override {}
  std::vector<int32_t> codes;
};

// A store whose answers follow a script; time moves only when the watcher sleeps.
struct FakeStore {
  // The clock starts well above zero, so a heartbeat of zero always counts as stale.
  int64_t now = 1'000'000'000'000;
  std::vector<json> answers;  // one per query; the last repeats
  size_t queries = 0;
  bool running = true;
  std::function<void(size_t)> on_query;
  std::stop_source* stop_after_sleep = nullptr;

  CheckEnvironmentProbes Probes() {
    CheckEnvironmentProbes p;
    p.store_running = [this] { return running; };
    p.query_store_state = [this]() -> std::optional<json> {
      const size_t i = queries++;
      if (on_query) on_query(i);
      // Indexes past the script reuse the last answer.
      return answers[std::min(i, answers.size() - 1)];
    };
    p.steady_now_ns = [this] { return now; };
    // Sleeping jumps the clock straight to the deadline and can request a stop, which lets a test
    // emulate a stop arriving during a wait.
    p.sleep_until = [this](int64_t deadline, std::stop_token) {
      now = deadline;
      if (stop_after_sleep) stop_after_sleep->request_stop();
    };
    return p;
  }
};

TEST(Watcher, NoHeartbeatTimesOutOnTheSixteenthProbe) {
  FakeStore store;
  store.answers = {{{"state", true}}};
  CheckEnvHeartbeat() = 0;
  auto front_end = std::make_shared<Recorder>();
  std::stop_source stop;
  CheckEnvironmentWatcher(true, front_end, stop.get_token(), store.Probes());
  // With the heartbeat at zero no probe is ever live, so the watcher gives up after 16 queries
  // with one timeout notice.
  EXPECT_EQ(store.queries, 16u);  // store was running: no web-view probe
  EXPECT_EQ(front_end->codes, std::vector<int32_t>{kNoticeEnvCheckTimeout});
}

TEST(Watcher, OneLiveProbeRestartsTheCount) {
  FakeStore store;
  store.answers = {{{"state", true}}};
  // Only query index 14, the fifteenth, sees a heartbeat equal to now. That one live probe resets
  // the count, so the watcher needs 15 + 16 = 31 queries before its single timeout.
  store.on_query = [&store](size_t i) { CheckEnvHeartbeat() = i == 14 ? store.now : 0; };
  auto front_end = std::make_shared<Recorder>();
  std::stop_source stop;
  CheckEnvironmentWatcher(true, front_end, stop.get_token(), store.Probes());
  EXPECT_EQ(store.queries, 15u + 16u);
  EXPECT_EQ(front_end->codes.size(), 1u);
}

TEST(Watcher, StopDuringTheWebviewWaitPostsNothing) {
  FakeStore store;
  store.answers = {{{"state", true}}};  // never a loaded web view
  std::stop_source stop;
  store.stop_after_sleep = &stop;
  auto front_end = std::make_shared<Recorder>();
  // Passing false makes the watcher wait for the web view first. The stop requested after its
  // first sleep ends that wait after one query, with no notice posted.
  CheckEnvironmentWatcher(false, front_end, stop.get_token(), store.Probes());
  EXPECT_EQ(store.queries, 1u);
  EXPECT_TRUE(front_end->codes.empty());
}

TEST(Watcher, StoreAnswers) {
  FakeStore store;
  CheckEnvHeartbeat() = store.now;
  store.answers = {{{"state", true}}};
  // The web view is ready only when webview_loaded is true. The check counts as working only while
  // state is boolean true and the heartbeat is no older than kHeartbeatMaxAgeNs. A store that is
  // not running fails without any query.
  EXPECT_FALSE(IsWebviewReady(store.Probes()));
  EXPECT_TRUE(IsEnvironmentCheckWorking(store.Probes()));
  store.answers = {{{"state", true}, {"webview_loaded", true}}};
  EXPECT_TRUE(IsWebviewReady(store.Probes()));
  store.answers = {{{"state", "yes"}}};
  EXPECT_FALSE(IsWebviewReady(store.Probes()));
  EXPECT_FALSE(IsEnvironmentCheckWorking(store.Probes()));
  store.answers = {{{"state", true}}};
  store.now += kHeartbeatMaxAgeNs + 1;
  EXPECT_FALSE(IsEnvironmentCheckWorking(store.Probes()));
  store.running = false;
  const size_t before = store.queries;
  EXPECT_FALSE(IsEnvironmentCheckWorking(store.Probes()));
  EXPECT_EQ(store.queries, before);
}

TEST(Watcher, RealSleepEndsAtOnceOnStop) {
  std::stop_source stop;
  // The stop may be requested before or during the sleep; either way a 60 s sleep must end far
  // sooner than 30 s.
  std::jthread stopper([&stop] { stop.request_stop(); });
  const auto start = std::chrono::steady_clock::now();
  auto probes = DefaultCheckEnvironmentProbes();
  probes.sleep_until(probes.steady_now_ns() + 60'000'000'000LL, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
