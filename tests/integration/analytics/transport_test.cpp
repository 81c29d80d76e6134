// The transport manager with the event store and the loopback collector: what each reply does
// to the stored row, a reply later than the receive wait, stops (idle and against a hanging
// collector), a burst of events stored in one open, and events end to end.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/analytics/test_collector.h"
#include "tests/support/sandbox.h"
#include "tests/support/time_limit.h"
#include "vantor_sdk/src/report/storage/request_storage.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/uploader/vantor_uploader.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/vantor_config.h"
#include "vantor_sdk/src/report/vantor_request.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CollectorReply;
using testing_support::TestCollector;
using Clock = std::chrono::steady_clock;

constexpr char kAppKey[] = "transportkey0001";

// Collects debug-log lines and lets a test wait for them.
class LogLines {
 public:
  LogLines() {
    Vantor::SetDebugLogSink([this](int, const std::source_location&, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~LogLines() { Vantor::SetDebugLogSink({}); }
  int Count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return CountLocked(prefix);
  }
  bool WaitFor(const std::string& prefix, int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(prefix) >= count; });
  }

 private:
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    for (auto& line : lines_) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class AnalyticsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    collector.UseForUploads();
    config.app_key = kAppKey;
    config.db_path = (testing_support::SandboxRootOfTest() / "db").string();
    std::filesystem::create_directories(config.db_path);
    Vantor::SetConfigInForce(config);
    Vantor::UploadTimeouts t;
    t.connect_ms = 1000;
    t.receive_ms = 800;
    t.stop_connect_ms = 200;
    t.stop_receive_ms = 200;
    Vantor::SetUploadTimeouts(t);
  }
  void TearDown() override { TransportMgr::Instance().Stop(); }

  void Configure() { Vantor::SetConfigInForce(config); }

  static std::shared_ptr<VantorRequest> Report(const std::string& code, Vantor::ParamMap params) {
    auto request = MakeVantorRequest(code, params);
    EXPECT_FALSE(request->packet.empty());
    TransportMgr::Instance().AddPendingRequest(request);
    return request;
  }

  struct StoredRow {
    int64_t report_count;
    int running;
  };
  std::vector<StoredRow> Rows() {
    // As the user's own program would: waiting while the store is in an operation.
    SQLite::Database db(RequestStorage::GetEventStorePath(config.db_path, kAppKey).string(), SQLite::OPEN_READONLY,
                        2000);
    SQLite::Statement select(db, "SELECT report_count, running FROM vantor_events ORDER BY id");
    std::vector<StoredRow> rows;
    while (select.executeStep()) {
      rows.push_back({select.getColumn(0).getInt64(), select.getColumn(1).getInt()});
    }
    return rows;
  }

  TestCollector collector;
  VantorConfig config;
  LogLines log;
};

struct JudgementCase {
  const char* name;
  CollectorReply reply;
  bool delivered;
};

void PrintTo(const JudgementCase& c, std::ostream* os) { *os << c.name; }

class AnalyticsTransportReply : public AnalyticsTransport, public ::testing::WithParamInterface<JudgementCase> {};

