// The GTK host opens GTK only when a display may be reached, and a GTK it cannot use means no
// display. This executable does not link GTK, and each case is a process of its own, so
// whether GTK is mapped tells what the kit did.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kits/uikit/gtk_host.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

bool GtkMapped() {
  void* handle = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

// A listening Unix socket at `path`, as a compositor leaves it; closed with the process.
void ListenAt(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(listen(fd, 1), 0);
}

// The display variables of a session: none of them set.
void ClearDisplayVariables() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR"}) unsetenv(name);
}

TEST(GtkHost, WithoutADisplayGtkIsNotLoaded) {
  ASSERT_FALSE(GtkMapped()) << "the test executable must not link GTK";
  ClearDisplayVariables();
  // A session whose compositor is gone: the variables stay, the socket does not.
  const fs::path runtime = testing_support::SandboxRootOfTest() / "run";
  fs::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-1", 1);

  EXPECT_FALSE(uikit::DisplayMayOpen());
  EXPECT_EQ(uikit::CreateGtkHost(), nullptr);
  EXPECT_FALSE(uikit::ReadScreenWithoutWindow().has_value());
  EXPECT_FALSE(GtkMapped());
  EXPECT_EQ(uikit::GtkLoadFailure(), "") << "nothing was tried, so nothing failed";
}

TEST(GtkHost, ADisplayMayOpenAsGtkWouldFindIt) {
  ClearDisplayVariables();
  const fs::path runtime = testing_support::SandboxRootOfTest() / "run";
  const fs::path other = testing_support::SandboxRootOfTest() / "other";
  fs::create_directories(runtime);
  fs::create_directories(other);
  ListenAt(runtime / "wayland-5");
  ListenAt(other / "wayland-0");
  ListenAt(other / "compositor");
  std::ofstream(runtime / "wayland-file") << "not a socket";
  const std::string absolute = (other / "compositor").string();
  using Env = std::optional<std::string>;
  const struct {
    const char* name;
    Env display, runtime_dir, wayland_display, wayland_socket;
    bool may_open;
  } cases[] = {
      {"nothing set", {}, {}, {}, {}, false},
      {"x11", ":0", {}, {}, {}, true},
      {"empty DISPLAY", "", {}, {}, {}, false},
      {"wayland socket", {}, runtime.string(), "wayland-5", {}, true},
      {"no wayland-0 there", {}, runtime.string(), {}, {}, false},
      {"wayland-0 by default", {}, other.string(), {}, {}, true},
      {"not a socket", {}, runtime.string(), "wayland-file", {}, false},
      {"empty WAYLAND_DISPLAY", {}, runtime.string(), "", {}, false},
      {"no runtime folder", {}, {}, "wayland-5", {}, false},
      {"absolute, no runtime folder", {}, {}, absolute, {}, false},
      {"absolute, relative runtime folder", {}, "run", absolute, {}, true},
      {"name in a relative runtime folder", {}, "run", "wayland-5", {}, false},
      {"socket handed over", {}, runtime.string(), "wayland-9", "3", true},
      {"socket handed over, no runtime folder", {}, {}, {}, "3", false},
      {"empty DISPLAY, wayland socket", "", runtime.string(), "wayland-5", {}, true},
  };
  for (const auto& c : cases) {
    SetOrUnset("DISPLAY", c.display);
    SetOrUnset("XDG_RUNTIME_DIR", c.runtime_dir);
    SetOrUnset("WAYLAND_DISPLAY", c.wayland_display);
    SetOrUnset("WAYLAND_SOCKET", c.wayland_socket);
    EXPECT_EQ(uikit::DisplayMayOpen(), c.may_open) << c.name;
  }
}

TEST(GtkHost, AGtkWithoutTheHostsFunctionsMeansNoDisplay) {
  // Mapped first, this stand-in is what the kit's dlopen of "libgtk-3.so.0" finds.
  const fs::path stand_in = testing_support::LibPath("libgtk-stand-in.so");
  ASSERT_NE(dlopen(stand_in.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
  ClearDisplayVariables();
  setenv("DISPLAY", ":65000", 1);

  EXPECT_EQ(uikit::CreateGtkHost(), nullptr);
  EXPECT_FALSE(uikit::ReadScreenWithoutWindow().has_value());
  const std::string failure = uikit::GtkLoadFailure();
  EXPECT_NE(failure.find("libgtk-3.so.0 lacks "), std::string::npos) << failure;
}

}  // namespace
