// The app's name and icon in the install window, fetched before the window is created from a
// service and an icon host on 127.0.0.1 (HTTPS with a test CA): the name in the settings and the
// title, the icon on the app logo, every way the icon can fail, app ids that must not name a
// file, links planted in the user's cache, and the bound that lets the window appear.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/http_setup.h"
#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/services/app_detail_fetcher.h"
#include "installer/frontend/install_window.h"
#include "platform/folders.h"
#include "tests/support/http/loopback_services.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/uikit/kit_fixture.h"
#include "tests/support/uikit/test_png.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Reply;
using testing_support::TestServer;
namespace fs = std::filesystem;

// Every entry below the folder, as relative paths.
std::vector<std::string> Tree(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AppDetailWindow : public testing_support::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& c = GetGlobalConfig();
    c.resume_or_app_source = true;
    c.install_config.display_name = "";
    c.install_config.app_type = 0;
    c.install_config.pullup_type = 0;
    // Any package is "示例应用" of type 2, its icon at icon_path_.
    server_.Handle("POST", kAppDetailPath, [this](const testing_support::ReceivedRequest& r) {
      const std::string pkg = json::parse(r.body).at("pkg_name");
      std::lock_guard lock(mutex_);
      const json detail = {{"pkg_name", pkg}, {"app_name", "示例应用"}, {"icon", ""},
                           {"downloader_icon", icon_url_}, {"game_type", 2}};
      return Reply{200, json{{"data", {{"apps", {{pkg, detail}}}}}}.dump()};
    });
    server_.ServeBytes("/icon.png", png_, "image/png");
    SetIconUrl(server_.Url("/icon.png"));
  }
  void TearDown() override {
    if (window) {
      window->front_end()->set_stop_wait(2000ms);
      window->StopInstallTaskOnce();
    }
  }

  void SetIconUrl(std::string url) {
    std::lock_guard lock(mutex_);
    icon_url_ = std::move(url);
  }
  std::shared_ptr<InstallWindow> Make(const std::string& app_id, std::chrono::milliseconds bound = 0ms) {
    GetGlobalConfig().install_config.app_id = app_id;
    GetGlobalConfig().install_config.display_name = "";
    WindowServices s;
    s.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };
    s.launch_store_after_install = [] {};
    s.create_desktop_link_once = [] {};
    s.app_detail_bound = bound;
    window = InstallWindow::Create(s);
    return window;
  }
  std::string AppLogo() { return window->FindControl("app_label")->bk_image(); }
  static fs::path Resources() { return platform::ProductTempFolder() / "install-resources"; }

  testing_support::LoopbackServices services_;
  TestServer& server_ = services_.server();
  const std::string png_ = testing_support::SolidPng(64, 64, 0xff336699);
  std::mutex mutex_;
  std::string icon_url_;
  std::shared_ptr<InstallWindow> window;
};

TEST_F(AppDetailWindow, NamesTheAppAndShowsItsIcon) {
  Make("com.example.app");
  const GlobalConfig& c = GetGlobalConfig();
  EXPECT_EQ(c.install_config.display_name, "示例应用");
  EXPECT_EQ(c.install_config.app_type, 2);
  EXPECT_EQ(window->title(), "示例应用");
  const fs::path icon = Resources() / "com.example.app.png";
  EXPECT_EQ(window->app_icon_path(), icon.string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(icon)));
  EXPECT_EQ(testing_support::ReadText(icon), png_);

  ASSERT_TRUE(window->Open());
  EXPECT_EQ(AppLogo(), icon.string());
  EXPECT_EQ(window->FindControl("app_install_name_label")->GetText(), "示例应用");
  EXPECT_TRUE(window->RenderToPng(testing_support::SandboxRootOfTest() / "start.png"));
}

