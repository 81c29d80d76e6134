// The skin archive and the skins: what the windows look up must be there, laid out as the
// skin tables say.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kits/uikit/painter.h"
#include "kits/uikit/resources.h"
#include "kits/uikit/skin.h"
#include "kits/uikit/window.h"
#include "tests/support/uikit/kit_fixture.h"

namespace {

using testing_support::KitTest;
using uikit::Rect;

// A window that only names its skin file; Create loads that skin and builds its controls.
class SkinWindow : public uikit::Window {
 public:
  explicit SkinWindow(std::string skin) : skin_(std::move(skin)) {}
  std::string GetWindowClassName() const override { return "skin_test"; }
  // The only override that varies between tests.
  std::string GetSkinFile() const override { return skin_; }

 private:
  std::string skin_;
};

// The four skins; the archive test below expects them first, in this order.
const char* kSkins[] = {"kestri_install_feedback_box.xml", "kestri_install_messagebox.xml",
                        "kestri_install_sdk_ui.xml", "kestri_install_ui.xml"};

TEST_F(KitTest, EverySkinParses) {
  for (const char* name : kSkins) {
    // Taken from the resource archive, not from the file system.
    auto xml = uikit::LoadResource(name);
    ASSERT_TRUE(xml) << name;
    std::string error;
    // The error text says why a skin fails and is shown with the file's name.
    auto skin = uikit::ParseSkin(std::string(xml->begin(), xml->end()), &error);
    EXPECT_TRUE(skin) << name << ": " << error;
  }
}

// Only the first five entries are checked in order; the pictures after them are compared as a map,
// so every picture must be present at its size and no other entry may appear.
TEST_F(KitTest, ArchiveHoldsTheListedEntriesInOrderAtTheirSizes) {
  const std::map<std::string, uikit::Size> images = {
      {"img/app_logo.png", {104, 104}}, {"img/arrow.png", {39, 28}},
      {"img/bkg_custom_install.png", {664, 596}}, {"img/bkg_main.png", {664, 480}},
      {"img/bkg_message.png", {464, 220}}, {"img/bkg_sdk_main.png", {606, 412}},
      {"img/browse_btn_hover.png", {72, 28}}, {"img/browse_btn_normal.png", {72, 28}},
      {"img/cancel_btn_hover.png", {112, 40}}, {"img/cancel_btn_normal.png", {112, 40}},
      {"img/carousel_0.png", {664, 355}}, {"img/carousel_1.png", {664, 355}},
      {"img/carousel_2.png", {664, 355}}, {"img/carousel_3.png", {664, 355}},
      {"img/carousel_disable_btn.png", {12, 12}}, {"img/carousel_enable_btn.png", {12, 12}},
      {"img/close_btn_hover.png", {16, 16}}, {"img/close_btn_normal.png", {16, 16}},
      {"img/confirm_btn_hover.png", {112, 40}}, {"img/confirm_btn_normal.png", {112, 40}},
      {"img/custom_install_edit.png", {614, 32}}, {"img/expand_down_btn_hover.png", {16, 16}},
      {"img/expand_down_btn_normal.png", {16, 16}}, {"img/expand_up_btn_hover.png", {16, 16}},
      {"img/expand_up_btn_normal.png", {16, 16}}, {"img/feedback_icon.png", {17, 17}},
      {"img/icon_background.png", {312, 312}}, {"img/main_app_btn_disable.png", {148, 42}},
      {"img/main_app_btn_hover.png", {148, 42}}, {"img/main_app_btn_normal.png", {148, 42}},
      {"img/minimum_btn_hover.png", {16, 16}}, {"img/minimum_btn_normal.png", {16, 16}},
      {"img/normal_opt.png", {16, 16}}, {"img/select_opt.png", {16, 16}},
      {"img/process_light.png", {614, 4}}, {"img/process_normal.png", {614, 4}},
      {"img/sdk_cancel_btn_hover.png", {136, 48}}, {"img/sdk_cancel_btn_normal.png", {136, 48}},
      {"img/sdk_confirm_btn_disable.png", {136, 48}}, {"img/sdk_confirm_btn_hover.png", {136, 48}},
      {"img/sdk_confirm_btn_normal.png", {136, 48}}, {"img/sdk_rjf.png", {104, 104}},
      {"img/rjf_title.png", {88, 16}}};
  // Guards the table: std::map drops a repeated key silently, so a duplicate would show up as a
  // count other than 43.
  ASSERT_EQ(images.size(), 43u);
  const std::vector<std::string> entries = uikit::ResourceZipEntries();
  ASSERT_GE(entries.size(), 5u);
  // Four skins, then the "img/" folder entry itself.
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 5),
            (std::vector<std::string>{"kestri_install_feedback_box.xml", "kestri_install_messagebox.xml",
                                      "kestri_install_sdk_ui.xml", "kestri_install_ui.xml", "img/"}));
  std::map<std::string, uikit::Size> found;
  // Every entry past the folder entry must decode as a picture.
  for (std::size_t i = 5; i < entries.size(); ++i) {
    auto size = uikit::ImageSize(entries[i]);
    ASSERT_TRUE(size) << entries[i] << " is not a picture";
    found[entries[i]] = *size;
  }
  // Map equality fails alike on a missing, extra or resized picture.
  EXPECT_EQ(found, images);
}

