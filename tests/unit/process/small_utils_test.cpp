/*
 * Tests small process helpers. RetryWithInterval is checked for its call count and sleep rules.
 * CpuUsageSampler is checked for its baseline, its required gap of more than 250 ms and its
 * percentage arithmetic. The tests also read CPU times from the live /proc or a sandbox copy, and
 * turn locale variables into names. The sampler tests inject both the times reader and the
 * millisecond tick, so every percentage follows from numbers given in the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/process/cpu_usage.h"
#include "base/text/locale_names.h"
#include "base/process/retry.h"
#include "platform/process/cpu_times.h"
#include "tests/support/sandbox.h"

namespace {
using namespace std::chrono;

TEST(Retry, SleepsAfterEveryFailureAndStopsAtFirstSuccess) {
  std::vector<milliseconds> sleeps;
  // Records how long each sleep would last. The extra millisecond offsets the time spent before
  // now() is read, so a 500 ms interval records about 500.
  auto sleeper = [&](steady_clock::time_point until) {
    sleeps.push_back(duration_cast<milliseconds>(until - steady_clock::now() + milliseconds(1)));
  };
  int calls = 0;
  // The comma operator makes the callable always return false while still counting calls.
  EXPECT_FALSE(base::RetryWithInterval([&] { return ++calls, false; }, 3, 500, sleeper));
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(sleeps.size(), 3u) << "the last failure is followed by a sleep too";
  for (auto s : sleeps) EXPECT_NEAR(s.count(), 500, 50);

  calls = 0;
  sleeps.clear();
  EXPECT_TRUE(base::RetryWithInterval([&] { return ++calls == 2; }, 15, 2000, sleeper));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sleeps.size(), 1u);

  calls = 0;
  // Counts of 0 and -1 call the callable not even once and return false.
  EXPECT_FALSE(base::RetryWithInterval([&] { return ++calls, true; }, 0, 500, sleeper));
  EXPECT_FALSE(base::RetryWithInterval([&] { return ++calls, true; }, -1, 500, sleeper));
  EXPECT_EQ(calls, 0);
  sleeps.clear();
  // An interval of 0 never calls the sleeper, even after failures.
  EXPECT_FALSE(base::RetryWithInterval([&] { return false; }, 2, 0, sleeper));
  EXPECT_TRUE(sleeps.empty());
  // With no sleeper given, the default is used; calling an empty std::function throws
  // bad_function_call, so the callable is invoked without a null check.
  EXPECT_THROW(base::RetryWithInterval(nullptr, 1, 0), std::bad_function_call);
  EXPECT_TRUE(base::RetryWithInterval([] { return true; }, 3, 1000)) << "no sleep on success";
}

TEST(CpuUsage, FirstSampleIsTheBaseAndSamplesAreMoreThan250msApart) {
  uint64_t tick = 10'000;
  int reads = 0;
  // Usage is the growth of the process counters over the growth of the system counters, both
  // measured since the last accepted sample.
  base::CpuUsageSampler::Times times{1'000'000, 1'000'000, 0, 0};
  base::CpuUsageSampler sampler(
      42,
      [&](uint32_t pid, base::CpuUsageSampler::Times* out) {
        EXPECT_EQ(pid, 42u);
        ++reads;
        *out = times;
        return true;
      },
      [&] { return tick; });
  // The first call only takes the baseline and returns -1.
  EXPECT_EQ(sampler.GetUsage(), -1);
  EXPECT_EQ(reads, 1);
  times = {1'200'000, 1'200'000, 50'000, 30'000};  // 80k of 400k: 20 %
  tick += 250;
  // At exactly 250 ms GetUsage returns -1 without calling the reader; one millisecond more and it
  // reads.
  EXPECT_EQ(sampler.GetUsage(), -1) << "250 ms is not enough";
  EXPECT_EQ(reads, 1);
  tick += 1;
  EXPECT_EQ(sampler.GetUsage(), 20);
  EXPECT_EQ(reads, 2);
  // System counters grow by 300,000 each (600,000 in all) and the process grows by 199,999, giving
  // 33.33 %, which comes out as 33.
  times = {1'500'000, 1'500'000, 50'000 + 199'999, 30'000};  // 199999 of 600000: 33.3 %
  tick += 300;
  EXPECT_EQ(sampler.GetUsage(), 33) << "truncated";
  times.process_user = 0;  // a counter going back gives no nonsense
  times.system_kernel += 1000;
  tick += 300;
  // A process counter lower than its last sample yields 0 rather than a wrapped difference.
  EXPECT_EQ(sampler.GetUsage(), 0);
}

TEST(CpuUsage, FailedReadChangesNothingAndRealProcessesWork) {
  uint64_t tick = 1000;
  // The reader always fails, so no baseline is ever stored and every call returns -1, even though
  // the tick gap is always wide enough.
  base::CpuUsageSampler failing(1, [](uint32_t, base::CpuUsageSampler::Times*) { return false; },
                                [&] { return tick += 1000; });
  EXPECT_EQ(failing.GetUsage(), -1);
  EXPECT_EQ(failing.GetUsage(), -1);

  platform::process::SystemTimes system;
  platform::process::ProcessTimes own;
  ASSERT_TRUE(platform::process::ReadSystemTimes(&system));
  ASSERT_TRUE(platform::process::ReadProcessTimes(getpid(), &own));
  EXPECT_GT(system.kernel + system.user, own.kernel + own.user);
  // ReadProcessTimes fails for a pid taken to have no process.
  EXPECT_FALSE(platform::process::ReadProcessTimes(0x3fffffff, &own));

  const auto proc = testing_support::SandboxRootOfTest() / "proc";
  std::filesystem::create_directories(proc / "77");
  std::ofstream(proc / "stat") << "cpu  10 20 30 40 50 60 70 80 0 0\ncpu0 1 2 3 4\n";
  // The command name "(odd ) name)" holds ") ", so fields must be counted from the last ')'. That
  // makes utime 5 and stime 9 fields 14 and 15.
  std::ofstream(proc / "77/stat") << "77 (odd ) name) S 1 77 77 0 -1 4194560 100 0 0 0 5 9 0 0 20 0 1 0 1 2 3\n";
  ASSERT_TRUE(platform::process::ReadSystemTimes(&system, proc));
  ASSERT_TRUE(platform::process::ReadProcessTimes(77, &own, proc));
  // One clock tick is 10,000,000 / CLK_TCK counter units, for example 100,000 when CLK_TCK is 100.
  const uint64_t tick_ns = 10'000'000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  // User time is the user and nice columns; kernel time is the next six columns (system, idle,
  // iowait, irq, softirq, steal). The trailing guest columns are 0 here.
  EXPECT_EQ(system.user, (10 + 20) * tick_ns);
  EXPECT_EQ(system.kernel, (30 + 40 + 50 + 60 + 70 + 80) * tick_ns);
  EXPECT_EQ(own.user, 5 * tick_ns);
  EXPECT_EQ(own.kernel, 9 * tick_ns);
}

// While one thread is blocked inside the reader, a second GetUsage returns -1 at once instead of
// waiting, and the reader runs just once.
TEST(CpuUsage, OthersDoNotWaitWhileOneThreadSamples) {
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  int reads = 0;
  base::CpuUsageSampler sampler(
      1,
      [&](uint32_t, base::CpuUsageSampler::Times* out) {
        ++reads;
        inside.set_value();
        released.wait();
        *out = {};
        return true;
      },
      [] { return uint64_t{5000}; });
  std::thread first([&] { EXPECT_EQ(sampler.GetUsage(), -1); });
  inside.get_future().wait();
  EXPECT_EQ(sampler.GetUsage(), -1);  // returns at once: the sampler thread is still blocked
  release.set_value();
  first.join();
  EXPECT_EQ(reads, 1);
}

TEST(Locale, NamesFromTheUserLocale) {
  // Cleared so that only LANG decides in the loop below.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(var);
  const struct {
    const char* lang;
    const char* name;
    const char* country;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN", "CN"},
      {"en_us", "en-US", "US"},
      {"de_DE@euro", "de-DE", "DE"},
      {"es_419.UTF-8", "es-419", "419"},
      {"fr", "fr-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"C.UTF-8", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"POSIX", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
  };
  // Codeset and @modifier are dropped, a lowercase country is uppercased and a numeric region is
  // kept. A missing country, C, POSIX or an empty LANG yields DEFAULT_VALUE in place of the
  // missing parts.
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(base::GetLocaleName(), c.name) << c.lang;
    EXPECT_EQ(base::GetCountryCode(), c.country) << c.lang;
  }
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(base::GetLocaleName(), "ja-JP") << "LC_ALL wins over LANG";
}

}  // namespace
