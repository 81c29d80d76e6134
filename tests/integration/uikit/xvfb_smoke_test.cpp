// A real message box on an X display (Xvfb): found by its window role, its confirm button is
// clicked by screen coordinates through XTest, and the box answers 1. Run by the CTest test
// "integration.uikit_xvfb_smoke" under xvfb-run; skipped elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "installer/dialog/tiny_message_box.h"
#include "installer/skin/skin_archive.h"
#include "kits/uikit/gtk_host.h"
#include "tests/integration/uikit/x_clicker.h"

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

TEST(XvfbSmoke, MessageBoxConfirmClickedByCoordinates) {
  if (std::getenv("KESTRIM_XVFB_SMOKE") == nullptr) GTEST_SKIP() << "run by the CTest test integration.uikit_xvfb_smoke";
  if (std::getenv("DISPLAY") == nullptr) {
    if (!OnPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is missing";
    GTEST_SKIP() << "no display: configure again now that xvfb-run is installed";
  }
  alarm(60);  // a box nobody can click must not hang the run
  auto host = uikit::CreateGtkHost();
  ASSERT_TRUE(host) << "cannot open the display";
  uikit::SetHost(std::move(host));
  ASSERT_TRUE(skin::LoadSkinArchive());

  bool clicked = false;
  // confirm_btn lies at 212,164 - 324,204 in the box.
  std::thread clicker([&clicked] { clicked = ClickWindowAt("kestrim_install_messagebox", 268, 184); });
  data::PellowGroupCfg group{"1", "https://example.test/"};
  const uint32_t result = dialog::ShowTinyMessageBox(nullptr, "quit_install_card", "installing_card", "退出安装",
                                                     "确定要退出安装澄岚软件坊程序吗？", group, "退出", "取消");
  clicker.join();
  alarm(0);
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

}  // namespace