// The pictures in the first list must be in the archive; those in the second must not.
TEST_F(KitTest, MainButtonPicturesOutsideAppModeAreNotInTheArchive) {
  for (const char* name : {"img/bkg_custom_install.png", "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png",
                           "img/main_app_btn_normal.png", "img/main_app_btn_hover.png", "img/main_app_btn_disable.png",
                           "img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png", "img/carousel_3.png"}) {
    EXPECT_TRUE(uikit::LoadResource(name)) << name;
  }
  for (const char* name : {"img/main_btn_normal.png", "img/main_btn_hover.png", "img/main_btn_disable.png",
                           "img/rjf.png", "img/rjf_logo_tag_deviro.png"}) {
    EXPECT_FALSE(uikit::LoadResource(name)) << name;
  }
}

enum class Kind { kContainer, kLabel, kButton, kOption, kEdit, kProgress };

// Maps a Kind to the control class the windows cast to.
bool IsKind(uikit::Control* c, Kind kind) {
  switch (kind) {
    case Kind::kContainer: return dynamic_cast<uikit::Container*>(c) != nullptr;
    case Kind::kLabel: return dynamic_cast<uikit::Label*>(c) != nullptr;
    // An Option must not pass as a plain button, so a skin that swaps one for the other fails.
    case Kind::kButton: return dynamic_cast<uikit::Button*>(c) != nullptr && dynamic_cast<uikit::Option*>(c) == nullptr;
    case Kind::kOption: return dynamic_cast<uikit::Option*>(c) != nullptr;
    case Kind::kEdit: return dynamic_cast<uikit::Edit*>(c) != nullptr;
    case Kind::kProgress: return dynamic_cast<uikit::Progress*>(c) != nullptr;
  }
  // Reached only for a value outside the enum.
  return false;
}

TEST_F(KitTest, EveryControlTheWindowsLookUpExistsWithItsType) {
  // For each skin, each name a window looks up and the class it expects there.
  const std::map<std::string, std::vector<std::pair<const char*, Kind>>> lookups = {
      {"kestri_install_ui.xml",
       {{"main_card", Kind::kContainer}, {"close_btn", Kind::kButton}, {"install_start_card", Kind::kContainer},
        {"install_btn", Kind::kButton}, {"authorize_option", Kind::kOption}, {"agreement_label", Kind::kButton},
        {"policy_label", Kind::kButton}, {"installing_card", Kind::kContainer},
        {"installing_precent_label", Kind::kLabel}, {"installing_progress", Kind::kProgress},
        {"mini_btn", Kind::kButton}, {"display_card", Kind::kContainer}, {"main_display_card", Kind::kContainer},
        {"main_logo_card", Kind::kContainer}, {"app_logo_card", Kind::kContainer}, {"app_label", Kind::kLabel},
        {"app_install_name_label", Kind::kLabel}, {"app_install_tips_label", Kind::kLabel},
        {"installing_display_card", Kind::kContainer}, {"carousel_0_btn", Kind::kButton},
        {"carousel_1_btn", Kind::kButton}, {"carousel_2_btn", Kind::kButton}, {"carousel_3_btn", Kind::kButton},
        {"expand_btn", Kind::kButton}, {"expand_label", Kind::kButton}, {"custom_install_card", Kind::kContainer},
        {"options_panel", Kind::kContainer}, {"browse_label", Kind::kLabel}, {"browse_layout", Kind::kContainer},
        {"install_path_edit", Kind::kEdit}, {"browse_btn", Kind::kButton}, {"start_menu_option", Kind::kOption},
        {"desktop_link_option", Kind::kOption}, {"auto_start_option", Kind::kOption},
        {"feedback_icon", Kind::kButton}, {"feedback_label", Kind::kButton}, {"title_tag_label", Kind::kLabel},
        {"main_logo_tag_label", Kind::kLabel}, {"installing_brand_hint", Kind::kLabel}}},
      {"kestri_install_messagebox.xml",
       {{"close_btn", Kind::kButton}, {"confirm_btn", Kind::kButton}, {"cancel_btn", Kind::kButton},
        {"title_label", Kind::kLabel}, {"content_label", Kind::kLabel}, {"feedback_icon", Kind::kButton},
        {"feedback_label", Kind::kButton}}},
      {"kestri_install_feedback_box.xml",
       {{"close_btn", Kind::kButton}, {"joinpellow_btn", Kind::kButton}, {"forum_btn", Kind::kButton},
        {"diagnosis_option", Kind::kOption}, {"content_label", Kind::kLabel}}},
      {"kestri_install_sdk_ui.xml",
       {{"main_card", Kind::kContainer}, {"close_btn", Kind::kButton}, {"install_start_card", Kind::kContainer},
        {"install_btn", Kind::kButton}, {"authorize_option", Kind::kOption}, {"agreement_label", Kind::kButton},
        {"policy_label", Kind::kButton}, {"installing_card", Kind::kContainer},
        {"installing_precent_label", Kind::kLabel}, {"installing_progress", Kind::kProgress},
        {"app_label", Kind::kLabel}}},
  };
  for (const auto& [skin, names] : lookups) {
    // A fresh window per skin; Create with no parent is enough to build the control tree.
    SkinWindow window(skin);
    ASSERT_TRUE(window.Create(nullptr, "t")) << skin;
    for (const auto& [name, kind] : names) {
      uikit::Control* c = window.FindControl(name);
      ASSERT_NE(c, nullptr) << skin << ": " << name;
      // TypeName says what the skin made instead.
      EXPECT_TRUE(IsKind(c, kind)) << skin << ": " << name << " is a " << c->TypeName();
    }
  }
}

