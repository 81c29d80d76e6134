#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/user_session.h"
#include "tests/support/display_server.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::process::DisplayNames;
using platform::process::DisplayOwner;
using testing_support::DisplayServer;

constexpr uid_t kOwner = 65534;    // who serves the display
constexpr uid_t kPlanter = 65533;  // another user, who binds names in the sockets' folder

// The display's owner is the peer of the connection a window makes, the Wayland compositor before
// the X server. The abstract name of an X server counts only beside no socket file or as the
// file's own listener; root at either address is root's display. The abstract names live below
// the test's own folder, so no real server of this machine is met.
TEST(DisplayOwner, ThePeerOfTheConnectionAWindowMakes) {
  if (geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  const fs::path root = testing_support::SandboxRootOfTest() / "display";
  const fs::path x = root / "x";
  const fs::path runtime = root / "run";
  fs::create_directories(x);
  fs::create_directories(runtime);
  using Kind = DisplayServer::Kind;
  const struct {
    const char* name;
    Kind kind;
    uid_t uid;
    bool listening;
  } kServers[] = {
      {"X1", Kind::kAbstract, kOwner, true},
      {"X2", Kind::kPath, kOwner, true},
      {"X3", Kind::kAbstract, kOwner, true},
      {"X3", Kind::kPath, kPlanter, true},
      {"X4", Kind::kAbstract, 0, true},
      {"X4", Kind::kPath, kOwner, true},
      {"X5", Kind::kAbstract, 0, false},
      {"X5", Kind::kPath, kOwner, true},
      {"X9", Kind::kAbstractAndPath, kOwner, true},
      {"X10", Kind::kAbstract, kOwner, true},
      {"X10", Kind::kPath, 0, true},
      {"X11", Kind::kAbstract, kOwner, true},
      {"X11", Kind::kPath, kOwner, true},
      {"X12", Kind::kAbstract, kOwner, true},
      {"X12", Kind::kPath, kOwner, false},
      {"X13", Kind::kAbstract, kOwner, true},
      {"X14", Kind::kAbstract, kOwner, true},
      {"wayland-1", Kind::kPath, kOwner, true},
      {"wayland-0", Kind::kPath, 0, true},
  };
  std::vector<std::unique_ptr<DisplayServer>> servers;
  for (const auto& s : kServers) {
    const fs::path folder = std::string(s.name).starts_with("X") ? x : runtime;
    servers.push_back(DisplayServer::Start(folder / s.name, s.kind, s.uid, s.listening));
    ASSERT_TRUE(servers.back()) << s.name;
  }
  fs::create_symlink(x / "X2", x / "X7");
  std::ofstream(x / "X8") << "not a socket";
  ASSERT_EQ(chown((x / "X8").c_str(), kOwner, kOwner), 0);
  fs::create_symlink(x / "X9", x / "X13");
  std::ofstream(x / "X14") << "not a socket";

  const std::string run = runtime.string();
  const struct {
    const char* what;
    DisplayNames names;
    std::optional<uid_t> owner;
  } kCases[] = {
      {"X11 on its abstract socket", {":1", "", ""}, kOwner},
      {"X11 on its socket file", {":2", "", ""}, kOwner},
      {"X11 with a screen", {":2.0", "", ""}, kOwner},
      {"X11 named unix", {"unix:1", "", ""}, kOwner},
      {"one server on both", {":9", "", ""}, kOwner},
      {"the abstract socket, another user's socket file", {":3", "", ""}, std::nullopt},
      {"a server of root's, a socket file planted beside it", {":4", "", ""}, std::nullopt},
      {"root's server on its socket file, the abstract name bound by a user", {":10", "", ""}, std::nullopt},
      {"the same user's two listeners", {":11", "", ""}, std::nullopt},
      {"the abstract socket, nobody listening at the socket file", {":12", "", ""}, std::nullopt},
      {"the abstract socket, a link in place of the socket file", {":13", "", ""}, std::nullopt},
      {"the abstract socket, a plain file in place of the socket file", {":14", "", ""}, std::nullopt},
      {"a dead server's abstract name", {":5", "", ""}, kOwner},
      {"no such server", {":6", "", ""}, std::nullopt},
      {"a link in place of the socket file", {":7", "", ""}, std::nullopt},
      {"a plain file in place of the socket file", {":8", "", ""}, std::nullopt},
      {"a remote X server", {"host:1", "", ""}, std::nullopt},
      {"not a display number", {":1x", "", ""}, std::nullopt},
      {"no number", {":", "", ""}, std::nullopt},
      {"Wayland before X11", {":4", "wayland-1", run}, kOwner},
      {"Wayland by its path", {"", (runtime / "wayland-1").string(), ""}, kOwner},
      {"a compositor of root's", {":1", "wayland-0", run}, std::nullopt},
      {"no compositor: the X server", {":1", "wayland-9", run}, kOwner},
      {"Wayland without its folder", {":6", "wayland-1", ""}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DisplayOwner(c.names, x), c.owner);
  }
  // Silent at root's own display, and saying why.
  std::string why;
  EXPECT_EQ(DisplayOwner({":10", "", ""}, x, &why), std::nullopt);
  EXPECT_NE(why.find("root's X server listens at " + (x / "X10").string()), std::string::npos) << why;
}

}  // namespace
