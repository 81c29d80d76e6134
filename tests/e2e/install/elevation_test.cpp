// The installer started by an ordinary user outside a sandbox root runs itself again through
// "pkexec" before it writes anything. The runs here have no KESTRIM_SYSROOT, so each one gets a
// throw-away home, a PATH holding only a stand-in pkexec (or nothing), and, when the tests run as
// root, the uid of "nobody".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/uikit/host.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"
#include "tests/support/uikit/x_clicker.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

using testing_support::ReadText;

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the sandbox root: "nobody" cannot enter that one.
    char pattern[] = "/tmp/kestrim-elevation-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* sub : {"bin", "home", "record"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "home", fs::perms::all);
    fs::permissions(dir_ / "record", fs::perms::all);
    // A copy "nobody" can reach wherever the checkout lies (a home or /root may be closed).
    installer_ = dir_ / "KestrimInstaller.exe";
    fs::copy_file(testing_support::BinPath("KestrimInstaller.exe"), installer_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the installer with a fresh environment; its standard error goes to a file.
  int RunInstaller(const std::vector<std::string>& args) {
    const std::string err_file = (dir_ / "record" / "stderr").string();
    std::vector<std::string> env = {"PATH=" + (dir_ / "bin").string(), "HOME=" + (dir_ / "home").string(),
                                    "DISPLAY=" + display_, "XAUTHORITY=/run/user/1000/x auth",
                                    // Should the guard fail, the run must not reach out.
                                    "KESTRIM_API_HOST=127.0.0.1:9", "KESTRIM_COLLECTOR_HOST=127.0.0.1",
                                    "KESTRIM_COLLECTOR_PORT=9"};
    // A sanitizer run's options (the suppressions of the test main) reach the installer too.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    std::vector<std::string> argv = {installer_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    for (auto& e : env) c_env.push_back(e.data());
    c_argv.push_back(nullptr);
    c_env.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(90);
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(91);
      execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(92);
    }
    if (pid < 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::TimeLeft();
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        stderr_ = ReadText(err_file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    stderr_ = ReadText(err_file);
    return -2;
  }

  bool HomeIsEmpty() const { return fs::is_empty(dir_ / "home"); }

  fs::path dir_;
  fs::path installer_;
  std::string stderr_;
  std::string display_ = ":9";  // no server there
};

TEST_F(Elevation, WithoutPkexecItSaysSoAndWritesNothing) {
  EXPECT_EQ(RunInstaller({"--disable-self-update", "1"}), 127) << stderr_;
  EXPECT_NE(stderr_.find("pkexec was not found"), std::string::npos) << stderr_;
  EXPECT_TRUE(HomeIsEmpty()) << "no log, no registry before the re-execution";
}

TEST_F(Elevation, ARefusedPkexecEndsTheRunWithItsCode) {
  std::ofstream(dir_ / "bin" / "pkexec") << "#!/bin/sh\nexit 126\n";
  fs::permissions(dir_ / "bin" / "pkexec", fs::perms::all);
  EXPECT_EQ(RunInstaller({"--disable-self-update", "1"}), 126) << stderr_;
  EXPECT_NE(stderr_.find("refused or failed"), std::string::npos) << stderr_;
  EXPECT_TRUE(HomeIsEmpty());
}

// With a display the refusal is shown there too: started from a file manager, nobody reads the
// error stream. Run by the CTest test "e2e.elevation_xvfb" under xvfb-run (its server admits any
// client, so "nobody" reaches it); skipped elsewhere.
TEST_F(Elevation, ARefusalIsShownOnTheDisplay) {
  if (std::getenv("KESTRIM_XVFB_E2E") == nullptr || std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "run by the CTest test e2e.elevation_xvfb";
  }
  display_ = std::getenv("DISPLAY");
  std::ofstream(dir_ / "bin" / "pkexec") << "#!/bin/sh\nexit 126\n";
  fs::permissions(dir_ / "bin" / "pkexec", fs::perms::all);
  bool closed = false;
  std::thread user([&closed] { closed = TypeIntoWindow(uikit::kNoticeRole, "\n"); });
  EXPECT_EQ(RunInstaller({"--disable-self-update", "1"}), 126) << stderr_;
  user.join();
  EXPECT_TRUE(closed) << "no notice on the display";
  EXPECT_NE(stderr_.find("refused or failed"), std::string::npos) << stderr_;
}

TEST_F(Elevation, PkexecGetsTheSameArgumentsAndTheDisplayAndItsCodeIsTheRunsCode) {
  std::ofstream(dir_ / "bin" / "pkexec") << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \""
                                         << (dir_ / "record" / "argv").string() << "\"\nexit 42\n";
  fs::permissions(dir_ / "bin" / "pkexec", fs::perms::all);
  EXPECT_EQ(RunInstaller({"--disable-self-update", "1", "--window-config", "{\"a\": \"b c\"}"}), 42) << stderr_;
  EXPECT_EQ(ReadText(dir_ / "record" / "argv"), "[/usr/bin/env]\n[DISPLAY=:9]\n[XAUTHORITY=/run/user/1000/x auth]\n[" +
                                                    installer_.string() +
                                                    "]\n[--disable-self-update]\n[1]\n[--window-config]\n"
                                                    "[{\"a\": \"b c\"}]\n");
  EXPECT_EQ(stderr_, "");
  EXPECT_TRUE(HomeIsEmpty());
}

}  // namespace
