// The event reporter: direct before Init, the queue until the first task has run, direct after
// it, Stop draining the queue, faulty tasks, the event sink of the lower layers; the task queue.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/report/event_sink.h"
#include "report/reporter.h"
#include "report/task_queue.h"
#include "tests/support/sandbox.h"
#include "tests/support/time_limit.h"
#include "vantor_sdk/src/report/storage/request_storage.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

using namespace std::chrono_literals;
using kestrim_report::Reporter;

// Records where each event was delivered; the first delivery can be held.
class Deliveries {
 public:
  // The delivery records each event's code and the thread it ran on. While holding is on, the very
  // first delivery parks on the condition variable until Release, and held_ tells WaitHeld that it
  // has parked.
  Deliveries() {
    Reporter::Instance().SetDelivery([this](const std::string& code, const base::EventParams&) {
      std::unique_lock lock(mutex_);
      // Only the first delivery can be held, because log_ is empty only before any delivery has
      // been recorded.
      if (hold_first_ && log_.empty()) {
        held_ = true;
        changed_.notify_all();
        // The wait releases mutex_, so WaitHeld and Release can take it while this delivery is
        // parked.
        changed_.wait(lock, [this] { return !hold_first_; });
      }
      log_.push_back({code, std::this_thread::get_id()});
      changed_.notify_all();
    });
  }
  // Clears the delivery so that the Reporter singleton keeps no callback into a destroyed object.
  ~Deliveries() { Reporter::Instance().SetDelivery({}); }

  struct Entry {
    std::string code;
    std::thread::id thread;
  };
  void HoldFirst() { hold_first_ = true; }
  void WaitHeld() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 5s, [this] { return held_; }));
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_first_ = false;
    changed_.notify_all();
  }
  // Returns false if fewer than n deliveries have arrived after 5 seconds.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return log_.size() >= n; });
  }
  std::vector<Entry> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_first_ = false;
  bool held_ = false;
  std::vector<Entry> log_;
};

// Each test gets its own database folder in the sandbox. TearDown stops the reporter before the
// transport manager, so that queued reports reach the manager before it stops.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.app_key = "REPORTERTESTKEY1";
    config.db_path = (testing_support::SandboxRootOfTest() / "db").string();
    std::filesystem::create_directories(config.db_path);
  }
  void TearDown() override {
    Reporter::Instance().Stop();
    TransportMgr::Instance().Stop();
  }
  void Init() { Reporter::Instance().Init(config, {{"biz_id", "Kestrim"}}, {}); }

  VantorConfig config;
  Deliveries deliveries;
  // The test thread's id, used to tell direct deliveries from queued ones.
  const std::thread::id me = std::this_thread::get_id();
};

// Before Init there is no queue, so Report delivers synchronously on the caller's thread, yet
// direct() is still false.
TEST_F(ReporterTest, BeforeInitReportsRunOnTheCallersThread) {
  Reporter::Instance().Report("early", {});
  ASSERT_EQ(deliveries.log().size(), 1u);
  EXPECT_EQ(deliveries.log()[0].thread, me);
  EXPECT_FALSE(Reporter::Instance().direct());
}

// With the first delivery held on the worker, the second report must queue behind it. Both then
// run on the same worker thread. Only after that does direct() turn true, and later reports run on
// the caller while the worker remains.
TEST_F(ReporterTest, QueuedUntilTheFirstTaskHasRunThenDirect) {
  deliveries.HoldFirst();
  Init();
  EXPECT_EQ(VantorClient::config().app_key, "REPORTERTESTKEY1");
  EXPECT_EQ(VantorClient::common_params().at("biz_id"), "Kestrim");
  Reporter::Instance().Report("first", {});  // returns at once although its delivery is held
  deliveries.WaitHeld();
  Reporter::Instance().Report("second", {});  // still queued: the first task has not finished
  EXPECT_FALSE(Reporter::Instance().direct());
  deliveries.Release();
  ASSERT_TRUE(deliveries.WaitFor(2));
  // WaitUntil is needed because direct() may flip a moment after the second delivery returns,
  // which can be after WaitFor wakes.
  EXPECT_TRUE(testing_support::WaitUntil([] { return Reporter::Instance().direct(); }));
  Reporter::Instance().Report("third", {});  // direct: on this thread, the worker still exists
  EXPECT_TRUE(Reporter::Instance().has_queue());

  const auto log = deliveries.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].code, "first");
  EXPECT_EQ(log[1].code, "second");
  EXPECT_NE(log[0].thread, me);
  EXPECT_EQ(log[1].thread, log[0].thread);
  EXPECT_EQ(log[2].code, "third");
  EXPECT_EQ(log[2].thread, me);
}

