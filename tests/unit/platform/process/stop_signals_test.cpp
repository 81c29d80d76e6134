// The stop signals are read in one place, and a program we start gets none of our handling of
// them and no part of our terminal's session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/launch.h"
#include "platform/process/stop_signals.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;

// Each signal comes to the handler on the reader's thread, counted, also those that came while
// an earlier one's handling still ran.
TEST(StopSignals, EachSignalIsReadInOrderOnTheReadersThread) {
  std::mutex mutex;
  std::vector<std::pair<int, int>> heard;
  std::atomic<bool> slow{true};
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> elsewhere{true};
  {
    proc::StopSignalReader reader([&](int signal, int nth) {
      elsewhere = elsewhere && std::this_thread::get_id() != test_thread;
      {
        std::lock_guard lock(mutex);
        heard.push_back({signal, nth});
      }
      // The first handling takes its time: the next signals wait their turn, none is lost.
      if (nth == 1) testing_support::WaitUntil([&] { return !slow.load(); }, 30s);
    });
    ASSERT_TRUE(reader.reading());
    reader.Raise(SIGINT);
    ASSERT_TRUE(testing_support::WaitUntil([&] { std::lock_guard lock(mutex); return heard.size() == 1; }, 30s));
    reader.Raise(SIGQUIT);
    reader.Raise(SIGHUP);
    slow = false;
    ASSERT_TRUE(testing_support::WaitUntil([&] { std::lock_guard lock(mutex); return heard.size() == 3; }, 30s));
    reader.Raise(SIGTERM);
    ASSERT_TRUE(testing_support::WaitUntil([&] { std::lock_guard lock(mutex); return heard.size() == 4; }, 30s));
  }
  EXPECT_TRUE(elsewhere.load());
  // Signals pending together are read in the kernel's order (by number), each one once.
  const std::vector<std::pair<int, int>> expected = {{SIGINT, 1}, {SIGHUP, 2}, {SIGQUIT, 3}, {SIGTERM, 4}};
  EXPECT_EQ(heard, expected);
}

// What /proc says of a process: its session, and its blocked and ignored signals.
struct SignalState {
  long pid = 0;
  long session = 0;
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
};

bool Has(unsigned long long mask, int signal) { return (mask >> (signal - 1)) & 1U; }

// A program started while this thread blocks the stop signals and the process ignores the
// terminal's: in a session of its own (so no key at our terminal reaches it), with every
// signal's default handling and nothing blocked.
TEST(StopSignals, AProgramWeStartHasItsOwnSessionAndDefaultSignalHandling) {
  proc::BlockStopSignals();
  const fs::path root = testing_support::SandboxRootOfTest();
  const fs::path script = root / "report";
  std::ofstream(script) << "#!/bin/sh\necho $$ $(cut -d' ' -f6 /proc/$$/stat)\n"
                           "sed -n 's/^SigBlk:\\t//p;s/^SigIgn:\\t//p' /proc/$$/status\n";
  fs::permissions(script, fs::perms(0755));
  const fs::path out = root / "report.txt";
  const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  proc::LaunchOptions options;
  options.program = script.string();
  options.standard_streams = {.output_fd = output};
  options.own_session = true;
  auto started = proc::Launch(options);
  close(output);
  ASSERT_EQ(started.error, 0u);
  EXPECT_EQ(started.process.Wait(10'000), 0u);
  std::istringstream text(testing_support::ReadText(out));
  SignalState child;
  std::string blocked, ignored;
  text >> child.pid >> child.session >> blocked >> ignored;
  ASSERT_FALSE(ignored.empty()) << testing_support::ReadText(out);
  child.blocked = std::stoull(blocked, nullptr, 16);
  child.ignored = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(child.session, child.pid) << "not the leader of a session of its own";
  EXPECT_NE(child.session, static_cast<long>(getsid(0)));
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    EXPECT_FALSE(Has(child.blocked, signal)) << signal;
    EXPECT_FALSE(Has(child.ignored, signal)) << signal;
  }
}

}  // namespace
