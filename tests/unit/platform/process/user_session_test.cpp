// The environment of a program started for the person: the session's variables from a process
// of the person's session, and, where the session gives none, the standard runtime folder and bus
// named without a look (they lie in the person's space).
#include "platform/process/user_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;

constexpr uid_t kNoRuntimeFolder = 3999999;

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(UserSessionEnvironment, RuntimeFolderAndBusFromTheSessionElseTheStandardPlaces) {
  const struct {
    const char* what;
    std::string environ;  // of the session's process (one of ours), "" for no session
    const char* runtime_dir;  // nullptr: the standard place
    const char* bus;          // nullptr: the standard place
  } cases[] = {
      {"no session", "", nullptr, nullptr},
      {"a session without either", std::string("DISPLAY=:5\0", 11), nullptr, nullptr},
      {"a session with both",
       std::string("DISPLAY=:5\0XDG_RUNTIME_DIR=/run/user/77\0DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus\0", 81),
       "/run/user/77", "unix:path=/x/bus"},
      {"a session with the bus only", std::string("DBUS_SESSION_BUS_ADDRESS=unix:abstract=b\0", 41), nullptr,
       "unix:abstract=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path proc = testing_support::SandboxRootOfTest() / "proc";
    fs::remove_all(proc);
    fs::create_directories(proc);
    if (!c.environ.empty()) testing_support::WriteText(proc / "321/environ", c.environ);
    platform::InteractiveUser user;
    // A session is found by its process's owner, us; without one, a user whose runtime folder
    // this machine has not: what it gets cannot come from a look.
    user.uid = c.environ.empty() ? kNoRuntimeFolder : ::getuid();
    user.name = "someone";
    user.home = "/home/someone";
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (c.environ.empty()) {
      ASSERT_FALSE(fs::exists(runtime));
    }
    const std::vector<std::string> env = platform::process::UserSessionEnvironment(user, proc);
    EXPECT_TRUE(Has(env, "XDG_RUNTIME_DIR=" + (c.runtime_dir ? std::string(c.runtime_dir) : runtime)))
        << testing::PrintToString(env);
    EXPECT_TRUE(Has(env, "DBUS_SESSION_BUS_ADDRESS=" + (c.bus ? std::string(c.bus) : "unix:path=" + runtime + "/bus")))
        << testing::PrintToString(env);
    EXPECT_TRUE(Has(env, "HOME=/home/someone"));
  }
}

}  // namespace