TEST_F(ReporterTest, StopReportsEverythingQueuedThenRunsOnTheCallersThread) {
  deliveries.HoldFirst();
  Init();
  for (int i = 0; i < 5; ++i) Reporter::Instance().Report("q" + std::to_string(i), {});
  deliveries.WaitHeld();
  // Stop runs on another thread because it blocks until the held delivery is released. The 20 ms
  // sleep lets it begin while four reports are still queued, so all five must still be delivered.
  auto stopped = std::async(std::launch::async, [] { Reporter::Instance().Stop(); });
  std::this_thread::sleep_for(20ms);
  deliveries.Release();
  stopped.get();
  EXPECT_EQ(deliveries.log().size(), 5u);
  EXPECT_FALSE(Reporter::Instance().has_queue());
  // Once Stop has removed the queue, a report is delivered on the caller's thread.
  Reporter::Instance().Report("late", {});
  ASSERT_EQ(deliveries.log().size(), 6u);
  EXPECT_EQ(deliveries.log()[5].thread, me);
}

TEST_F(ReporterTest, LowerLayersReachTheReporterThroughTheEventSink) {
  Init();
  base::ReportEvent("cgi_monitor", {{"url", "u"}});
  ASSERT_TRUE(deliveries.WaitFor(1));
  EXPECT_EQ(deliveries.log()[0].code, "cgi_monitor");
}

// The throwing delivery is contained on the worker, since "good" still arrives and the count
// reaches 2. After Stop it is contained on the caller as well.
TEST_F(ReporterTest, AFailingDeliveryEndsNeitherTheCallerNorTheWorker) {
  Init();
  std::atomic<int> seen{0};
  Reporter::Instance().SetDelivery([&](const std::string& code, const base::EventParams&) {
    ++seen;
    if (code == "bad") throw std::runtime_error("broken");
  });
  Reporter::Instance().Report("bad", {});
  Reporter::Instance().Report("good", {});
  Reporter::Instance().Stop();
  EXPECT_EQ(seen.load(), 2);
  Reporter::Instance().Report("bad", {});  // direct: the caller sees nothing either
  EXPECT_EQ(seen.load(), 3);
}

TEST_F(ReporterTest, ReportsReachTheTransportManager) {
  // With the test delivery cleared, the event must end up as one row in the event store.
  Reporter::Instance().SetDelivery({});
  Init();
  Reporter::Instance().Report("to_kit", {{"k", "v"}});
  Reporter::Instance().Stop();  // the task has run: the request waits in the manager's queue
  TransportMgr::Instance().Stop();  // the upload to the closed collector port failed: it stays stored

  // The store path is derived from the same db path and app key that Init was given.
  SQLite::Database db(RequestStorage::GetEventStorePath(config.db_path, config.app_key).string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM vantor_events WHERE event_code = 'to_kit'").getInt64(), 1);
}

// With one worker, tasks run in push order. Two throwing tasks, one of them not a std::exception,
// must not stop it, and leaving the scope runs all 100 tasks before the destructor returns.
TEST(TaskQueue, RunsInOrderDrainsOnDestructionAndSurvivesThrowingTasks) {
  std::vector<int> order;
  std::mutex m;
  {
    kestrim_report::TaskQueue queue(1);
    queue.Push([] { throw std::runtime_error("task fault"); });
    queue.Push([] { throw 7; });
    for (int i = 0; i < 100; ++i) {
      queue.Push([&, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      });
    }
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Building a queue and destroying it at once, with or without a yield that lets the worker start,
// must never block the destructor. 200 rounds vary the timing.
TEST(TaskQueue, StoppingAnIdleQueueNeverHangs) {
  for (int i = 0; i < 200; ++i) {
    kestrim_report::TaskQueue queue(1);
    if (i % 2 == 0) std::this_thread::yield();
  }
  SUCCEED();
}

}  // namespace