// Rectangles worked out by hand from the skin tables (client coordinates, 664 x 480).
TEST_F(KitTest, MainWindowStartCardLayout) {
  // Laid out at the skin's own size, so the table's rectangles are client coordinates.
  SkinWindow window("kestri_install_ui.xml");
  ASSERT_TRUE(window.Create(nullptr, "t"));
  // As the install window does at start-up.
  window.FindControl("title_tag_label")->SetVisible(false);
  window.FindControl("main_logo_tag_label")->SetVisible(false);
  // The 340 px left padding puts the minimize button at 602, 32 px left of the close button at
  // 634.
  window.FindControl("mini_btn")->SetPadding({340, 16, 0, 0});
  window.UpdateLayout();
  // Worked example: the install button is 148 wide, so (664 - 148) / 2 = 258 and it ends at 406;
  // 42 tall, it runs from 284 to 326.
  const std::map<std::string, Rect> expected = {
      {"main_card", {0, 0, 664, 480}},
      {"display_card", {0, 0, 664, 355}},
      {"title_bar", {0, 0, 664, 32}},
      {"service_notice_label", {112, 18, 262, 34}},
      {"mini_btn", {602, 16, 618, 32}},
      {"close_btn", {634, 16, 650, 32}},
      {"main_display_card", {0, 32, 664, 355}},
      {"main_logo_card", {0, 100, 664, 260}},
      {"install_btn", {258, 284, 406, 326}},  // 148 x 42, 258 px from its card's left edge
      {"install_start_card", {0, 427, 664, 449}},
      {"authorize_option", {32, 430, 48, 446}},
      {"agreement_label", {132, 427, 196, 449}},
      {"policy_label", {196, 427, 260, 449}},
      {"expand_btn", {522, 431, 538, 447}},
  };
  for (const auto& [name, rect] : expected) {
    uikit::Control* c = window.FindControl(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->pos(), rect) << name << " at " << c->pos().left << "," << c->pos().top << "," << c->pos().right
                              << "," << c->pos().bottom;
  }
  // Sized by its text ("自定义安装", 14 px): starts after the expand button's right padding.
  const Rect& label = window.FindControl("expand_label")->pos();
  // 546 is 8 px past the expand button's right edge at 538.
  EXPECT_EQ(label.left, 546);
  EXPECT_GT(label.width(), 50);
  // Wide enough for its text, yet leaving 24 px before the window's right edge.
  EXPECT_LE(label.right + 24, 664);
  // Hidden cards take no room; shown, the app logo card replaces the main one at its place.
  window.FindControl("main_logo_card")->SetVisible(false);
  window.FindControl("app_logo_card")->SetVisible(true);
  window.UpdateLayout();
  // 162 px tall from 126, against the main card's 160 from 100, so the install button below moves
  // down 28 px, from 284 to 312.
  EXPECT_EQ(window.FindControl("app_logo_card")->pos(), (Rect{0, 126, 664, 288}));
  // 104 wide and centred: (664 - 104) / 2 = 280.
  EXPECT_EQ(window.FindControl("app_label")->pos(), (Rect{280, 126, 384, 230}));
  EXPECT_EQ(window.FindControl("install_btn")->pos(), (Rect{258, 312, 406, 354}));
}

