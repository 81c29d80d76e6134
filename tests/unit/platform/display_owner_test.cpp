#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process/user_session.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::process::DisplayNames;
using platform::process::DisplayOwner;

// A listening socket's file at `path`, as a display server leaves it.
bool MakeSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool made = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return made;
}

// The ordinary user the fixtures belong to: "nobody" when the test runs as root, else ourselves.
uid_t Other() { return geteuid() == 0 ? 65534 : geteuid(); }

void Own(const fs::path& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path; }

class DisplayOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::SandboxRootOfTest() / "display";
    x_ = root_ / "x";
    runtime_ = root_ / "run";
    fs::create_directories(x_);
    fs::create_directories(runtime_);
  }
  fs::path root_, x_, runtime_;
};

TEST_F(DisplayOwnerTest, TheOwnerOfTheSocketTheVariablesName) {
  ASSERT_TRUE(MakeSocket(x_ / "X7"));
  ASSERT_TRUE(MakeSocket(runtime_ / "wayland-1"));
  Own(x_ / "X7", Other());
  Own(runtime_ / "wayland-1", Other());
  fs::create_symlink(x_ / "X7", x_ / "X8");
  std::ofstream(x_ / "X9") << "not a socket";
  Own(x_ / "X9", Other());
  const fs::path authority = root_ / "Xauthority";
  std::ofstream(authority) << "cookie";
  Own(authority, Other());
  const struct {
    const char* what;
    DisplayNames names;
    std::optional<uid_t> owner;
  } kCases[] = {
      {"X11", {":7", "", "", ""}, Other()},
      {"X11 with a screen", {":7.0", "", "", ""}, Other()},
      {"X11 named unix", {"unix:7", "", "", ""}, Other()},
      {"a remote X server", {"host:7", "", "", ""}, std::nullopt},
      {"not a display number", {":7x", "", "", ""}, std::nullopt},
      {"no number", {":", "", "", ""}, std::nullopt},
      {"no such server", {":6", "", "", ""}, std::nullopt},
      {"a link to the socket", {":8", "", "", ""}, std::nullopt},
      {"a plain file", {":9", "", "", ""}, std::nullopt},
      {"Wayland", {"", "wayland-1", runtime_.string(), ""}, Other()},
      {"Wayland by its path", {"", (runtime_ / "wayland-1").string(), "", ""}, Other()},
      {"Wayland without its folder", {"", "wayland-1", "", ""}, std::nullopt},
      {"a remote X server's authority file", {"host:7", "", "", authority.string()}, Other()},
      {"a socket of the user's before the authority", {":7", "", "", (root_ / "missing").string()}, Other()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DisplayOwner(c.names, x_), c.owner);
  }
}

TEST_F(DisplayOwnerTest, RootsSocketLeavesTheAuthorityFileOrNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "a socket of root's needs root";
  ASSERT_TRUE(MakeSocket(x_ / "X0"));  // root's, as a server started by root leaves it
  const fs::path authority = root_ / "Xauthority";
  std::ofstream(authority) << "cookie";
  EXPECT_EQ(DisplayOwner({":0", "", "", authority.string()}, x_), std::nullopt) << "every one of them is root's";
  Own(authority, 65534);
  EXPECT_EQ(DisplayOwner({":0", "", "", authority.string()}, x_), uid_t{65534});
  EXPECT_EQ(DisplayOwner({":0", "", "", ""}, x_), std::nullopt);
}

}  // namespace