TEST_F(AppDetailWindow, AnIconThatFailsLeavesTheSkinsLogo) {
  std::string oversized = png_ + std::string(3 * 1024 * 1024, 'x');
  server_.ServeBytes("/big.png", oversized, "image/png");
  server_.ServeBytes("/huge.png", testing_support::SolidPng(3000, 8, 0xff000000), "image/png");
  server_.ServeBytes("/half.png", png_.substr(0, png_.size() / 2), "image/png");
  server_.ServeBytes("/page.png", "<html>not a picture</html>", "image/png");
  server_.Redirect("/moved.png", server_.Url("/icon.png"));
  const std::string urls[] = {server_.Url("/missing.png"), server_.Url("/big.png"),  server_.Url("/huge.png"),
                              server_.Url("/half.png"),    server_.Url("/page.png"), server_.Url("/moved.png"),
                              "file:///etc/hostname",      "ftp://127.0.0.1/icon.png", ""};
  int n = 0;
  for (const std::string& url : urls) {
    SetIconUrl(url);
    const std::string app_id = "com.example.fail" + std::to_string(n++);
    Make(app_id);
    EXPECT_EQ(window->title(), "示例应用") << url;
    // A cut-off picture has a good header: the download (which decodes nothing) keeps it, and the
    // window, which decodes it, does not show it.
    if (url != server_.Url("/half.png")) {
      EXPECT_EQ(window->app_icon_path(), "") << url;
      EXPECT_FALSE(fs::exists(fs::symlink_status(Resources() / (app_id + ".png")))) << url;
    }
    ASSERT_TRUE(window->Open());
    EXPECT_EQ(AppLogo(), "img/app_logo.png") << url;
    window->StopInstallTaskOnce();
  }
}

TEST_F(AppDetailWindow, AppIdsThatCouldNameAnythingElseGetNoFile) {
  const fs::path temp = platform::ProductTempFolder();
  fs::create_directories(Resources());
  const std::vector<std::string> before = Tree(temp);
  const std::string ids[] = {"../escape", "a/b", "..", "a..b", "a\\b", "a\nb", std::string("a\0b", 3),
                             std::string(200, 'a'), "/abs"};
  for (const std::string& id : ids) {
    Make(id);
    EXPECT_EQ(window->title(), "示例应用") << id;  // the detail itself is fine
    EXPECT_EQ(window->app_icon_path(), "") << id;
    window->StopInstallTaskOnce();
  }
  EXPECT_EQ(Tree(temp), before);
  EXPECT_EQ(Tree(testing_support::SandboxRootOfTest() / "home/.cache/Quorvix").size(), Tree(temp).size() + 1);

  // No detail at all for an empty id or the installer's own download-only id.
  const std::size_t asked = server_.CountOf(kAppDetailPath);
  for (const std::string id : {"", "com.ruzidezo.install.Tollvex"}) {
    Make(id);
    EXPECT_EQ(window->title(), "澄岚软件坊") << id;
    window->StopInstallTaskOnce();
  }
  EXPECT_EQ(server_.CountOf(kAppDetailPath), asked);
}

TEST_F(AppDetailWindow, LinksPlantedInTheCacheAreNeverFollowed) {
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  fs::create_directories(outside);
  testing_support::WriteText(outside / "victim", "keep");
  fs::create_directories(Resources());
  fs::create_symlink(outside / "victim", Resources() / "com.example.linked.png");
  Make("com.example.linked");
  EXPECT_EQ(testing_support::ReadText(outside / "victim"), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Resources() / "com.example.linked.png")));
  EXPECT_EQ(window->app_icon_path(), (Resources() / "com.example.linked.png").string());
  window->StopInstallTaskOnce();

  // The folder itself swapped for a link: nothing is written through it.
  fs::remove_all(Resources());
  fs::create_directory_symlink(outside, Resources());
  Make("com.example.swapped");
  EXPECT_EQ(window->app_icon_path(), "");
  EXPECT_EQ(Tree(outside), std::vector<std::string>{"victim"});
}

TEST_F(AppDetailWindow, AServiceThatNeverAnswersDoesNotKeepTheWindowAway) {
  // Far longer than the bound: only the bound can end the wait.
  base::OverrideTransferLimits(base::TransferLimits{60s, 60s});
  server_.SetFault(kAppDetailPath, {.stall_after = 0});
  Make("com.example.slow", 200ms);
  EXPECT_EQ(window->title(), "澄岚软件坊");
  EXPECT_EQ(window->app_icon_path(), "");
  EXPECT_TRUE(window->Open());
}

}  // namespace