TEST_F(KitTest, MessageBoxLayout) {
  SkinWindow window("kestri_install_messagebox.xml");
  ASSERT_TRUE(window.Create(nullptr, "t"));
  // Unlike the main window, nothing is changed first; the skin's own layout is measured.
  window.UpdateLayout();
  // The title and the button row share what the fixed rows leave: (220 - 132) / 2 each.
  const std::map<std::string, Rect> expected = {
      {"close_btn", {432, 16, 448, 32}},   {"title_label", {32, 34, 32, 78}},
      {"content_label", {32, 86, 432, 164}}, {"feedback_icon", {32, 176, 49, 193}},
      {"feedback_label", {51, 176, 126, 193}}, {"confirm_btn", {212, 164, 324, 204}},
      {"cancel_btn", {332, 164, 444, 204}},
  };
  for (const auto& [name, rect] : expected) {
    uikit::Control* c = window.FindControl(name);
    ASSERT_NE(c, nullptr) << name;
    // Only the title's rows are checked: 34 to 78 is its 44 px share; its width is not compared.
    if (name == "title_label") {
      EXPECT_EQ(c->pos().top, rect.top);
      EXPECT_EQ(c->pos().bottom, rect.bottom);
      continue;
    }
    EXPECT_EQ(c->pos(), rect) << name << " at " << c->pos().left << "," << c->pos().top << "," << c->pos().right
                              << "," << c->pos().bottom;
  }
}

// Each bad skin must fail and name its reason in the error text.
TEST(SkinParse, RejectsUnknownElementsAttributesAndBadValues) {
  struct Case {
    const char* xml;
    const char* why;
  } cases[] = {
      {"<Window size=\"10,10\"><Slider/></Window>", "unknown control"},
      {"<Window size=\"10,10\"><Label colour=\"#ff000000\"/></Window>", "bad attribute colour"},
      {"<Window size=\"10,10\"><Label textcolor=\"blue\"/></Window>", "bad attribute textcolor"},
      {"<Window size=\"10,10\"><Label padding=\"1,2,3\"/></Window>", "bad attribute padding"},
      // Past any window measure: the layout's sums would overflow.
      {"<Window size=\"10,10\"><Label height=\"2147483647\"/></Window>", "bad attribute height"},
      {"<Window size=\"10,10\"><Label padding=\"0,65537,0,0\"/></Window>", "bad attribute padding"},
      {"<Window><Label/></Window>", "no size"},
      {"<Window size=\"10,10\"><Label><Label/></Label></Window>", "cannot hold"},
      {"<Window size=\"10,10\"><Label/><Label/></Window>", "more than one root"},
      {"<Window size=\"10,10\"><Label>", "XML"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Failure alone is not enough: the reason must match too.
    EXPECT_FALSE(uikit::ParseSkin(c.xml, &error)) << c.xml;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.xml << " -> " << error;
  }
}

TEST(SkinParse, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string xml = "<Window size=\"10,10\">";
    for (int i = 0; i < depth; ++i) xml += "<Container>";
    for (int i = 0; i < depth; ++i) xml += "</Container>";
    return xml + "</Window>";
  };
  std::string error;
  // 64 nested containers inside the window still parse; 65 do not.
  EXPECT_TRUE(uikit::ParseSkin(nested(64), &error)) << error;
  // One level more names the depth in its error.
  EXPECT_FALSE(uikit::ParseSkin(nested(65), &error));
  EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
  // Deep enough to overflow the stack without the bound.
  EXPECT_FALSE(uikit::ParseSkin(nested(200000), &error));
}

// A prefix of "#", "0x" or none is accepted, hex case does not matter, and six digits get an alpha
// of ff; five digits, non-hex digits, an empty text or a bare prefix give nullopt.
TEST(SkinParse, ColourSpellings) {
  struct Case {
    const char* text;
    std::optional<uikit::Color> color;
  } cases[] = {
      {"#ff333333", 0xff333333}, {"0xff262626", 0xff262626}, {"ff4d4d4d", 0xff4d4d4d}, {"#ffA9A9A9", 0xffa9a9a9},
      {"#858585", 0xff858585},   {"0x00ffffff", 0x00ffffff}, {"#12345", std::nullopt}, {"#gg000000", std::nullopt},
      {"", std::nullopt},        {"0x", std::nullopt},
  };
  // nullopt compares equal only to nullopt, so a rejected text that parses anyway fails here.
  for (const Case& c : cases) EXPECT_EQ(uikit::ParseColor(c.text), c.color) << c.text;
}

}  // namespace
