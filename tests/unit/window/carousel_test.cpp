// The carousel of the installing card: the download of the pictures the install settings name
// (all of them, one failed, one too big, more than four, one that is not a picture, an address
// the HTTP layer refuses, an app id that cannot name a folder), the folder in the user's space, and the
// rotation and dots on the fake clock while the download thread writes the entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/frontend/carousel_images.h"
#include "installer/frontend/install_window.h"
#include "kits/uikit/resources.h"
#include "tests/support/http/test_server.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/uikit/kit_fixture.h"
#include "tests/support/uikit/test_png.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Fault;
using testing_support::SolidPng;
using testing_support::TestServer;

fs::path DownloadFolder(const std::string& name) {
  return base::GetProductTempPath(base::TempFolder::kInstallResources) / name;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Guarded<std::vector<CarouselImage>> Entries(const std::vector<std::string>& urls) {
  std::vector<CarouselImage> list;
  for (const std::string& url : urls) list.push_back(CarouselImage{0, url, {}});
  return Guarded<std::vector<CarouselImage>>(list);
}

// Six pictures and an HTML page on a local server.
class PictureServer {
 public:
  PictureServer() {
    for (int i = 0; i < 6; ++i) {
      pictures_.push_back(SolidPng(664, 355, 0xff000000u | (0x203040u * (i + 1))));
      server_.ServeBytes("/c" + std::to_string(i) + ".png", pictures_.back(), "image/png");
    }
    server_.ServeBytes("/page.png", "<html>not a picture</html>", "text/html");
    server_.ServeBytes("/huge.png", pictures_[0] + std::string(5u << 20, '\0'), "image/png");
  }
  std::string Url(int i) { return server_.Url("/c" + std::to_string(i) + ".png"); }

  TestServer server_;
  std::vector<std::string> pictures_;
};

class Carousel : public ::testing::Test, public PictureServer {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init("Kestrim"); }
  void TearDown() override { uikit::ResetResources(); }
};

TEST(CarouselFolder, TheAppIdNamesOneFolderOrNone) {
  const struct {
    std::string app_id;
    std::optional<std::string> name;
  } cases[] = {
      {"com.kestrim.demo", "2000_com.kestrim.demo"},
      {"", "2000_Kestrim"},
      {"../../.ssh", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\nb", std::nullopt},
      {std::string(129, 'a'), std::nullopt},
      {std::string(128, 'a'), "2000_" + std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    EXPECT_EQ(carousel::DownloadFolderName(2000, c.app_id), c.name);
  }
}

TEST_F(Carousel, PicturesAreShownOnlyWhenEveryOneArrived) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::function<void()> before;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"three", {Url(0), Url(1), Url(2)}, {}, true},
      {"one_404", {Url(0), server_.Url("/missing.png"), Url(2)}, {}, false},
      {"one_not_a_picture", {Url(0), server_.Url("/page.png"), Url(2)}, {}, false},
      {"too_big", {Url(0), server_.Url("/huge.png")}, {}, false},
      {"six", {Url(0), Url(1), Url(2), Url(3), Url(4), Url(5)}, {}, true},
      // libcurl gets an error page; the second client's try succeeds.
      {"second_client", {Url(0), Url(1)}, [&] { server_.SetFault("/c1.png", Fault{.status = 500, .times = 1}); }, true},
      {"not_http", {Url(0), "file://" + (testing_support::SandboxRootOfTest() / "local.png").string()},
       [&] { std::ofstream(testing_support::SandboxRootOfTest() / "local.png") << pictures_[1]; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto images = Entries(c.urls);
    carousel::DownloadCarouselImages(images, 2000, "com.kestrim.demo");
    const std::vector<CarouselImage> list = images.Get();
    const fs::path folder = DownloadFolder("2000_com.kestrim.demo");
    bool all = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].path, folder / ("carousel_" + std::to_string(i) + ".png"));
      all = all && list[i].state == 1;
    }
    EXPECT_EQ(all, c.ready);
    for (std::size_t i = 0; i < carousel::kPictureCount; ++i) {
      const std::string shown = carousel::CarouselPicture(list, i);
      if (c.ready && i < list.size()) {
        EXPECT_EQ(shown, list[i].path.string());
        // The window draws the checked bytes, which are the served ones.
        EXPECT_EQ(uikit::LoadResource(shown), uikit::Bytes(pictures_[i].begin(), pictures_[i].end()));
      } else {
        EXPECT_EQ(shown, "img/carousel_" + std::to_string(i) + ".png");
      }
    }
    uikit::ResetResources();
  }
}

TEST_F(Carousel, TheFolderIsMadeAfreshAndNothingOutsideItIsTouched) {
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // An earlier run's folder, with a link to a folder elsewhere and a stale file.
  const fs::path folder = DownloadFolder("2000_com.kestrim.demo");
  fs::create_directories(folder);
  fs::create_directory_symlink(outside, folder / "carousel_0.png");
  std::ofstream(folder / "stale.png") << "old";
  auto images = Entries({Url(0)});
  carousel::DownloadCarouselImages(images, 2000, "com.kestrim.demo");
  EXPECT_EQ(images.Get()[0].state, 1);
  EXPECT_FALSE(fs::exists(folder / "stale.png"));
  EXPECT_FALSE(fs::is_symlink(folder / "carousel_0.png"));
  EXPECT_EQ(ReadText(folder / "carousel_0.png"), pictures_[0]);
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");

  // The folder itself replaced by a link: the link goes, its target stays as it was.
  fs::remove_all(folder);
  fs::create_directory_symlink(outside, folder);
  auto again = Entries({Url(1)});
  carousel::DownloadCarouselImages(again, 2000, "com.kestrim.demo");
  EXPECT_EQ(again.Get()[0].state, 1);
  EXPECT_FALSE(fs::is_symlink(folder));
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "carousel_0.png"));
}

