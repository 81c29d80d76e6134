/*
 * Checks lookup of process ids by executable name. The platform finder scans a given proc-style
 * directory and, for each numeric entry, takes the last component of the exe link target, or of
 * the first cmdline field when there is no readable link, and compares it with the wanted name,
 * ignoring case. The base functions search the live system and return pids or handles. The last
 * test checks the running binary's own name and folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <fstream>

#include "base/process/launch.h"
#include "base/process/process_lookup.h"
#include "platform/process/launch.h"
#include "platform/process/process_list.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
namespace proc = platform::process;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

TEST(ProcessLookup, NamesFromExeLinkOrArgv0IgnoringCase) {
  const fs::path fake = Root() / "proc";
  // Adds one fake process: an exe link only when a target is given, and a cmdline written in
  // binary so its NULs are kept.
  auto add = [&](const std::string& pid, const std::string& exe, const std::string& cmdline) {
    fs::create_directories(fake / pid);
    if (!exe.empty()) fs::create_symlink(exe, fake / pid / "exe");
    std::ofstream(fake / pid / "cmdline", std::ios::binary) << cmdline;
  };
  add("1", "/sbin/init", std::string("/sbin/init\0", 11));
  add("40", "/opt/Quorvix/Kestrim/KestrimInstaller.exe", "");
  // The ' (deleted)' suffix that a removed executable's link carries does not stop the match.
  add("7", "/tmp/old/KESTRIMINSTALLER.EXE (deleted)", "");
  // With no exe link, the first cmdline field decides.
  add("300", "", std::string("/opt/x/kestriminstaller.exe\0--from\0", 35));  // link not readable
  add("301", "", "");                                                         // kernel thread
  add("12", "/opt/KestrimInstaller.exe.bak", "");
  fs::create_directories(fake / "self");
  // self is not a pid, so it is left out even though its link matches.
  fs::create_symlink("/opt/KestrimInstaller.exe", fake / "self/exe");

  // Pids are expected in ascending order, not in the order the entries were made.
  EXPECT_EQ(proc::FindProcessIdsByExeName("KestrimInstaller.exe", fake), (std::vector<pid_t>{7, 40, 300}));
  EXPECT_EQ(proc::FindProcessIdsByExeName("init", fake), (std::vector<pid_t>{1}));
  EXPECT_TRUE(proc::FindProcessIdsByExeName("KestrimInstal", fake).empty()) << "no prefix match";
  EXPECT_TRUE(proc::FindProcessIdsByExeName("", fake).empty());
}

TEST(ProcessLookup, FindsLiveProcessesWithLongNames) {
  // As long as "KestrimInstaller.exe" (past the 15 characters of comm), but unique to this test:
  // other tests start real installers at the same time.
  const std::string name = "KestrimLookup" + std::to_string(getpid()) + ".exe";
  // Swapping the case of every letter shows that the match ignores case.
  std::string mixed_case = name;
  for (char& c : mixed_case) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  const fs::path exe = Root() / "opt" / name;
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  proc::LaunchOptions options;
  options.program = exe.string();
  options.args = {"10"};
  auto started = proc::Launch(options);
  ASSERT_EQ(started.error, 0u);

  EXPECT_EQ(base::FindProcessId(mixed_case), static_cast<uint32_t>(started.process.pid()));
  auto handles = base::FindProcessesByName(name);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].pid(), started.process.pid());
  EXPECT_EQ(handles[0].Wait(0), proc::kStillActive);
  EXPECT_EQ(base::FindProcessId("KestrimStoreNotRunning.exe"), 0u);
  EXPECT_TRUE(base::FindProcessesByName("").empty());

  EXPECT_TRUE(started.process.Terminate());
  // Terminate kills with signal 9, and Wait reports that as 128 + 9 = 137.
  EXPECT_EQ(started.process.Wait(5000), 128u + 9u);
  EXPECT_EQ(handles[0].Wait(5000), 0u) << "a handle to someone else's process sees its end";
  EXPECT_EQ(base::FindProcessId(name), 0u);
}

TEST(ProcessLookup, OwnFolderAndName) {
  EXPECT_EQ(base::GetExeBaseName(), "unit_base");
  EXPECT_EQ(fs::path(base::GetModuleDirectory()), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
