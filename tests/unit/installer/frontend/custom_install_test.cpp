// The custom-install card: the three options written into the install settings as they are
// clicked, and the install folder chosen through the kit's folder picker and tested on a
// fixture of volumes (solid-state advice, removable or foreign file system advice, a folder
// that cannot be made, a folder other users can change).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/frontend/install_window.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/sandbox.h"
#include "tests/support/uikit/kit_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::volumes::FixtureDiskFacts;
using platform::volumes::Volume;

class CustomInstall : public testing_support::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    base::ProductPaths::Instance().Init("Kestrim");
    root_ = testing_support::SandboxRootOfTest();
    GlobalConfig& c = GetGlobalConfig();
    c.install_config.create_start_menu_link = 1;
    c.install_config.create_desktop_link = 1;
    c.install_config.auto_start_market = 0;
    c.install_dir.Set(root_ / "opt/Quorvix/Kestrim");
    c.preferred_ssd_letter = kSsd;
    c.ssd_letters = {root_, kSsd};
  }
  void TearDown() override {
    if (window) window->StopInstallTaskOnce();
  }

  // The sandbox root is a solid-state ext4 volume. The hard disk, the USB stick and the FAT
  // partition have short mount points of their own, so that the advice names them whole
  // whatever the length of the sandbox root's; nothing is made below them.
  void Open() {
    auto volume = [](fs::path mount, std::string fs_type, bool rotational, std::string bus) {
      Volume v;
      v.mount_point = std::move(mount);
      v.fs_type = std::move(fs_type);
      v.rotational = rotational;
      v.bus = std::move(bus);
      return v;
    };
    WindowServices s;
    s.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };
    s.disk_facts = std::make_shared<FixtureDiskFacts>(std::vector<Volume>{
        volume(root_, "ext4", false, "nvme"), volume(kHdd, "xfs", true, "ata"),
        volume(kUsb, "ext4", false, "usb"), volume(kFat, "vfat", false, "ata"),
        volume(LongMount("slow"), "xfs", true, "ata"), volume(LongMount("stick"), "ext4", false, "usb")});
    window = InstallWindow::Create(s);
    ASSERT_TRUE(window->Open());
    ASSERT_TRUE(fake->Click(*window, "expand_btn"));
    ASSERT_EQ(window->page().card_id, "custom_install_card");
  }
  // A mount point far too long for one line of the message box.
  fs::path LongMount(const std::string& kind) const {
    return root_ / "media" / (kind + "-start-" + std::string(150, 'm') + "-" + kind + "-end");
  }
  std::string Edit() { return window->FindControl("install_path_edit")->GetText(); }
  // The next message box: remembers its texts and confirms.
  void AnswerBox() {
    fake->Then([this] {
      uikit::Window* box = fake->TopWindow();
      ASSERT_NE(box, window.get());
      const uikit::Control& content = *box->FindControl("content_label");
      boxes.push_back(box->FindControl("title_label")->GetText() + "|" + content.GetText());
      fits.push_back(box->TextFits(content, content.GetText()));
      fake->Click(*box, "confirm_btn");
    });
  }
  std::vector<std::string> Clicks(const std::string& element) {
    std::vector<std::string> setups;
    for (const auto& e : sink.events("dt_clck")) {
      if (e.params.at("element_id") != element) continue;
      EXPECT_EQ(e.params.at("card_id"), "custom_install_card");
      setups.push_back(e.params.count("setup") ? e.params.at("setup") : "");
    }
    return setups;
  }

  const fs::path kSsd = "/srv/ssd", kHdd = "/srv/hdd", kUsb = "/srv/usb", kFat = "/srv/fat";
  testing_support::RecordingSink sink;
  fs::path root_;
  std::shared_ptr<InstallWindow> window;
  std::vector<std::string> boxes;
  std::vector<bool> fits;  // each box's content kept to its label
};

TEST_F(CustomInstall, EachOptionClickIsWrittenAtOnce) {
  Open();
  const InstallConfig& settings = GetGlobalConfig().install_config;
  ASSERT_TRUE(fake->Click(*window, "start_menu_option"));
  EXPECT_EQ(settings.create_start_menu_link, 0u);
  ASSERT_TRUE(fake->Click(*window, "auto_start_option"));
  EXPECT_EQ(settings.auto_start_market, 1u);
  EXPECT_FALSE(GetGlobalConfig().desktop_link_checked);
  // Twice: back where it started, but the user did touch it.
  ASSERT_TRUE(fake->Click(*window, "desktop_link_option"));
  EXPECT_EQ(settings.create_desktop_link, 0u);
  ASSERT_TRUE(fake->Click(*window, "desktop_link_option"));
  EXPECT_EQ(settings.create_desktop_link, 1u);
  EXPECT_TRUE(GetGlobalConfig().desktop_link_checked);
  EXPECT_EQ(Clicks("start_menu_option"), (std::vector<std::string>{"disable"}));
  EXPECT_EQ(Clicks("auto_start_option"), (std::vector<std::string>{"enable"}));
  EXPECT_EQ(Clicks("desktop_link_option"), (std::vector<std::string>{"disable", "enable"}));
}

