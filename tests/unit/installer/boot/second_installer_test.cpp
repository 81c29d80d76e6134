// A second installer while one runs: start-up ends with 101 after the notice, and the running
// installer's window (found by its class) comes forward.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process/held_mutexes.h"
#include "installer/boot/initialize.h"
#include "installer/global_config.h"
#include "tests/support/uikit/kit_fixture.h"

namespace {

// The running installer's window, hidden behind others.
class RunningWindow : public uikit::Window {
 public:
  std::string GetWindowClassName() const override { return "kestrim_install"; }
  std::string GetSkinFile() const override { return "kestri_install_ui.xml"; }
};

class SecondInstaller : public testing_support::KitTest {
 protected:
  // Runs start-up with another installer's mark held; returns the notices shown.
  std::vector<std::string> StartUp(const std::vector<std::string>& args) {
    GetGlobalConfig().ParseCommandLine(args);
    EXPECT_TRUE(running.Create(nullptr, "running"));
    running_host = fake->windows().back();
    EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true));
    std::vector<std::string> notices;
    fake->Then([&] {
      uikit::Window* box = fake->TopWindow();
      notices.push_back(box->FindControl("title_label")->GetText() + "|" +
                        box->FindControl("content_label")->GetText());
      EXPECT_EQ(running_host->raises(), 0) << "raised before the notice was answered";
      fake->Click(*box, "confirm_btn");
    });
    EXPECT_FALSE(Initialize());
    Uninitialize();
    EXPECT_EQ(GetGlobalConfig().error_code.load(), 101);
    return notices;
  }

  RunningWindow running;
  uikit::FakeHostWindow* running_host = nullptr;
};

TEST_F(SecondInstaller, ShowsTheNoticeThenRaisesTheRunningWindow) {
  EXPECT_EQ(StartUp({}), (std::vector<std::string>{"下载提示|检测到有另一安装进程运行中。"}));
  EXPECT_EQ(running_host->raises(), 1);
  EXPECT_TRUE(running_host->IsShown());
}

TEST_F(SecondInstaller, ASilentRunShowsNothingAndRaisesNothing) {
  EXPECT_TRUE(StartUp({"--mode", "2"}).empty());
  EXPECT_EQ(running_host->raises(), 0);
  EXPECT_FALSE(running_host->IsShown());
}

}  // namespace
