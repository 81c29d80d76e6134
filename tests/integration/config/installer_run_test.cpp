// The installer as a program: made with kestrim-trailer and started in the test's sandbox.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/paths/product_paths.h"
#include "base/process/held_mutexes.h"
#include "installer/db/oem_table.h"
#include "base/system/module.h"
#include "tests/support/config/install_files.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::BinPath;
using testing_support::ReadInstallLog;
using testing_support::SandboxRootOfTest;

// Runs a program to its end; the exit code, or 128 + signal.
int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An installer copy carrying `settings` as its install JSON.
fs::path MakeInstaller(const std::string& settings) {
  const fs::path dir = SandboxRootOfTest() / "dist";
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << settings;
  const fs::path out = dir / "KestrimInstaller.exe";
  EXPECT_EQ(RunProgram(BinPath("kestrim-trailer"), {BinPath("KestrimInstaller.exe").string(), (dir / "settings.json").string(),
                                             out.string()}),
            0);
  return out;
}

using testing_support::Count;

// Start-up went through to the entry's choice of flow.
bool StartupCompleted(const std::string& log) { return log.find("[WinMain]: not install rjf") != std::string::npos; }

TEST(InstallerRun, ReadsItsTrailerLogsAndEnds) {
  const fs::path installer = MakeInstaller(R"({"channel_id":2304,"app_id":"com.x","version":"2.1.0.0"})");
  // A run with nothing to download goes through start-up and ends.
  std::vector<std::string> args = {"--mode", "2", "--from=9", "--from-source", R"({"display_name":"X"})"};
  const std::vector<std::string> nothing = testing_support::NothingToDownload(2304);
  args.insert(args.end(), nothing.begin(), nothing.end());
  ASSERT_EQ(RunProgram(installer, args), 0);
  const std::string log = ReadInstallLog();
  EXPECT_NE(log.find("[Initialize]: [cmd]: " + installer.string() + " --mode 2 --from=9 --from-source "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(install source after merge: {"app_id":"com.x","channel_id":2304,"display_name":"X",)"
                     R"("version":"2.1.0.0"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ParseCmd]: [PullupType]: 1 [InstallMode]: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("install version: 2.1.0.0"), std::string::npos) << log;
  EXPECT_TRUE(StartupCompleted(log)) << log;
  EXPECT_NE(log.find(" log end\n"), std::string::npos) << log;
}

TEST(InstallerRun, DamagedTrailerStillRuns) {
  const fs::path installer = MakeInstaller(R"({"channel_id":1})");
  {
    std::fstream f(installer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-10, std::ios::end);
    f.put('x');  // inside the MD5 text
  }
  ASSERT_EQ(RunProgram(installer, testing_support::NothingToDownload(2000)), 0);
  const std::string log = ReadInstallLog();
  EXPECT_NE(log.find("install json md5 mismatch"), std::string::npos) << log;
  EXPECT_NE(log.find("install source after merge: null"), std::string::npos) << log;
  EXPECT_TRUE(StartupCompleted(log)) << log;
}

TEST(InstallerRun, SecondInstanceExitsWithZero) {
  const fs::path installer = MakeInstaller(R"({"channel_id":2000})");
  // This process is the running installer: it holds the single-instance mutex.
  ASSERT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true));
  EXPECT_EQ(RunProgram(installer, {"--mode=2"}), 0);
  const std::string log = ReadInstallLog();
  EXPECT_FALSE(StartupCompleted(log)) << log;
  EXPECT_NE(log.find(" log end\n"), std::string::npos) << log;
  // The first one goes on holding it.
  EXPECT_TRUE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true));
  EXPECT_TRUE(base::ReleaseNamedMutex("KestrimInstaller.exe", true));
}

TEST(InstallerRun, DownloadOnlyRunsOfOtherChannelsCoexist) {
  const fs::path installer = MakeInstaller(R"({"channel_id":2000})");
  // A download-only installer of channel 2000 runs.
  ASSERT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe-2000", base::IsProcessElevated()));

  // The download-only run of channel 2001 finds its component list cached, with nothing to
  // download, so it ends without asking any service. The archive already in the folder it names
  // is not the run's: it stays as it was, and so does the folder.
  std::vector<std::string> args = testing_support::NothingToDownload(2001);
  const fs::path downloads = SandboxRootOfTest() / "downloads";
  EXPECT_EQ(RunProgram(installer, args), 0);
  EXPECT_EQ(Count(ReadInstallLog(), "[WinMain]: not install rjf"), 1u) << ReadInstallLog();
  EXPECT_EQ(Count(ReadInstallLog(), "download folder " + (downloads / "kestrim-download-").string()), 2u)
      << ReadInstallLog();
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
  EXPECT_EQ(testing_support::ReadText(downloads / "Kestrim.7z"), "archive");

  // The same channel stops at start-up; an install-only run uses another name (with nothing
  // listed it ends after start-up).
  EXPECT_EQ(RunProgram(installer, {"--install-action", "1"}), 0);
  EXPECT_EQ(Count(ReadInstallLog(), "[WinMain]: not install rjf"), 1u) << ReadInstallLog();
  args = testing_support::NothingToDownload(2000);
  args.front() = "--install-action=2";
  EXPECT_EQ(RunProgram(installer, args), 0);
  EXPECT_EQ(Count(ReadInstallLog(), "[WinMain]: not install rjf"), 2u) << ReadInstallLog();
  EXPECT_EQ(Count(ReadInstallLog(), " log end\n"), 3u);
}

// An install action other than 0, 1 and 2 is the caller's way to have the run complete at
// once: it ends 0, asks no service and installs nothing.
TEST(InstallerRun, AnotherInstallActionCompletesAtOnce) {
  const fs::path installer = MakeInstaller(R"({"channel_id":2000,"version":"2.1.0.0"})");
  ASSERT_EQ(RunProgram(installer, {"--mode", "2", "--install-action", "3", "--disable-self-update", "1"}), 0);
  const std::string log = ReadInstallLog();
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  EXPECT_TRUE(StartupCompleted(log)) << log;
  EXPECT_NE(log.find("NotifyComplete"), std::string::npos) << log;
  EXPECT_EQ(log.find("compinfo"), std::string::npos) << "the run reached for the services:\n" << log;
  EXPECT_EQ(log.find("NotifyInstallStart"), std::string::npos) << "the run installed:\n" << log;
  EXPECT_FALSE(fs::exists(SandboxRootOfTest() / "var/lib/KestrimData/Component")) << "something was downloaded";
}

}  // namespace