TEST_F(CustomInstall, TheChosenFolderIsTestedOnItsVolume) {
  const std::string start = (root_ / "opt/Quorvix/Kestrim").string();
  std::ofstream(root_ / "file") << "x";
  const struct {
    const char* name;
    std::optional<fs::path> picked;
    std::string edit;
    std::vector<std::string> boxes;
  } cases[] = {
      {"cancelled", std::nullopt, start, {}},
      {"solid_state", root_ / "apps", (root_ / "apps/Kestrim").string(), {}},
      {"hard_disk", kHdd / "apps", (kHdd / "apps/Kestrim").string(),
       {"安装建议|该目录位于机械硬盘" + kHdd.string() + "盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘" +
        kSsd.string() + "盘，以获得更流畅的体验"}},
      {"usb", kUsb / "apps", start,
       {"安装建议|该目录所在的" + kUsb.string() +
        "盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"}},
      {"fat", kFat, start,
       {"安装建议|该目录所在的" + kFat.string() +
        "盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"}},
      {"cannot_be_made", root_ / "file/apps", start, {}},
      {"others_can_change", root_ / "open/apps", start,
       {"安装建议|该目录可被其他用户更改，安装在这里可能导致程序被替换，建议选择其他目录（仅管理员可更改的目录，如默认安装目录）"}},
  };
  fs::create_directories(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0777));
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->FindControl("install_path_edit")->SetText(start);
    boxes.clear();
    fake->SetFolderAnswer(c.picked);
    if (!c.boxes.empty()) AnswerBox();
    ASSERT_TRUE(fake->Click(*window, "browse_btn"));
    EXPECT_EQ(Edit(), c.edit);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(fake->pending_steps(), 0u);
    // Root makes the folder when the install starts, not when it is checked.
    if (c.picked) {
      EXPECT_FALSE(fs::exists(*c.picked));
    }
  }
  EXPECT_EQ(Clicks("browse_btn").size(), std::size(cases));
  for (std::size_t i = 0; i < fits.size(); ++i) EXPECT_TRUE(fits[i]) << "box " << i << " overflows its label";
}

// A long mount point gives way in its middle, so that the advice keeps to its label and the
// buttons below stay clear; both of its ends are still shown.
TEST_F(CustomInstall, ALongMountPointIsCutInItsMiddle) {
  Open();
  for (const std::string kind : {"slow", "stick"}) {
    SCOPED_TRACE(kind);
    boxes.clear();
    fits.clear();
    fake->SetFolderAnswer(LongMount(kind) / "apps");
    AnswerBox();
    ASSERT_TRUE(fake->Click(*window, "browse_btn"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(fits[0]) << boxes[0];
    const std::string& text = boxes[0];
    const std::string mount = LongMount(kind).string();
    const std::string head = kind == "slow" ? "安装建议|该目录位于机械硬盘" : "安装建议|该目录所在的";
    EXPECT_TRUE(text.starts_with(head + mount.substr(0, 10))) << text;
    EXPECT_NE(text.find("…"), std::string::npos) << text;
    EXPECT_NE(text.find("m-" + kind + "-end盘"), std::string::npos) << text;
    EXPECT_EQ(text.find(mount), std::string::npos) << text;
    // The solid-state drive's short mount point stays whole.
    if (kind == "slow") {
      EXPECT_NE(text.find("建议选择固态硬盘" + kSsd.string() + "盘"), std::string::npos) << text;
    }
  }
}

TEST_F(CustomInstall, WithoutASolidStateChoiceNoAdviceIsShown) {
  GetGlobalConfig().preferred_ssd_letter.clear();
  Open();
  fake->SetFolderAnswer(kHdd / "apps");
  ASSERT_TRUE(fake->Click(*window, "browse_btn"));
  EXPECT_EQ(fake->windows().size(), 1u);  // no box
  EXPECT_EQ(Edit(), (kHdd / "apps/Kestrim").string());
}

}  // namespace
