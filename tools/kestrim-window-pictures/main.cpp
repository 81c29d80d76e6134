// Draws the install window's cards from the real skins into PNG files, without a display: the
// start card, the custom-install card, the installing card (with the demo's carousel pictures,
// downloaded from a server on 127.0.0.1 as a run downloads them), the card at the end of a run
// and the failure text, with the demo's install settings (an install for the app
// "com.kestrim.demo").
// Usage: kestrim-window-pictures <output folder>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/skin/skin_archive.h"
#include "installer/frontend/install_window.h"
#include "kits/uikit/fake_host.h"
#include "tools/kestrim-demo-services/demo_pictures.h"

namespace {

namespace fs = std::filesystem;

InstallNotice Notice(int32_t code, std::optional<double> percent = std::nullopt) {
  InstallNotice n;
  n.code = code;
  n.type = ComponentType::kClient;
  n.percent = percent;
  return n;
}

bool PicturesReady() {
  const std::vector<CarouselImage> images = GetGlobalConfig().carousel_images.Get();
  return std::all_of(images.begin(), images.end(), [](const CarouselImage& i) { return i.state == 1; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrim-window-pictures <output folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  // Nothing of this machine is read or written: a throw-away sandbox root.
  const fs::path root = fs::temp_directory_path() / ("kestrim-pictures-" + std::to_string(getpid()));
  setenv("KESTRIM_SYSROOT", root.c_str(), 1);
  base::ProductPaths::Instance().Init("Kestrim");
  uikit::FakeHost& host = uikit::FakeHost::Install();
  if (!skin::LoadSkinArchive()) {
    std::fprintf(stderr, "no skin archive\n");
    return 1;
  }
  GetGlobalConfig().install_config.pullup_type = 0;
  GetGlobalConfig().install_config.app_id = "com.kestrim.demo";

  // The demo's carousel pictures, downloaded before the window shows them.
  httplib::Server server;
  server.Get(R"(/carousel/([0-3])\.png)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(demo::CarouselPicture(std::stoi(req.matches[1])), "image/png");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&server] { server.listen_after_bind(); });
  std::vector<CarouselImage> images;
  for (int i = 0; i < 4; ++i) {
    images.push_back({0, "http://127.0.0.1:" + std::to_string(port) + "/carousel/" + std::to_string(i) + ".png", {}});
  }
  GetGlobalConfig().carousel_images.Set(images);
  // The custom-install card shows the default install folder.
  GetGlobalConfig().install_dir.Set("/opt/Quorvix/Kestrim");

  WindowServices services;
  services.launch_store_after_install = [] {};
  services.create_desktop_link_once = [] {};
  services.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };  // offline
  auto window = InstallWindow::Create(services);
  if (!window->Open()) return 1;
  // The window's download thread fetches the pictures while the start card is up.
  for (int i = 0; i < 500 && !PicturesReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!PicturesReady()) {
    std::fprintf(stderr, "the carousel pictures were not downloaded\n");
    return 1;
  }
  host.Click(*window, "authorize_option");
  bool ok = window->RenderToPng(out / "window-start.png");
  host.Click(*window, "expand_btn");
  ok = window->RenderToPng(out / "window-custom.png") && ok;

  window->OnClickInstall();  // no flow: only the card changes
  window->OnInstallCtrl(Notice(3, 42.5));
  ok = window->RenderToPng(out / "window-installing.png") && ok;

  // A download that fails: the line turns red where the bar stood.
  GetGlobalConfig().error_code = 2;
  window->OnInstallCtrl(Notice(100));
  ok = window->RenderToPng(out / "window-failed.png") && ok;
  window.reset();

  // The end of a run: every component in place, just before the window hands over.
  GetGlobalConfig().error_code = 0;
  window = InstallWindow::Create(services);
  if (!window->Open()) return 1;
  host.Click(*window, "authorize_option");
  window->OnClickInstall();
  window->OnInstallCtrl(Notice(5));
  window->OnInstallCtrl(Notice(6));
  window->OnInstallCtrl(Notice(7));
  ok = window->RenderToPng(out / "window-finished.png") && ok;
  window->StopInstallTaskOnce();
  window.reset();
  server.stop();
  listener.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