TEST_F(Carousel, AnAppIdThatCannotNameAFolderGetsNoFile) {
  const fs::path victim = testing_support::SandboxRootOfTest() / "home/.cache/Quorvix/Kestrim/victim";
  fs::create_directories(victim);
  std::ofstream(victim / "carousel_0.png") << "keep";
  auto images = Entries({Url(0)});
  // "2000_" + "../victim" would leave "install-resources".
  carousel::DownloadCarouselImages(images, 2000, "../victim");
  EXPECT_EQ(images.Get()[0].state, 0);
  EXPECT_EQ(server_.CountOf("/c0.png"), 0u);
  EXPECT_EQ(ReadText(victim / "carousel_0.png"), "keep");
  EXPECT_EQ(carousel::CarouselPicture(images.Get(), 0), "img/carousel_0.png");
}

// The window on the fake host, with the download thread running against the test server while
// the carousel turns.
class CarouselWindow : public testing_support::KitTest, public PictureServer {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& c = GetGlobalConfig();
    c.install_config.app_id = "com.kestrim.demo";
    c.install_config.channel_id = 2000;
    c.install_config.pullup_type = 0;
  }
  void TearDown() override {
    if (window) window->StopInstallTaskOnce();
    window.reset();
    uikit::ResetResources();
  }
  void Open(const std::vector<std::string>& urls) {
    GetGlobalConfig().carousel_images.Set(Entries(urls).Get());
    WindowServices s;
    s.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };
    s.launch_store_after_install = [] {};
    s.create_desktop_link_once = [] {};
    window = InstallWindow::Create(s);
    ASSERT_TRUE(window->Open());
  }
  void EnterInstallingCard() {
    fake->Click(*window, "authorize_option");
    window->ShowCard(window->page(), "installing_card", false);
  }
  std::string Shown() { return window->FindControl("display_card")->bk_image(); }
  std::string Dot(int i) { return window->FindControl(("carousel_" + std::to_string(i) + "_btn").c_str())->bk_image(); }
  std::string Downloaded(int i) { return (DownloadFolder("2000_com.kestrim.demo") / ("carousel_" + std::to_string(i) + ".png")).string(); }

  std::shared_ptr<InstallWindow> window;
};

TEST_F(CarouselWindow, TheBuiltInPicturesTurnEveryFiveSecondsAndTheDotsJump) {
  Open({});
  EnterInstallingCard();
  EXPECT_EQ(Shown(), "img/carousel_0.png");
  fake->Advance(4999);
  EXPECT_EQ(Shown(), "img/carousel_0.png");
  fake->Advance(1);
  EXPECT_EQ(Shown(), "img/carousel_1.png");
  EXPECT_EQ(Dot(1), "img/carousel_enable_btn.png");
  EXPECT_EQ(Dot(0), "img/carousel_disable_btn.png");
  ASSERT_TRUE(fake->Click(*window, "carousel_2_btn"));
  EXPECT_EQ(Shown(), "img/carousel_2.png");
  EXPECT_EQ(Dot(2), "img/carousel_enable_btn.png");
  EXPECT_EQ(Dot(1), "img/carousel_disable_btn.png");
  fake->Advance(5000);
  EXPECT_EQ(Shown(), "img/carousel_3.png");
  fake->Advance(5000);
  EXPECT_EQ(Shown(), "img/carousel_0.png");
  EXPECT_EQ(Dot(0), "img/carousel_enable_btn.png");
  EXPECT_EQ(Dot(3), "img/carousel_disable_btn.png");
}

TEST_F(CarouselWindow, DownloadedPicturesReplaceTheBuiltInOnesOnceAllArrived) {
  server_.SetFault("/c3.png", Fault{.stall_after = 0, .stall_for = 0ms});
  Open({Url(0), Url(1), Url(2), Url(3)});
  EnterInstallingCard();
  // The last picture is still on its way: the built-in pictures turn meanwhile, while the
  // download thread writes the entries the UI thread reads.
  for (int tick = 0; tick < 8; ++tick) {
    fake->Advance(5000);
    EXPECT_EQ(Shown(), "img/carousel_" + std::to_string((tick + 1) % 4) + ".png");
  }
  server_.ClearFault("/c3.png");
  server_.ReleaseStalls();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Shown().front() != '/' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    fake->Advance(5000);
  }
  ASSERT_EQ(Shown().front(), '/') << Shown();
  // From now on each picture is the downloaded one of its index.
  for (int tick = 0; tick < 4; ++tick) {
    fake->Advance(5000);
    const std::string shown = Shown();
    const int index = shown.back() == 'g' ? shown[shown.size() - 5] - '0' : -1;
    EXPECT_EQ(shown, Downloaded(index));
    EXPECT_EQ(Dot(index), "img/carousel_enable_btn.png");
  }
}

TEST_F(CarouselWindow, TheWindowEndsItsDownloadWhenItGoes) {
  server_.SetFault("/c0.png", Fault{.stall_after = 0, .stall_for = 0ms});
  Open({Url(0)});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return server_.StallsInProgress() == 1; }, 5s));
  window->StopInstallTaskOnce();
  window.reset();  // joins the download thread, whose transfer is cancelled
  EXPECT_EQ(GetGlobalConfig().carousel_images.Get()[0].state, 0);
}

}  // namespace
