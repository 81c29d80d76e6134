/*
 * Covers the pkexec relaunch path in three layers. NeedsElevation decides from the sandbox flag
 * and the effective uid. ElevationArgv builds the command line from the executable path, the
 * arguments and an environment lookup. RelaunchElevated joins them: it hands that argv to an
 * injected runner and turns the runner's outcome into nullopt or an exit code, writing any
 * explanation to the given stream. The environment always comes from a map through LookupIn, so no
 * test reads or changes the real process environment.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures the map by reference, so the map must outlive every call; callers keep it in
// a case or a fixture member. An unknown name yields nullptr, which ElevationArgv treats as unset.
platform::EnvLookup LookupIn(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// Only the pair (not sandboxed, uid other than 0) asks for a relaunch: uid 0 is already root, and
// a sandboxed run is never relaunched.
TEST(Elevation, OnlyAnOrdinaryUserOutsideASandboxIsRelaunched) {
  EXPECT_TRUE(platform::NeedsElevation(false, 1000));
  EXPECT_FALSE(platform::NeedsElevation(false, 0));
  EXPECT_FALSE(platform::NeedsElevation(true, 1000));
  EXPECT_FALSE(platform::NeedsElevation(true, 0));
}

// The map iterates alphabetically (DBUS first), yet DISPLAY must come first and DBUS last, so the
// output order is fixed by ElevationArgv and not by the lookup. Arguments stay separate entries
// with no quoting.
TEST(Elevation, ArgvCarriesTheSetDisplayVariablesAndTheArgumentsUnchanged) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::string exe = "/opt/dl/KestrimInstaller.exe";
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {"pkexec", "/usr/bin/env", exe}},
      {"all set, in the fixed order",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.AB12"},
        {"DISPLAY", ":0"}},
       {"--from", "3"},
       {"pkexec", "/usr/bin/env", "DISPLAY=:0", "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.AB12",
        "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", exe, "--from", "3"}},
      {"empty and unlisted variables stay behind",
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-1"}, {"HOME", "/home/u"}, {"LD_PRELOAD", "/tmp/x.so"}},
       {},
       {"pkexec", "/usr/bin/env", "WAYLAND_DISPLAY=wayland-1", exe}},
      {"values with blanks, quotes and '=' are one entry each",
       {{"DISPLAY", ":1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x,guid=ab cd"}},
       {"--window-config={\"a\": 1}", "--download-directory", "/home/u/My Downloads", "", "$(id)", "a=b"},
       {"pkexec", "/usr/bin/env", "DISPLAY=:1", "DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-x,guid=ab cd", exe,
        "--window-config={\"a\": 1}", "--download-directory", "/home/u/My Downloads", "", "$(id)", "a=b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ElevationArgv(exe, c.args, LookupIn(c.env)), c.expected);
  }
}

// A bare name with no slash and a path holding '=' both give an empty argv. A blank in the path is
// fine because argv entries are never split.
TEST(Elevation, AnExecutablePathEnvWouldMisreadGivesNoArgv) {
  EXPECT_TRUE(platform::ElevationArgv("KestrimInstaller.exe", {}, nullptr).empty());
  EXPECT_TRUE(platform::ElevationArgv("/tmp/a=b/KestrimInstaller.exe", {}, nullptr).empty());
  EXPECT_FALSE(platform::ElevationArgv("/tmp/a b/KestrimInstaller.exe", {}, nullptr).empty());
}

// Run fixes the executable and the arguments "--from", "2", records every argv the runner receives
// in ran_, and answers with the given ElevationRun; err_ collects what RelaunchElevated writes.
class Relaunch : public ::testing::Test {
 protected:
  // From the cases below, the ElevationRun fields read as: whether pkexec started, the start error
  // number, the exit code.
  std::optional<int> Run(bool sandboxed, uid_t euid, platform::ElevationRun result) {
    platform::ElevationFacts facts{sandboxed, euid, "/opt/dl/KestrimInstaller.exe", LookupIn(env_)};
    return platform::RelaunchElevated(facts, {"--from", "2"}, err_, [&](const std::vector<std::string>& argv) {
      ran_.push_back(argv);
      return result;
    });
  }

  Env env_ = {{"DISPLAY", ":0"}};
  std::ostringstream err_;
  std::vector<std::vector<std::string>> ran_;
};

// nullopt tells the caller to go on in this process; the runner must not be called and nothing may
// be written.
TEST_F(Relaunch, RootOrASandboxGoesOnWithoutPkexec) {
  EXPECT_EQ(Run(false, 0, {true, 0, 0}), std::nullopt);
  EXPECT_EQ(Run(true, 1000, {true, 0, 0}), std::nullopt);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(err_.str(), "");
}

// Each of the four codes comes back unchanged; only the first recorded argv is checked, since all
// four runs get the same one.
TEST_F(Relaunch, TheElevatedRunsExitCodeIsPassedThrough) {
  for (int code : {0, 3, 101, 105}) {
    EXPECT_EQ(Run(false, 1000, {true, 0, code}), code);
  }
  ASSERT_EQ(ran_.size(), 4u);
  EXPECT_EQ(ran_[0], (std::vector<std::string>{"pkexec", "/usr/bin/env", "DISPLAY=:0", "/opt/dl/KestrimInstaller.exe",
                                               "--from", "2"}));
  EXPECT_EQ(err_.str(), "");
}

// A start failure maps to kElevationMissing: error 2 is worded as "not found", any other number is
// quoted. Exit codes 126 and 127 still pass through but add a note. Clearing err_ between checks
// makes each find see only the latest message.
TEST_F(Relaunch, MissingOrRefusedPkexecIsExplainedAndNotZero) {
  EXPECT_EQ(Run(false, 1000, {false, 2, 0}), platform::kElevationMissing);
  EXPECT_NE(err_.str().find("pkexec was not found"), std::string::npos) << err_.str();
  err_.str("");
  EXPECT_EQ(Run(false, 1000, {false, 5, 0}), platform::kElevationMissing);
  EXPECT_NE(err_.str().find("could not be started (error 5)"), std::string::npos) << err_.str();
  for (int code : {126, 127}) {
    err_.str("");
    EXPECT_EQ(Run(false, 1000, {true, 0, code}), code);
    EXPECT_NE(err_.str().find("refused or failed"), std::string::npos) << err_.str();
  }
}

// A path with '=' yields kElevationRefused before the runner is reached, and the message names
// that path.
TEST_F(Relaunch, AnExecutablePathEnvWouldMisreadIsNeverRun) {
  platform::ElevationFacts facts{false, 1000, "/tmp/x=y/KestrimInstaller.exe", LookupIn(env_)};
  const auto code = platform::RelaunchElevated(facts, {}, err_, [&](const std::vector<std::string>& argv) {
    ran_.push_back(argv);
    return platform::ElevationRun{true, 0, 0};
  });
  EXPECT_EQ(code, platform::kElevationRefused);
  EXPECT_TRUE(ran_.empty());
  EXPECT_NE(err_.str().find("/tmp/x=y/KestrimInstaller.exe"), std::string::npos);
}

}  // namespace
