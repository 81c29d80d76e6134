// The run's ending: its first source, while the task runs, is the run's stop for the person's
// process too, so that what root still asks of that process after a quit gets only what is left
// of the stop's bound; one with no task under way stops nothing.
#include "installer/flow/run_ending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "installer/frontend/end_source.h"
#include "platform/person/person.h"
#include "tests/support/persons_process.h"

namespace {

namespace person = platform::person;
using namespace std::chrono_literals;

constexpr auto kTestService = static_cast<person::Service>(200);

std::atomic<int64_t> g_now_ns{0};
int64_t TestClock() { return g_now_ns.load(); }

std::vector<std::string> g_told;
void Note(const std::string& line) { g_told.push_back(line); }

// On the test's clock the stop's bound passes: nothing more is asked, told once.
void ExpectStopped() {
  g_now_ns += std::chrono::nanoseconds(installer::kPersonsStopBound + 1ms).count();
  EXPECT_FALSE(person::Ask(kTestService, "pid"));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_NE(g_told[0].find("the stop's bound"), std::string::npos) << g_told[0];
}

class RunEndingTest : public testing::Test {
 protected:
  void SetUp() override {
    person::SetNotice(&Note);
    std::string failure;
    ASSERT_TRUE(testing_support::StartTestPersonsProcess(&failure)) << failure;
    person::SetClockForTest(&TestClock);
  }
  void TearDown() override { person::SetClockForTest(nullptr); }
};

TEST_F(RunEndingTest, TheFirstSourceWhileTheTaskRunsStopsThePersonsProcess) {
  installer::RunEnding ending;
  ending.TaskBegun();
  ASSERT_TRUE(ending.SetSource(installer::EndSource::kWindowGone));
  ExpectStopped();
}

// A source that comes as the task begins: the task's begin finds it.
TEST_F(RunEndingTest, ATaskThatBeginsAfterTheSourceStopsThePersonsProcessAsItBegins) {
  installer::RunEnding ending;
  ASSERT_TRUE(ending.SetSource(installer::EndSource::kCallersStop));
  ending.TaskBegun();
  ExpectStopped();
}

// With no task under way (none began: a window over an installed client the person closes; or it
// ended: the window closed over a finished run) a source is no stop: the run's end still reaches
// the person within its own bounds.
TEST_F(RunEndingTest, ASourceWithNoTaskRunningStopsNothing) {
  const struct {
    const char* name;
    bool begun;
    bool settled;
  } cases[] = {{"none_began", false, false}, {"settled", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer::RunEnding ending;
    if (c.begun) ending.TaskBegun();
    if (c.settled) {
      ASSERT_TRUE(ending.SetTaskEnd(installer::TaskEnd::kSettled));
    }
    ASSERT_TRUE(ending.SetSource(installer::EndSource::kWindowGone));
    g_now_ns += std::chrono::nanoseconds(installer::kPersonsStopBound + 1ms).count();
    EXPECT_TRUE(person::Ask(kTestService, "pid"));
    EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kPerson);
    EXPECT_TRUE(g_told.empty()) << g_told.front();
  }
}

}  // namespace