TEST_P(AnalyticsTransportReply, DecidesBetweenDeleteAndRetry) {
  const JudgementCase& c = GetParam();
  collector.SetDefaultReply(c.reply);
  TransportMgr::Instance().Start();
  Report("judged_event", {{"log_id", "J1"}});
  const size_t attempts = c.delivered ? 1 : 3;
  ASSERT_TRUE(collector.WaitForEvents(attempts, testing_support::TimeLeft()));
  ASSERT_TRUE(log.WaitFor(c.delivered ? "Request_Succeed" : "Request_Failed", static_cast<int>(attempts),
                          testing_support::TimeLeft()));
  TransportMgr::Instance().Stop();
  EXPECT_EQ(collector.connections(), attempts);
  const auto rows = Rows();
  if (c.delivered) {
    EXPECT_TRUE(rows.empty());
  } else {
    // Three failures: the row waits for the store's back-off, released and counted.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].report_count, 3);
    EXPECT_EQ(rows[0].running, 0);
    const auto events = collector.events();
    EXPECT_EQ(events[0].params.count("report_count"), 0u);
    EXPECT_EQ(events[1].params.at("report_count"), "1");  // the packet is rebuilt after a failure
    EXPECT_EQ(events[2].params.at("report_count"), "2");
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, AnalyticsTransportReply,
                         ::testing::Values(JudgementCase{"result0", CollectorReply::Result(0), true},
                                           JudgementCase{"result1", CollectorReply::Result(1), true},
                                           JudgementCase{"resultMinus2", CollectorReply::Result(-2), true},
                                           JudgementCase{"empty", CollectorReply::CloseEmpty(), true},
                                           JudgementCase{"garbage", CollectorReply::Garbage(), true},
                                           JudgementCase{"resultMinus1", CollectorReply::Result(-1), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnalyticsTransport, ThreeEventsEndToEnd) {
  TransportMgr::Instance().Start();
  Report("install_start", {{"log_id", "A"}, {"step", "1"}, {"event_time", "1700000000001"}});
  Report("install_progress", {{"log_id", "B"}, {"note", "a&b=c"}, {"event_time", "1700000000002"}});
  Report("install_end", {{"log_id", "C"}, {"result", "0"}, {"event_time", "1700000000003"}});
  ASSERT_TRUE(collector.WaitForEvents(3, testing_support::TimeLeft()));
  ASSERT_TRUE(log.WaitFor("Request_Succeed", 3, testing_support::TimeLeft()));
  TransportMgr::Instance().Stop();
  std::map<std::string, testing_support::CollectedEvent> by_code;
  for (auto& e : collector.events()) by_code[e.event_code] = e;
  ASSERT_EQ(by_code.size(), 3u);
  EXPECT_EQ(by_code["install_start"].params.at("step"), "1");
  EXPECT_EQ(by_code["install_start"].event_time, 1700000000001);
  EXPECT_EQ(by_code["install_progress"].params.at("note"), "a%26b%3Dc");
  EXPECT_EQ(by_code["install_end"].params.at("log_id"), "C");
  EXPECT_EQ(by_code["install_end"].app_key, kAppKey);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(AnalyticsTransport, EventsReportedJustBeforeStopAreDeliveredByIt) {
  // The stop's own waits (the drain, and each upload's under it) get the test's time: a machine
  // busy with other work only makes the deliveries slower, while the waits' bounds are the other
  // cases' (the hanging collector, a reply after the receive wait).
  const int time_left = static_cast<int>(testing_support::TimeLeft().count());
  config.stop_timeout_ms = time_left;
  Configure();
  Vantor::UploadTimeouts t = Vantor::GetUploadTimeouts();
  t.stop_connect_ms = t.stop_receive_ms = time_left / 2 / Vantor::kReceiveWaitsPerUpload;
  Vantor::SetUploadTimeouts(t);
  TransportMgr::Instance().Start();
  // More than the network threads take at once, so the stop also waits for a full pool.
  constexpr int kEvents = 9;
  for (int i = 0; i < kEvents; ++i) Report("late_" + std::to_string(i), {{"log_id", std::to_string(i)}});
  TransportMgr::Instance().Stop();
  // Each event arrives; a reply that came after the stop's receive wait would make that attempt
  // a failure and send the event again (see the next test), so the collector may see a resend as
  // well, never a second first attempt.
  std::map<std::string, int> first_attempts;  // by log id
  for (auto& e : collector.events()) first_attempts[e.params.at("log_id")] += e.params.count("report_count") == 0;
  EXPECT_EQ(first_attempts.size(), static_cast<size_t>(kEvents));
  for (auto& [log_id, n] : first_attempts) EXPECT_EQ(n, 1) << log_id;
  EXPECT_EQ(log.Count("Request_Succeed"), kEvents);
  EXPECT_TRUE(Rows().empty());
}

// A reply later than the receive wait: the uploader has given up, so the attempt failed and the
// event goes out again, marked as a resend. Delivery is at least once; the collector tells the
// duplicate by its report count.
TEST_F(AnalyticsTransport, AReplyAfterTheReceiveWaitMeansTheEventIsSentAgain) {
  collector.Script({CollectorReply::Delay(10s)});  // answers (if ever) long after the wait
  TransportMgr::Instance().Start();
  Report("late_reply", {{"log_id", "L"}});
  ASSERT_TRUE(log.WaitFor("Request_Succeed", 1, testing_support::TimeLeft()));
  TransportMgr::Instance().Stop();
  const auto events = collector.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("log_id"), "L");
  EXPECT_EQ(events[0].params.count("report_count"), 0u);
  EXPECT_EQ(events[1].params.at("log_id"), "L");
  EXPECT_EQ(events[1].params.at("report_count"), "1");
  EXPECT_EQ(log.Count("Request_Failed"), 1);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(AnalyticsTransport, IdleStopIsQuickAndRepeatsAreHarmless) {
  TransportMgr::Instance().Start();
  TransportMgr::Instance().Start();
  const auto start = Clock::now();
  TransportMgr::Instance().Stop();
  EXPECT_LT(Clock::now() - start, 700ms);  // about one worker pause at most
  TransportMgr::Instance().Stop();
  EXPECT_FALSE(Vantor::TransportStartedFlag().load());
}

TEST_F(AnalyticsTransport, StopWithAHangingCollectorEndsWithinItsWaits) {
  config.stop_timeout_ms = 300;
  Configure();
  collector.SetDefaultReply(CollectorReply::HangOpen());
  TransportMgr::Instance().Start();
  Report("hanging", {{"log_id", "H"}});
  ASSERT_TRUE(collector.WaitForEvents(1, testing_support::TimeLeft()));
  const auto start = Clock::now();
  TransportMgr::Instance().Stop();
  // The stop time-out plus the in-flight upload's own waits (it started with the long ones).
  const auto bound = std::chrono::milliseconds(config.stop_timeout_ms + 2 * 800 + 700);
  EXPECT_LT(Clock::now() - start, bound);
  // Taken on but never delivered: the row stays claimed until the next first opener.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 1);
}

// The store is the user's file: a burst of events is stored in one open (and one sync), so a
// flood of them cannot keep the worker, and the stop waiting on it, busy for minutes.
TEST_F(AnalyticsTransport, ABurstOfEventsIsStoredInOneOpen) {
  config.stop_timeout_ms = 0;
  Configure();
  collector.SetDefaultReply(CollectorReply::HangOpen());
  TransportMgr::Instance().Start();
  const std::filesystem::path file = RequestStorage::GetEventStorePath(config.db_path, kAppKey);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes too: the kernel merges an event with an identical one still unread.
  ASSERT_GE(inotify_add_watch(watch, config.db_path.c_str(), IN_OPEN | IN_CLOSE), 0);
  constexpr int kEvents = 200;
  std::vector<std::shared_ptr<VantorRequest>> burst;
  for (int i = 0; i < kEvents; ++i) burst.push_back(MakeVantorRequest("burst", {{"log_id", std::to_string(i)}}));
  for (auto& request : burst) TransportMgr::Instance().AddPendingRequest(request);
  TransportMgr::Instance().Stop();
  // Opens of the store's own file only (not its journal), before this test reads it.
  int opens = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_OPEN) != 0 && event->len > 0 && file.filename() == event->name) ++opens;
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  // The burst in at most two takes, each a connection (which opens the file twice), not one
  // connection per event.
  EXPECT_LE(opens, 4);
  EXPECT_EQ(Rows().size(), static_cast<size_t>(kEvents));
}

TEST_F(AnalyticsTransport, ReleasedRowIsReloadedForAFourthAttempt) {
  TransportMgr::Instance().SetReloadSecondsForTest(-1);  // reload at every turn
  collector.Script({CollectorReply::Result(-1), CollectorReply::Result(-1), CollectorReply::Result(-1),
                    CollectorReply::Result(0)});
  TransportMgr::Instance().Start();
  Report("retried", {{"log_id", "R"}});
  ASSERT_TRUE(log.WaitFor("Request_Succeed", 1, testing_support::TimeLeft()));
  TransportMgr::Instance().Stop();
  const auto events = collector.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].params.at("report_count"), "3");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(AnalyticsTransport, ExitWithoutStopTearsDown) {
  // The child starts afresh (its own collector) rather than forking a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  collector.SetDefaultReply(CollectorReply::HangOpen());
  EXPECT_EXIT(
      {
        TransportMgr::Instance().Start();
        Report("at_exit", {{"log_id", "X"}});
        collector.WaitForEvents(1, 5s);  // an upload is under way
        collector.Stop();                // nothing but the kit runs at exit
        std::exit(0);                    // the manager's exit-time teardown stops it
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AnalyticsTransport, HttpUploaderFailsThreeTimesThenTheRowWaits) {
  config.uploader_type = 0;
  Configure();
  TransportMgr::Instance().Start();
  Report("never_sent", {{"log_id", "N"}});
  ASSERT_TRUE(log.WaitFor("Request_Failed", 3, testing_support::TimeLeft()));
  TransportMgr::Instance().Stop();
  EXPECT_EQ(log.Count("DoRequest_Failed"), 3);
  EXPECT_EQ(collector.connections(), 0u);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].report_count, 3);
  EXPECT_EQ(rows[0].running, 0);
}

TEST_F(AnalyticsTransport, WithoutAStoreNothingIsWritten) {
  config.enable_storage = false;
  Configure();
  TransportMgr::Instance().Start();
  Report("unstored", {{"log_id", "U"}});
  ASSERT_TRUE(collector.WaitForEvents(1, testing_support::TimeLeft()));
  ASSERT_TRUE(log.WaitFor("Request_Succeed", 1, testing_support::TimeLeft()));
  TransportMgr::Instance().Stop();
  EXPECT_FALSE(std::filesystem::exists(RequestStorage::GetEventStorePath(config.db_path, kAppKey)));
}

}  // namespace
