#include "sysinfo/crash/crash_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

  const std::size_t e =
      sysinfo::FormatExceptionLine(buf, sizeof buf, ms, 3600, 12, 34, "std::runtime_error", 0x4011aa);
  EXPECT_EQ(std::string(buf, e),
            "[03-04 06:06:07.089] [12.34][ExceptionHandler]: Crash!!!, exception code: std::runtime_error, "
            "exception address: 0x4011aa");
  // A type name too long for the line gives way to the address.
  const std::string long_name(400, 'T');
  const std::size_t cut = sysinfo::FormatExceptionLine(buf, 200, ms, 0, 1, 2, long_name.c_str(), 0xabc);
  EXPECT_EQ(cut, 200u - (16 - 3));
  EXPECT_TRUE(std::string(buf, cut).ends_with("TTT, exception address: 0xabc")) << std::string(buf, cut);

  // A throw is no crash.
  const std::size_t t = sysinfo::FormatThrowLine(buf, sizeof buf, ms, 3600, 12, 34, "SQLite::Exception", 0x4011aa);
  EXPECT_EQ(std::string(buf, t),
            "[03-04 06:06:07.089] [12.34][ExceptionHandler]: exception thrown: SQLite::Exception, at 0x4011aa");
  const std::size_t thrown_cut = sysinfo::FormatThrowLine(buf, 200, ms, 0, 1, 2, long_name.c_str(), 0xabc);
  EXPECT_TRUE(std::string(buf, thrown_cut).ends_with("TTT, at 0xabc")) << std::string(buf, thrown_cut);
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

struct LocalFault {};

// Whole lines of the log that match `pattern` after the line's time, thread and function.
int CountLines(const std::string& log, const std::string& pattern) {
  const std::regex line(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\]\[ExceptionHandler\]: )" + pattern);
  std::istringstream lines(log);
  int n = 0;
  for (std::string text; std::getline(lines, text);) n += std::regex_match(text, line);
  return n;
}

// Every throw writes its plain line, no crash line, also one caught at once, one thrown inside
// the C++ runtime and ones thrown on several threads at a time; the exceptions themselves
// behave as ever.
TEST(CrashLog, EveryThrowIsLoggedAndGoesOn) {
  const int status = CrashInChild([] {
    int caught = 0;
    try {
      throw std::runtime_error("caught at once");
    } catch (const std::runtime_error& e) {
      caught += std::string(e.what()) == "caught at once";
    }
    try {
      (void)std::stoi("not a number");
    } catch (const std::invalid_argument&) {
      ++caught;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
          try {
            throw LocalFault{};
          } catch (const LocalFault&) {
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    base::GetAppLogger().Stop();
    _exit(caught == 2 ? 0 : 92);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadLog();
  // Whole lines only: a line glued to another one does not count.
  auto count = [&](const std::string& type) {
    return CountLines(log, "exception thrown: " + type + R"(, at 0x[0-9a-f]+)");
  };
  EXPECT_EQ(count(R"(std::runtime_error)"), 1) << log;
  EXPECT_EQ(count(R"(std::invalid_argument)"), 1) << log;
  EXPECT_EQ(count(R"(\(anonymous namespace\)::LocalFault)"), 200) << log;
  EXPECT_EQ(log.find("Crash!!!"), std::string::npos) << log;
}

// An exception nothing catches is a crash: its throw line, then one crash line with its type
// and the address of its throw (not a second one for the abort that follows).
TEST(CrashLog, AnExceptionNothingCatchesIsOneCrashLine) {
  // On a thread of its own: the test framework catches what a test body throws.
  const int status = CrashInChild([] { std::thread([] { throw LocalFault{}; }).join(); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string log = ReadLog();
  const std::regex thrown(R"(exception thrown: \(anonymous namespace\)::LocalFault, at (0x[0-9a-f]+)\n)");
  std::smatch throw_line;
  ASSERT_TRUE(std::regex_search(log, throw_line, thrown)) << log;
  EXPECT_EQ(CountLines(log, R"(Crash!!!, exception code: \(anonymous namespace\)::LocalFault, exception address: )" +
                                throw_line[1].str()),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "Crash!!!.*"), 1) << log;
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
