// The kit on a real X display (Xvfb): timers and cross-thread posts on the GTK loop, and a real
// message box found by its window role whose confirm button, clicked by screen coordinates
// through XTest, answers 1. Run by the CTest test "integration.uikit_xvfb_smoke" under xvfb-run;
// skipped elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/dialog/tiny_message_box.h"
#include "installer/skin/skin_archive.h"
#include "installer/frontend/screen_facts.h"
#include "report/param_getters.h"
#include "kits/uikit/gtk_host.h"
#include "kits/uikit/window.h"
#include "tests/support/uikit/x_clicker.h"

// Last: Xlib defines names such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return false;
}

class XvfbSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KESTRIM_XVFB_SMOKE") == nullptr) GTEST_SKIP() << "run by the CTest test integration.uikit_xvfb_smoke";
    if (std::getenv("DISPLAY") == nullptr) {
      if (!OnPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is missing";
      GTEST_SKIP() << "no display: configure again now that xvfb-run is installed";
    }
    alarm(60);  // a window nobody can end must not hang the run
    if (uikit::GetHost() == nullptr) {
      auto host = uikit::CreateGtkHost();
      ASSERT_TRUE(host) << "cannot open the display";
      uikit::SetHost(std::move(host));
    }
    ASSERT_TRUE(skin::LoadSkinArchive());
  }
  void TearDown() override { alarm(0); }
};

// A box that counts its timer's ticks on the real loop and closes itself after three.
class TickingBox : public uikit::Window {
 public:
  std::string GetWindowClassName() const override { return "ticking_box"; }
  std::string GetSkinFile() const override { return "kestri_install_messagebox.xml"; }
  void InitWindow() override { SetTimer(FindControl("close_btn"), 1, 30); }
  void Notify(uikit::Notification& msg) override {
    if (msg.type == "timer" && ++ticks == 3) Close(7);
  }
  void HandleCustomMessage(uint32_t msg, uint64_t, std::unique_ptr<uikit::MessageData>& data, bool& handled) override {
    handled = true;
    if (const int* v = uikit::PayloadValue<int>(data)) posted.push_back(static_cast<int>(msg) * 100 + *v);
  }
  int ticks = 0;
  std::vector<int> posted;
};

TEST_F(XvfbSmoke, TimersAndPostsFromAnotherThreadRunOnTheRealLoop) {
  TickingBox box;
  ASSERT_TRUE(box.Create(nullptr, "t"));
  // Posted before the loop waits and while it waits: both wake it, in order.
  std::thread poster([ref = box.ref()] {
    for (int i = 0; i < 3; ++i) ref.PostMessage(1040, 0, uikit::MakePayload(i));
  });
  poster.join();
  EXPECT_EQ(box.ShowModal(), 7u);
  EXPECT_EQ(box.ticks, 3);
  EXPECT_EQ(box.posted, (std::vector<int>{104000, 104001, 104002}));

  TickingBox idle;
  ASSERT_TRUE(idle.Create(nullptr, "t"));
  idle.KillTimer(idle.FindControl("close_btn"), 1);
  std::thread closer([ref = idle.ref()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ref.Close(2);
  });
  EXPECT_EQ(idle.ShowModal(), 2u);  // the loop was asleep with nothing due
  closer.join();
}

TEST_F(XvfbSmoke, MessageBoxConfirmClickedByCoordinates) {
  bool clicked = false;
  // confirm_btn lies at 212,164 - 324,204 in the box.
  std::thread clicker([&clicked] { clicked = ClickWindowAt("kestrim_install_messagebox", 268, 184); });
  data::PellowGroupCfg group{"1", "https://example.test/"};
  const uint32_t result = dialog::ShowTinyMessageBox(nullptr, "quit_install_card", "installing_card", "退出安装",
                                                     "确定要退出安装澄岚软件坊程序吗？", group, "退出", "取消");
  clicker.join();
  EXPECT_TRUE(clicked);
  EXPECT_EQ(result, 1u);

  // Another instance's window is found on the display by its class and raised.
  dialog::TinyMessageBox box("existing_install_card", "none_card");
  ASSERT_TRUE(box.Create(nullptr, "澄岚软件坊"));
  box.ShowWindow(true);
  box.Minimize();
  EXPECT_TRUE(uikit::RaiseWindowOfClass("kestrim_install_messagebox"));
  EXPECT_FALSE(uikit::RaiseWindowOfClass("kestrim_install"));
}

TEST_F(XvfbSmoke, ScreenFactsReachTheAnalyticsGetters) {
  EXPECT_EQ(param::GetScreenResolution(), "0x0");
  HandScreenFactsToAnalytics(uikit::GetHost());
  const std::string resolution = param::GetScreenResolution();
  const auto x = resolution.find('x');
  ASSERT_NE(x, std::string::npos);
  EXPECT_GT(std::stoi(resolution.substr(0, x)), 0) << resolution;
  EXPECT_GT(std::stoi(resolution.substr(x + 1)), 0) << resolution;
  EXPECT_GT(std::stod(param::GetCurrentDpi()), 0.0) << param::GetCurrentDpi();
  EXPECT_NE(param::GetScreenInch(), "-1");
  EXPECT_GT(std::stod(param::GetScreenInch()), 0.0) << param::GetScreenInch();

  HandScreenFactsToAnalytics(nullptr);
  EXPECT_EQ(param::GetScreenResolution(), "0x0");
}

// Without a settings daemon the font resolution is the X resource "Xft.dpi" (what xrdb sets in
// plain X sessions), read as it stands now; without it, 96.
TEST_F(XvfbSmoke, DpiFollowsTheXftDpiResource) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const ::Window root = DefaultRootWindow(display);
  const std::string resources = "Xcursor.size:\t24\nXft.dpi:\t144\n";
  XChangeProperty(display, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(display, False);
  HandScreenFactsToAnalytics(uikit::GetHost());
  EXPECT_EQ(param::GetCurrentDpi(), "1.50");
  XDeleteProperty(display, root, XA_RESOURCE_MANAGER);
  XSync(display, False);
  HandScreenFactsToAnalytics(uikit::GetHost());
  EXPECT_EQ(param::GetCurrentDpi(), "1.00");
  XCloseDisplay(display);
  HandScreenFactsToAnalytics(nullptr);
}

}  // namespace
