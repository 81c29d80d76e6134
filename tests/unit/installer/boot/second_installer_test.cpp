// A second installer while one runs: start-up ends with 101; the UI process shows the notice,
// and the running installer's window (found by its class) comes forward once it is answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process/held_mutexes.h"
#include "installer/boot/initialize.h"
#include "installer/boot/ui_role.h"
#include "installer/global_config.h"
#include "installer/services/ui_link.h"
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
  void SetUp() override {
    KitTest::SetUp();
    EXPECT_TRUE(running.Create(nullptr, "running"));
    running_host = fake->windows().back();
  }

  RunningWindow running;
  uikit::FakeHostWindow* running_host = nullptr;
};

TEST_F(SecondInstaller, ShowsTheNoticeThenRaisesTheRunningWindow) {
  auto pair = ui_link::Link::MakePair();
  ASSERT_TRUE(pair);
  ui_link::Link ui_end(std::move(pair->second));
  std::string notice;
  fake->Then([&] {
    uikit::Window* box = fake->TopWindow();
    notice = box->FindControl("title_label")->GetText() + "|" + box->FindControl("content_label")->GetText();
    EXPECT_EQ(running_host->raises(), 0) << "raised before the notice was answered";
    fake->Click(*box, "confirm_btn");
  });
  ShowBoxForRoot(ui_end, BoxRecord(ExistingInstallBox("")));
  EXPECT_EQ(notice, "下载提示|检测到有另一安装进程运行中。");
  EXPECT_EQ(running_host->raises(), 1);
  EXPECT_TRUE(running_host->IsShown());
  // Root hears the answer last.
  nlohmann::json record;
  std::vector<std::string> kinds;
  while (pair->first.Receive(std::chrono::milliseconds(0), record) == ui_link::Received::kRecord) {
    kinds.push_back(record["kind"]);
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "box_closed");
}

// Without a display no UI process starts: a silent run, like any run there, shows nothing.
TEST_F(SecondInstaller, ASilentRunShowsNothingAndRaisesNothing) {
  GetGlobalConfig().ParseCommandLine({"--mode", "2"});
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true));
  EXPECT_FALSE(Initialize());
  Uninitialize();
  EXPECT_EQ(GetGlobalConfig().error_code.load(), 101);
  EXPECT_EQ(running_host->raises(), 0);
  EXPECT_FALSE(running_host->IsShown());
}

}  // namespace
