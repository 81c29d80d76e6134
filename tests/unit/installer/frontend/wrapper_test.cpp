/*
 * Tests how the silent install front end handles controls, stop signals and the ending of its
 * flow. Each test attaches a ScriptedFlow, whose Main follows one of four scripts and counts the
 * calls it gets. Each test then sends controls through OnUserInstallCtrl or OnStopSignal, either
 * before Exec or from a second thread while Main runs. It checks the counters, the global config's
 * error_code, the flow's status, ending() and the events caught by the fixture's RecordingSink.
 * The global config is shared across tests, so SetUp rewrites it, and tests that do two runs reset
 * error_code in between.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/frontend/install_silent.h"
#include "platform/thread/mutex.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/time_limit.h"

namespace {

using namespace std::chrono_literals;

// A flow whose Main waits for a stop (or throws, or finishes at once), then reports as a flow does.
class ScriptedFlow : public InstallImpl {
 public:
  // kWaitForStop blocks until Stop marks the control as stopped, kIgnoreStop spins until the test
  // sets release, kThrow throws out of Main, and kComplete reports completion at once.
  enum class Script { kWaitForStop, kIgnoreStop, kThrow, kComplete };
  ScriptedFlow(const std::shared_ptr<IInstallNotify>& n, Script s) : InstallImpl(n), script_(s) {}

  InstErrorCode Main() override {
    // Counted first, so other threads polling mains know Main has begun; tests also read mains ==
    // 0 as proof that Main never ran.
    ++mains;
    switch (script_) {
      case Script::kThrow:
        throw std::runtime_error("boom");
      case Script::kComplete:
        NotifyComplete();
        return kInstSuccess;
      case Script::kIgnoreStop:
        while (!*release) std::this_thread::sleep_for(5ms);
        return kInstSuccess;
      case Script::kWaitForStop: {
        platform::MutexLock lock(control_mutex_);
        // The predicate covers a Stop that landed before the wait began: control_ is already
        // stopped, so the wait returns at once.
        control_cv_.wait(lock.native(), [this]() REQUIRES(control_mutex_) { return control_ == kControlStopped; });
        // The lock is dropped before the cancel report, so NotifyCancel runs without holding
        // control_mutex_.
        lock.Unlock();
        // The tests expect 102 after a stop seen inside Main, and 103 where Main never ran or
        // ignored the stop.
        GetGlobalConfig().error_code = 102;
        NotifyCancel();
        return kInstDownloadStopped;
      }
    }
    return kInstSuccess;
  }
  void Stop() override {
    {
      // The state is set under the mutex and the waiter is woken after the lock is released; the
      // predicate in Main sees the new value either way.
      platform::MutexLock lock(control_mutex_);
      control_ = kControlStopped;
    }
    control_cv_.notify_all();
    // Tests read this to check that repeated stop requests reach Stop only once.
    ++stops;
    // It reached its safe point at this very moment.
    if (settle_on_stop) Settle();
  }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  // Atomic because Main, Stop, Pause and Resume run on the task's or a caller's thread while the
  // test thread reads them.
  std::atomic<int> mains{0}, stops{0}, pauses{0}, resumes{0};
  // Held by shared pointer so the test can keep the flag and set it after dropping every reference
  // it had to the flow.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  // A plain bool; the one test that sets it does so before starting the thread that leads to Stop,
  // so the write is seen.
  bool settle_on_stop = false;

 private:
  Script script_;
};

class Wrapper : public ::testing::Test {
 protected:
  // The app id "app" and product "prod" are what controls must name to be applied.
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& c = GetGlobalConfig();
    c.install_config.app_id = "app";
    c.install_config.pullup_type = 0;
    c.install_config.create_desktop_link = 0;
    c.install_config.create_start_menu_link = 0;
    c.sdk_product = "prod";
    c.install_action = 0;
    c.error_code = 0;
  }
  // The flow reports to the front end, and the front end drives the flow; the flow is returned so
  // the test can read its counters.
  std::shared_ptr<ScriptedFlow> Attach(const std::shared_ptr<InstallSilent>& front_end, ScriptedFlow::Script s) {
    auto flow = std::make_shared<ScriptedFlow>(front_end, s);
    front_end->SetFlow(flow);
    return flow;
  }
  testing_support::RecordingSink sink;
};

// Controls are {code, app id, product}: 1 pauses, 0 resumes and 2 stops. Here the wrong product,
// an absent app id and the unknown code 7 each change nothing.
TEST_F(Wrapper, ControlsApplyOnlyToThisAppAndProduct) {
  auto front_end = InstallSilent::Create();
  auto flow = Attach(front_end, ScriptedFlow::Script::kComplete);
  front_end->OnUserInstallCtrl({1, std::string("app"), std::string("other")});
  front_end->OnUserInstallCtrl({1, std::nullopt, std::string("prod")});
  front_end->OnUserInstallCtrl({7, std::string("app"), std::string("prod")});
  EXPECT_EQ(flow->pauses, 0);
  front_end->OnUserInstallCtrl({1, std::string("app"), std::string("prod")});
  front_end->OnUserInstallCtrl({0, std::string("app"), std::string("prod")});
  EXPECT_EQ(flow->pauses, 1);
  EXPECT_EQ(flow->resumes, 1);
}

// With both settings empty, a control that names neither id matches and pauses.
TEST_F(Wrapper, AbsentIdsMatchOnlyEmptySettings) {
  GetGlobalConfig().install_config.app_id = "";
  GetGlobalConfig().sdk_product = "";
  auto front_end = InstallSilent::Create();
  auto flow = Attach(front_end, ScriptedFlow::Script::kComplete);
  front_end->OnUserInstallCtrl({1, std::nullopt, std::nullopt});
  EXPECT_EQ(flow->pauses, 1);
}

TEST_F(Wrapper, StopFromTheCallerEndsTheSilentRunOnce) {
  auto front_end = InstallSilent::Create();
  auto flow = Attach(front_end, ScriptedFlow::Script::kWaitForStop);
  std::thread caller([&] {
    while (flow->mains == 0) std::this_thread::sleep_for(1ms);  // a stop while the task runs
    front_end->OnUserInstallCtrl({2, std::string("app"), std::string("prod")});
    front_end->OnUserInstallCtrl({2, std::string("app"), std::string("prod")});  // does nothing more
  });
  front_end->Exec();
  caller.join();
  EXPECT_EQ(flow->stops, 1);
  EXPECT_EQ(GetGlobalConfig().error_code, 102);
  // Main returned on the stop, so nothing is left running.
  EXPECT_FALSE(front_end->ending().left_running());
  EXPECT_EQ(flow->status(), kStatusCanceled);
}

// Returns the event codes from index from onward, so a later run's events can be compared on their
// own.
std::vector<std::string> EventCodes(const testing_support::RecordingSink& sink, std::size_t from) {
  std::vector<std::string> codes;
  const auto events = sink.events();
  for (std::size_t i = from; i < events.size(); ++i) codes.push_back(events[i].code);
  return codes;
}

TEST_F(Wrapper, StopBeforeTheTaskBeganEndsLikeAnyOtherStop) {
  const InstallCtrl stop{2, std::string("app"), std::string("prod")};
  // A stop while the task runs, for comparison.
  auto running = InstallSilent::Create();
  auto running_flow = Attach(running, ScriptedFlow::Script::kWaitForStop);
  std::thread caller([&] {
    while (running_flow->mains == 0) std::this_thread::sleep_for(1ms);
    running->OnUserInstallCtrl(stop);
  });
  running->Exec();
  caller.join();
  // All events so far come from the running-stop run.
  const std::vector<std::string> stop_events = EventCodes(sink, 0);

  GetGlobalConfig().error_code = 0;
  // Marks where the second run's events begin.
  const std::size_t before = sink.events().size();
  auto front_end = InstallSilent::Create();
  auto flow = Attach(front_end, ScriptedFlow::Script::kComplete);
  front_end->OnUserInstallCtrl(stop);  // before Exec starts the task
  front_end->Exec();
  EXPECT_EQ(flow->mains, 0);
  EXPECT_EQ(flow->stops, 1);
  // 103 rather than 102, since Main never ran to write its own code.
  EXPECT_EQ(GetGlobalConfig().error_code, 103);
  EXPECT_EQ(flow->status(), kStatusCanceled);
  EXPECT_TRUE(front_end->ending().stopped());
  EXPECT_EQ(EventCodes(sink, before), stop_events);
  // Counted over both runs; since their code sequences match, each run produced one.
  EXPECT_EQ(sink.events("dt_error").size(), 2u);
}

// A stop signal to a silent run is the caller's stop, done on the run's main thread: while the
// task runs, as the caller's; before the task began, as stopped before its start; a later
// signal asks nothing more.
TEST_F(Wrapper, AStopSignalIsTheSilentRunsStop) {
  auto front_end = InstallSilent::Create();
  auto flow = Attach(front_end, ScriptedFlow::Script::kWaitForStop);
  std::thread reader([&] {
    while (flow->mains == 0) std::this_thread::sleep_for(1ms);
    front_end->OnStopSignal(SIGINT, 1);
    // A second signal must not reach Stop again, so stops stays at 1.
    front_end->OnStopSignal(SIGTERM, 2);
  });
  front_end->Exec();
  reader.join();
  EXPECT_EQ(flow->stops, 1);
  EXPECT_EQ(GetGlobalConfig().error_code, 102);
  EXPECT_EQ(flow->status(), kStatusCanceled);

  GetGlobalConfig().error_code = 0;
  auto early = InstallSilent::Create();
  auto early_flow = Attach(early, ScriptedFlow::Script::kComplete);
  early->OnStopSignal(SIGHUP, 1);  // before Exec starts the task
  early->Exec();
  EXPECT_EQ(early_flow->mains, 0);
  EXPECT_EQ(early_flow->stops, 1);
  EXPECT_EQ(GetGlobalConfig().error_code, 103);
  EXPECT_EQ(early_flow->status(), kStatusCanceled);
}

// A stop before the task began records the stop over no result or a stopped download, and
// keeps an earlier failure.
TEST_F(Wrapper, StopBeforeTheTaskBeganKeepsAnEarlierFailure) {
  // Each case gives the error_code before a stop that precedes Exec and the value expected after
  // it.
  const struct {
    InstErrorCode before;
    InstErrorCode after;
  } cases[] = {
      {kInstSuccess, kInstTaskStopped},
      {kInstDownloadStopped, kInstTaskStopped},
      {kInstAnotherInstaller, kInstAnotherInstaller},
  };
  for (const auto& c : cases) {
    GetGlobalConfig().error_code = c.before;
    auto front_end = InstallSilent::Create();
    auto flow = Attach(front_end, ScriptedFlow::Script::kComplete);
    front_end->OnUserInstallCtrl({2, std::string("app"), std::string("prod")});
    front_end->Exec();
    EXPECT_EQ(flow->mains, 0) << c.before;
    EXPECT_EQ(GetGlobalConfig().error_code, c.after) << c.before;
  }
}

// No Exec is needed: the stop control alone calls Stop and marks the ending stopped, for each new
// front end in turn.
TEST_F(Wrapper, EveryFrontEndInAProcessCanStop) {
  for (int i = 0; i < 2; ++i) {
    auto front_end = InstallSilent::Create();
    auto flow = Attach(front_end, ScriptedFlow::Script::kComplete);
    front_end->OnUserInstallCtrl({2, std::string("app"), std::string("prod")});
    EXPECT_EQ(flow->stops, 1) << "front end " << i;
    EXPECT_TRUE(front_end->ending().stopped()) << "front end " << i;
  }
}

// Run under ThreadSanitizer: the flow is handed over while controls arrive.
TEST_F(Wrapper, ControlsMayArriveWhileTheFlowIsHandedOver) {
  // The caller thread keeps sending pauses while the main thread swaps in 100 flows; only the last
  // one is kept, and the loop waits until it has been paused.
  auto front_end = InstallSilent::Create();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    while (!done) front_end->OnUserInstallCtrl({1, std::string("app"), std::string("prod")});
  });
  std::shared_ptr<ScriptedFlow> flow;
  for (int i = 0; i < 100; ++i) flow = Attach(front_end, ScriptedFlow::Script::kComplete);
  while (flow->pauses == 0) std::this_thread::sleep_for(1ms);
  done = true;
  caller.join();
  EXPECT_GT(flow->pauses, 0);
}

TEST_F(Wrapper, AFlowThatIgnoresTheStopIsDetachedAndKeptAlive) {
  auto front_end = InstallSilent::Create();
  // Bounds how long the stop waits for the task to end; this flow ignores the stop, so the bound
  // runs out.
  front_end->set_stop_wait(50ms);
  auto flow = Attach(front_end, ScriptedFlow::Script::kIgnoreStop);
  std::thread caller([&] {
    while (flow->mains == 0) std::this_thread::sleep_for(1ms);
    front_end->OnUserInstallCtrl({2, std::string("app"), std::string("prod")});
  });
  front_end->Exec();
  caller.join();
  EXPECT_TRUE(front_end->ending().left_running());
  // The front end records 103 and a single dt_error when it gives up on the task.
  EXPECT_EQ(GetGlobalConfig().error_code, 103);
  EXPECT_EQ(sink.events("dt_error").size(), 1u);
  // The detached task holds its own reference: dropping ours frees nothing under it.
  std::weak_ptr<ScriptedFlow> watch = flow;
  auto release = flow->release;
  // Dropping the front end and the test's pointer must leave the flow alive while Main still
  // spins.
  front_end.reset();
  flow.reset();
  EXPECT_FALSE(watch.expired());
  *release = true;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return watch.expired(); }));
}

// The task settles just as the stop's bound passes (the bound has passed by the stop's first look
// at its clock): the one transition went to the task, so the stop waits for its end.
TEST_F(Wrapper, ATaskThatSettledAsTheBoundPassedIsNotGivenUp) {
  auto front_end = InstallSilent::Create();
  std::atomic<int> looks{0};
  // The first look returns 0 and every later one returns 2^62, so the bound has passed by the
  // second look.
  front_end->set_stop_clock([&] { return looks++ == 0 ? int64_t{0} : int64_t{1} << 62; });
  auto flow = Attach(front_end, ScriptedFlow::Script::kWaitForStop);
  flow->settle_on_stop = true;
  std::thread caller([&] {
    while (flow->mains == 0) std::this_thread::sleep_for(1ms);
    front_end->OnUserInstallCtrl({2, std::string("app"), std::string("prod")});
  });
  front_end->Exec();
  caller.join();
  // At least two looks show that the clock was read again after the first.
  EXPECT_GE(looks.load(), 2);
  EXPECT_FALSE(flow->abandoned());
  EXPECT_FALSE(front_end->ending().left_running());
  EXPECT_EQ(GetGlobalConfig().error_code, 102);
}

TEST_F(Wrapper, AnExceptionInMainFailsTheRunInsteadOfHanging) {
  auto front_end = InstallSilent::Create();
  auto flow = Attach(front_end, ScriptedFlow::Script::kThrow);
  front_end->Exec();
  // The exception is turned into kInstTaskException and a failed status, and Exec still returns.
  EXPECT_EQ(GetGlobalConfig().error_code, kInstTaskException);
  EXPECT_EQ(flow->status(), kStatusFailed);
  EXPECT_FALSE(front_end->ending().left_running());
}

TEST_F(Wrapper, CompleteRunAndNoFlowRun) {
  {
    auto front_end = InstallSilent::Create();
    Attach(front_end, ScriptedFlow::Script::kComplete);
    front_end->Exec();
    EXPECT_TRUE(front_end->ending().stopped());
  }
  auto front_end = InstallSilent::Create();
  // With no flow attached, Exec has nothing to run.
  front_end->Exec();  // nothing to install: complete at once
  EXPECT_TRUE(front_end->ending().stopped());
  auto actions = sink.events("common_action");
  // Across both runs the sink holds four common_action events, and the last one, from the flowless
  // run, has state complete.
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[3].params.at("state"), "complete");
  EXPECT_EQ(GetGlobalConfig().error_code, 0);
}

TEST_F(Wrapper, EnvironmentNoticesAreIgnoredInSilentMode) {
  auto front_end = InstallSilent::Create();
  // Notice codes 9, 10, 11, 12 and 3 leave the silent front end running; code 100 ends it.
  for (int code : {9, 10, 11, 12, 3}) front_end->PostInstallCtrl(InstallNotice{code, {}, {}, {}, {}});
  EXPECT_FALSE(front_end->ending().stopped());
  front_end->PostInstallCtrl(InstallNotice{100, {}, {}, {}, {}});
  EXPECT_TRUE(front_end->ending().stopped());
}

}  // namespace
