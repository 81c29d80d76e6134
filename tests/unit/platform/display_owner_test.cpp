#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/process/user_session.h"
#include "platform/process/x_display.h"
#include "tests/support/display_server.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::process::DisplayNames;
using platform::process::DisplayOwner;
using testing_support::DisplayServer;

constexpr uid_t kOwner = 65534;    // who serves the display
constexpr uid_t kPlanter = 65533;  // another user, who binds names in the sockets' folder

// A display number whose TCP port (6000 + n) is free, with a server of root's listening there.
std::unique_ptr<DisplayServer> TcpServer(int& number) {
  for (number = 300; number < 1000; ++number) {
    if (auto server = DisplayServer::OnTcp(number)) return server;
  }
  return nullptr;
}

// The display's owner is the peer of the connection a window makes, the Wayland compositor before
// the X server. Of an X server's addresses (its abstract name, tried first, its socket file, TCP)
// only one listener at both names, an ordinary user, is trusted, and only while the display's
// lock file names a running process of that same user; root at either is root's display; the
// abstract name alone (beside a server on TCP only or on its socket file only) leaves nobody,
// and so does every other mix, and every lock but the user's server's (root's server on TCP
// holds it while another user listens at both names), saying why. DISPLAY is read as the client
// library reads it: "09" is display 9, and a value the library would not take leaves nobody. A
// socket of root's on the display's TCP port is root's display, whoever holds the names and the
// lock. The names live below the test's own folder, so no real server of this machine is met;
// the TCP ports are the machine's, each one found free.
TEST(DisplayOwner, ThePeerOfTheConnectionAWindowMakes) {
  if (geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  const fs::path root = testing_support::SandboxRootOfTest() / "display";
  const fs::path x = root / "x";
  const fs::path runtime = root / "run";
  fs::create_directories(x);
  fs::create_directories(runtime);
  int tcp_only = 0;
  int tcp_squatted = 0;
  int tcp_beside = 0;
  const auto tcp = TcpServer(tcp_only);
  const auto squatted_tcp = TcpServer(tcp_squatted);
  const auto beside_tcp = TcpServer(tcp_beside);
  ASSERT_TRUE(tcp && squatted_tcp && beside_tcp) << "no free TCP port of a display";
  const std::string squatted_name = "X" + std::to_string(tcp_squatted);
  const std::string beside_name = "X" + std::to_string(tcp_beside);
  using Kind = DisplayServer::Kind;
  const struct {
    std::string name;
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
      {"X15", Kind::kAbstract, kPlanter, true},
      {"X15", Kind::kPath, kOwner, true},
      {"X16", Kind::kAbstractAndPath, 0, true},
      {"X17", Kind::kPath, 0, true},
      {squatted_name, Kind::kAbstract, kPlanter, true},
      {beside_name, Kind::kAbstractAndPath, kOwner, true},
      {"X016", Kind::kAbstractAndPath, kPlanter, true},
      {"X20", Kind::kAbstractAndPath, kOwner, true},
      {"X21", Kind::kAbstractAndPath, kOwner, true},
      {"X22", Kind::kAbstractAndPath, kOwner, true},
      {"X23", Kind::kAbstractAndPath, kOwner, true},
      {"X24", Kind::kAbstractAndPath, kOwner, true},
      {"X25", Kind::kAbstractAndPath, kOwner, true},
      {"X26", Kind::kAbstractAndPath, kOwner, true},
      {"X27", Kind::kAbstractAndPath, kOwner, true},
      {"X28", Kind::kAbstractAndPath, kOwner, true},
      {"wayland-1", Kind::kPath, kOwner, true},
      {"wayland-0", Kind::kPath, 0, true},
  };
  std::vector<std::unique_ptr<DisplayServer>> servers;
  for (const auto& s : kServers) {
    const fs::path folder = s.name.starts_with("X") ? x : runtime;
    servers.push_back(DisplayServer::Start(folder / s.name, s.kind, s.uid, s.listening));
    ASSERT_TRUE(servers.back()) << s.name;
  }
  // The lock files beside the sockets' folder: of the server's user's process (a compositor's
  // for the X server it starts, so not the listener's own process), of root's (root's server on
  // TCP), missing (X21), a link, garbage, of a process that has ended, writable by others, of
  // another user's process, of the user's process but written by another user, a FIFO; of the
  // user's beside root's server on TCP, which took none; of another user's at "X016", beside
  // root's X16.
  const auto users = testing_support::IdleProcess::Start(kOwner);
  const auto planters = testing_support::IdleProcess::Start(kPlanter);
  ASSERT_TRUE(users && planters);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const auto lock = [&root](int number) { return root / (".X" + std::to_string(number) + "-lock"); };
  for (const auto& [number, pid, uid] : std::vector<std::tuple<int, pid_t, uid_t>>{{9, users->pid(), kOwner},
                                                                                 {20, getpid(), 0},
                                                                                 {24, ended, kOwner},
                                                                                 {25, users->pid(), kOwner},
                                                                                 {26, planters->pid(), kPlanter},
                                                                                 {27, users->pid(), kPlanter},
                                                                                 {tcp_beside, users->pid(), kOwner}}) {
    ASSERT_TRUE(testing_support::WriteXLock(lock(number), pid, uid)) << number;
  }
  ASSERT_TRUE(testing_support::WriteXLock(root / ".X016-lock", planters->pid(), kPlanter));
  fs::create_symlink(lock(9), lock(22));
  std::ofstream(lock(23)) << "server\n";
  ASSERT_EQ(chown(lock(23).c_str(), kOwner, kOwner), 0);
  fs::permissions(lock(23), fs::perms(0444));
  fs::permissions(lock(25), fs::perms(0666));
  ASSERT_EQ(mkfifo(lock(28).c_str(), 0444), 0);
  ASSERT_EQ(chown(lock(28).c_str(), kOwner, kOwner), 0);

  fs::create_symlink(x / "X2", x / "X7");
  std::ofstream(x / "X8") << "not a socket";
  ASSERT_EQ(chown((x / "X8").c_str(), kOwner, kOwner), 0);
  fs::create_symlink(x / "X9", x / "X13");
  std::ofstream(x / "X14") << "not a socket";

  const std::string run = runtime.string();
  constexpr char kOnlyAbstract[] = "only the abstract socket @";
  constexpr char kNoListener[] = "no X server listens at the socket file ";
  constexpr char kDifferent[] = "have different listeners";
  constexpr char kRoots[] = "root's X server listens at ";
  constexpr char kNotTaken[] = "\" is not one the X client library takes";
  constexpr char kNoSocket[] = "\" has no socket on this machine";
  const struct {
    const char* what;
    DisplayNames names;
    std::optional<uid_t> owner;
    std::string why;  // part of what `why` says; "" for nothing
  } kCases[] = {
      {"one server on both", {":9", "", ""}, kOwner, ""},
      {"one server on both, with a screen", {":9.0", "", ""}, kOwner, ""},
      {"one server on both, named unix", {"unix:9", "", ""}, kOwner, ""},
      {"one server on both, named unix, with a screen", {"unix:9.0", "", ""}, kOwner, ""},
      {"one server on both, with a leading zero", {":09", "", ""}, kOwner, ""},
      {"one server on both, by the unix transport", {"unix/:9", "", ""}, kOwner, ""},
      {"another transport than unix", {"tcp/:9", "", ""}, std::nullopt, kNoSocket},
      {"root's server, another user at the names and the lock of its number's text",
       {":016", "", ""},
       std::nullopt,
       kRoots + (x / "X16").string()},
      {"root's server on TCP, the user at both names with the lock",
       {":" + std::to_string(tcp_beside), "", ""},
       std::nullopt,
       "root's X server listens on TCP port " + std::to_string(6000 + tcp_beside)},
      {"root's server on both", {":16", "", ""}, std::nullopt, kRoots},
      {"root's server on its socket file only", {":17", "", ""}, std::nullopt, kRoots},
      {"a server on TCP only", {":" + std::to_string(tcp_only), "", ""}, std::nullopt,
       "no X server listens at " + (x / ("X" + std::to_string(tcp_only))).string() + " nor at its abstract socket"},
      {"a server on TCP only, another user at its abstract name",
       {":" + std::to_string(tcp_squatted), "", ""},
       std::nullopt,
       kOnlyAbstract + (x / squatted_name).string() + " answers, with no socket file beside it"},
      {"a server on its abstract name only", {":1", "", ""}, std::nullopt, kOnlyAbstract},
      {"named unix, on its abstract name only", {"unix:1", "", ""}, std::nullopt, kOnlyAbstract},
      {"a server on its socket file only", {":2", "", ""}, std::nullopt,
       "the socket file " + (x / "X2").string() + " has no listener at its abstract socket, which anyone may bind"},
      {"the abstract socket, another user's socket file", {":3", "", ""}, std::nullopt, kDifferent},
      {"the socket file, another user's abstract socket", {":15", "", ""}, std::nullopt, kDifferent},
      {"a server of root's, a socket file planted beside it", {":4", "", ""}, std::nullopt, kRoots},
      {"root's server on its socket file, the abstract name bound by a user", {":10", "", ""}, std::nullopt,
       kRoots + (x / "X10").string()},
      {"the same user's two listeners", {":11", "", ""}, std::nullopt, kDifferent},
      {"the abstract socket, nobody listening at the socket file", {":12", "", ""}, std::nullopt, kNoListener},
      {"the abstract socket, a link in place of the socket file", {":13", "", ""}, std::nullopt, kNoListener},
      {"the abstract socket, a plain file in place of the socket file", {":14", "", ""}, std::nullopt, kNoListener},
      {"a dead server's abstract name beside the socket file", {":5", "", ""}, std::nullopt, "has no listener"},
      {"no such server", {":6", "", ""}, std::nullopt, "nor at its abstract socket"},
      {"a link in place of the socket file", {":7", "", ""}, std::nullopt, kNoListener},
      {"a plain file in place of the socket file", {":8", "", ""}, std::nullopt, kNoListener},
      {"the lock of root's server, one user at both names", {":20", "", ""}, std::nullopt,
       "root's X server holds the lock file " + lock(20).string()},
      {"no lock", {":21", "", ""}, std::nullopt, "no X server holds the lock file " + lock(21).string()},
      {"a link in place of the lock", {":22", "", ""}, std::nullopt, "the lock file " + lock(22).string() + " is a link"},
      {"garbage in the lock", {":23", "", ""}, std::nullopt, " names no process"},
      {"the lock of a server that has ended", {":24", "", ""}, std::nullopt,
       "(process " + std::to_string(ended) + ") is not running"},
      {"a lock anyone may write", {":25", "", ""}, std::nullopt, "may be written by others than its owner"},
      {"the lock of another user's server", {":26", "", ""}, std::nullopt, "is not the user's who listens there"},
      {"a lock another user wrote", {":27", "", ""}, std::nullopt, "was not written by its process's user"},
      {"a FIFO in place of the lock", {":28", "", ""}, std::nullopt, "is not a regular file"},
      {"a remote X server", {"host:1", "", ""}, std::nullopt, "the X display \"host:1\" has no socket on this machine"},
      {"a remote X server, with a leading zero", {"host:09", "", ""}, std::nullopt, kNoSocket},
      {"not a display number", {":1x", "", ""}, std::nullopt, kNotTaken},
      {"no number", {":", "", ""}, std::nullopt, "the X display \":\" is not one the X client library takes"},
      {"no number, with a screen", {":.0", "", ""}, std::nullopt, kNotTaken},
      {"no number, named unix", {"unix:", "", ""}, std::nullopt, kNotTaken},
      {"not a screen number", {":9.x", "", ""}, std::nullopt, kNotTaken},
      {"no screen number after the dot", {":9.", "", ""}, std::nullopt, kNotTaken},
      {"no colon", {"9", "", ""}, std::nullopt, kNotTaken},
      {"a number below zero", {":-9", "", ""}, std::nullopt, "names no display number a server takes"},
      {"Wayland before X11", {":16", "wayland-1", run}, kOwner, ""},
      {"Wayland by its path", {"", (runtime / "wayland-1").string(), ""}, kOwner, ""},
      {"a compositor of root's", {":9", "wayland-0", run}, std::nullopt, "root's compositor listens at"},
      {"no compositor: the X server", {":9", "wayland-9", run}, kOwner, ""},
      {"Wayland without its folder", {":6", "wayland-1", ""}, std::nullopt, "nor at its abstract socket"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(DisplayOwner(c.names, x, &why), c.owner);
    if (c.why.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why << "\nwanted: " << c.why;
    }
  }
}

// Without the X client library no DISPLAY can be read as a client would read it: even the user's
// own display is nobody's, and why names the library. The name is set before anything loads it:
// the test runs in a process of its own.
TEST(DisplayOwner, NobodysWithoutTheClientLibrary) {
  if (geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  constexpr char kMissing[] = "libkestrim-no-such-xcb.so.1";
  ASSERT_TRUE(platform::process::SetXcbLibraryForTest(kMissing)) << "libxcb was loaded before the test began";
  const fs::path root = testing_support::SandboxRootOfTest() / "display";
  const fs::path x = root / "x";
  fs::create_directories(x);
  const auto server = DisplayServer::Start(x / "X0", DisplayServer::Kind::kAbstractAndPath, kOwner);
  const auto users = testing_support::IdleProcess::Start(kOwner);
  ASSERT_TRUE(server && users && testing_support::WriteXLock(root / ".X0-lock", users->pid(), kOwner));

  std::string why;
  EXPECT_EQ(DisplayOwner({":0", "", ""}, x, &why), std::nullopt);
  EXPECT_NE(why.find(std::string("the X client library cannot be used: ") + kMissing), std::string::npos) << why;
}

}  // namespace
