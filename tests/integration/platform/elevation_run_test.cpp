// The re-execution through a stand-in "pkexec" found in PATH: one that clears the environment
// like the real one, records its argv and runs the target; one that refuses; none at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/elevation.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;

using testing_support::ReadText;

// Writes text to p and makes it executable by everyone, so both the PATH lookup and direct
// execution can run it.
void WriteScript(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// Each test gets its own directory, a PATH that holds only that directory's bin folder, and a
// target script. TearDown restores PATH so later tests can still find system tools.
class ElevationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::SandboxRootOfTest() / "elevation";
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    // If PATH is not set, it is saved as an empty string, so TearDown sets an empty PATH rather
    // than leaving it unset.
    saved_path_ = path != nullptr ? path : "";
    // With only dir_/bin in PATH, a pkexec written there is the one that gets found, and a test
    // that writes none finds none at all.
    setenv("PATH", (dir_ / "bin").c_str(), 1);
    // The target stands in for the installer: it records what reached it and exits with 7.
    WriteScript(dir_ / "target", "#!/bin/sh\n/usr/bin/env > \"" + (dir_ / "target-env").string() +
                                     "\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" +
                                     (dir_ / "target-args").string() + "\"\nexit 7\n");
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The variable lookup reads env_ instead of the process environment, so only the variables a
  // test puts in env_ are visible to RelaunchElevated. Error text goes to err_.
  std::optional<int> Relaunch(const std::vector<std::string>& args) {
    platform::ElevationFacts facts{false, 1000, dir_ / "target", [this](const char* name) -> const char* {
                                     auto it = env_.find(name);
                                     return it == env_.end() ? nullptr : it->second.c_str();
                                   }};
    return platform::RelaunchElevated(facts, args, err_);
  }

  fs::path dir_;
  std::string saved_path_;
  std::map<std::string, std::string> env_;
  std::ostringstream err_;
};

TEST_F(ElevationRun, CarriesTheDisplayAcrossAClearedEnvironmentAndPassesTheExitCodeThrough) {
  // Like pkexec: the caller's environment is gone, PKEXEC_UID names the caller.
  WriteScript(dir_ / "bin/pkexec", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" +
                                       (dir_ / "pkexec-args").string() +
                                       "\"\nexec /usr/bin/env -i PKEXEC_UID=1000 \"$@\"\n");
  // WAYLAND_DISPLAY is left out of env_ on purpose, and the check at the end confirms it never
  // appears in the target's environment.
  env_ = {{"DISPLAY", ":7"}, {"XAUTHORITY", "/run/user/1000/x auth"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  // This variable is set only in the real environment. The pkexec script clears that environment
  // with env -i, so the variable is missing from target-env, which shows that variables reach the
  // target only through the command line.
  setenv("KESTRIM_TEST_LEFT_BEHIND", "1", 1);
  EXPECT_EQ(Relaunch({"--from", "2", "--download-directory", "/home/u/My Downloads", "a=b"}), 7) << err_.str();
  unsetenv("KESTRIM_TEST_LEFT_BEHIND");
  EXPECT_EQ(err_.str(), "");

  // The expected pkexec argv is /usr/bin/env, then each carried variable as NAME=value, then the
  // target path and the original arguments. Values that contain spaces stay single arguments.
  EXPECT_EQ(ReadText(dir_ / "pkexec-args"), "[/usr/bin/env]\n[DISPLAY=:7]\n[XAUTHORITY=/run/user/1000/x auth]\n"
                                            "[XDG_RUNTIME_DIR=/run/user/1000]\n[" + (dir_ / "target").string() +
                                                "]\n[--from]\n[2]\n[--download-directory]\n[/home/u/My Downloads]\n[a=b]\n");
  EXPECT_EQ(ReadText(dir_ / "target-args"), "[--from]\n[2]\n[--download-directory]\n[/home/u/My Downloads]\n[a=b]\n");
  const std::string target_env = ReadText(dir_ / "target-env");
  for (const char* line : {"DISPLAY=:7\n", "XAUTHORITY=/run/user/1000/x auth\n", "XDG_RUNTIME_DIR=/run/user/1000\n",
                           "PKEXEC_UID=1000\n"}) {
    EXPECT_NE(target_env.find(line), std::string::npos) << line << target_env;
  }
  EXPECT_EQ(target_env.find("WAYLAND_DISPLAY"), std::string::npos) << "unset variables are not invented";
  EXPECT_EQ(target_env.find("KESTRIM_TEST_LEFT_BEHIND"), std::string::npos);
}

TEST_F(ElevationRun, ARefusalIsReportedWithItsCode) {
  // The script refuses with exit code 126. That code becomes the result and appears in the error
  // text, and target-args is never created because the target never ran.
  WriteScript(dir_ / "bin/pkexec", "#!/bin/sh\nexit 126\n");
  EXPECT_EQ(Relaunch({}), 126);
  EXPECT_NE(err_.str().find("refused or failed (exit code 126)"), std::string::npos) << err_.str();
  EXPECT_FALSE(fs::exists(dir_ / "target-args"));
}

TEST_F(ElevationRun, NoPkexecInPathIsReported) {
  // No pkexec is written in this test, so the bin folder in PATH is empty.
  EXPECT_EQ(Relaunch({}), platform::kElevationMissing);
  EXPECT_NE(err_.str().find("pkexec was not found"), std::string::npos) << err_.str();
  EXPECT_FALSE(fs::exists(dir_ / "target-args"));
}

}  // namespace
