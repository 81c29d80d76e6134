#include "sysinfo/crash/crash_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/log/logger.h"
#include "platform/folders.h"

namespace {

TEST(CrashLog, LineFormat) {
  char buf[256];
  // 2026-03-04 05:06:07.089 UTC, shown one hour east.
  const int64_t ms = 1772600767089;
  const std::size_t n = sysinfo::FormatCrashLine(buf, sizeof buf, ms, 3600, 12, 34, 11, 0x7f00abc0);
  EXPECT_EQ(std::string(buf, n),
            "[03-04 06:06:07.089] [12.34][ExceptionHandler]: Crash!!!, exception code: 11, "
            "exception address: 0x7f00abc0");
  const std::size_t z = sysinfo::FormatCrashLine(buf, sizeof buf, 0, -60, 1, 2, 6, 0);
  EXPECT_EQ(std::string(buf, z),
            "[12-31 23:59:00.000] [1.2][ExceptionHandler]: Crash!!!, exception code: 6, exception address: 0x0");
  // Never writes past the buffer.
  EXPECT_EQ(sysinfo::FormatCrashLine(buf, 10, ms, 0, 1, 2, 3, 4), 10u);
}

// Runs `crash` in a child that logs and has the handler; returns the wait status.
int CrashInChild(const std::function<void()>& crash) {
  const pid_t pid = fork();
  if (pid == 0) {
    base::GetAppLogger().Start("kestrim_install");
    if (!sysinfo::RegisterExceptionHandler()) _exit(90);
    crash();
    _exit(91);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string ReadLog() {
  std::ifstream in(platform::ProductTempFolder() / "kestrim_install.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CrashLog, AbortIsLoggedAndGoesOn) {
  const int status = CrashInChild([] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string log = ReadLog();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"((?:^|\n)\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\]\[ExceptionHandler\]: )"
                      R"(Crash!!!, exception code: 6, exception address: 0x[0-9a-f]+\n)")))
      << log;
}

// While another thread keeps logging, the crash line still ends with its own line end: the
// next line of the log must never be glued to it.
TEST(CrashLog, CrashLineKeepsItsLineEndWhileOthersLog) {
  for (int round = 0; round < 20; ++round) {
    const int status = CrashInChild([] {
      std::thread chatter([] {
        for (;;) base::WriteLogLine("chatter {}", std::string(200, 'x'));
      });
      chatter.detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  const std::string log = ReadLog();
  const std::regex crash(R"(Crash!!!, exception code: 6, exception address: 0x[0-9a-f]+([^\n]*)\n)");
  int seen = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), crash); it != std::sregex_iterator(); ++it) {
    ++seen;
    EXPECT_EQ((*it)[1].str(), "") << "text glued to the crash line";
  }
  EXPECT_GE(seen, 20);
}

// A real fault, not the undefined-behaviour sanitizer's report of one.
__attribute__((no_sanitize("undefined"))) void WriteThroughNull() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashLog, FaultIsLoggedOnceAndEndsTheProcess) {
  const int status = CrashInChild(WriteThroughNull);
  // The earlier disposition takes over: the default action, or a sanitizer's report and exit.
  EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) >= 90)) << status;
  const std::string log = ReadLog();
  const std::string line = "Crash!!!, exception code: 11, exception address: 0x";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace
