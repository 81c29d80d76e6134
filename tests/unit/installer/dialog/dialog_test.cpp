// The message box and the feedback box on the fake host: results, reports, the quiet
// installer-state message and the links; and both drawn to PNG without a display.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/url_scheme.h"
#include "installer/dialog/dialog_services.h"
#include "installer/dialog/feedback_tip_box.h"
#include "installer/services/installer_state.h"
#include "installer/dialog/link_opener.h"
#include "installer/dialog/tiny_message_box.h"
#include "report/installer_events.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/sandbox.h"
#include "tests/support/uikit/kit_fixture.h"

namespace {

using testing_support::KitTest;

// One installer-state message as passed to the transport; the defaulted == lets a whole expected
// sequence be compared at once.
struct Sent {
  int to;
  int msg_id;
  std::string data;
  bool handle_self;
  bool global;
  bool operator==(const Sent&) const = default;
};

// Fixture that wires the boxes to recorders: link openings go to opened, installer-state messages
// go to sent, and events go to sink.
class DialogTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    dialog::DialogServices services;
    // The dialog context and the event layer's run facts are set to the same error code 3 and the
    // same 1234 ms duration, so values checked in events are consistent whichever source a box
    // uses.
    services.context = [] {
      dialog::DialogContext c;
      c.sdk_product = "Tollvex";
      c.error_code = 3;
      c.run_duration_ms = 1234;
      return c;
    };
    // Records the link with " +diag" when the diagnosis copy is asked for, so tests can tell
    // whether the diagnosis option was on.
    services.open_url_and_copy_diagnosis = [this](const std::string& link, bool copy) {
      opened.push_back(link + (copy ? " +diag" : ""));
    };
    // A feedback-page opening is recorded as page, with the same +diag marker.
    services.open_feedback_page = [this](bool copy) { opened.push_back(copy ? "page +diag" : "page"); };
    dialog::SetDialogServices(services);
    // The boxes' events take the run's facts from the event layer, as every event does.
    kestrim_report::SetRunFactsSource([] {
      kestrim_report::RunFacts f;
      f.error_code = 3;
      // Stored as 12,340,000 ticks, at 10,000 ticks per millisecond, which equals the context's
      // 1234 ms.
      f.duration_ticks = 1234 * 10'000;
      return f;
    });
    SetInstallerStateTransport([this](int to, int msg, const std::string& data, bool self, bool global) {
      sent.push_back({to, msg, data, self, global});
      return false;  // no peer: the box does not care
    });
  }

  // Shows a box whose first step clicks the given controls in turn.
  uint32_t ShowBox(std::vector<std::string> clicks, const std::string& cancel = "取消") {
    // fake->Then queues a step that runs once the box is up, so clicks reach the box while
    // ShowTinyMessageBox is still blocking.
    fake->Then([this, clicks] {
      uikit::Window* w = fake->TopWindow();
      ASSERT_NE(w, nullptr);
      for (const std::string& c : clicks) {
        // wm-close stands for a close request from the window manager rather than a click on any
        // control.
        if (c == "wm-close") fake->RequestClose(*w);
        else fake->Click(*w, c);
      }
    });
    // The arguments are, in order: card id, source card id, title, content, group, confirm text
    // and cancel text.
    return dialog::ShowTinyMessageBox(nullptr, "quit_install_card", "install_start_card", "退出安装",
                                      "确定要退出安装澄岚软件坊程序吗？", group, "退出", cancel);
  }

  // Member order matters: the sink is built before any box can report.
  testing_support::RecordingSink sink;
  data::PellowGroupCfg group{"123456789", "https://group.example.test/join?k=abcd"};
  std::vector<std::string> opened;
  std::vector<Sent> sent;
};

TEST_F(DialogTest, MessageBoxResultsReportsAndTheCancelInstallMessage) {
  const std::string cancel_text = R"({"product_id":"Tollvex","state":"cancel_install"})";
  struct Case {
    std::vector<std::string> clicks;
    uint32_t result;
    std::string element;  // the reported click, if any
    bool sends_cancel_install;
  } cases[] = {
      {{"confirm_btn", "confirm_btn"}, 1, "confirm_btn", true},  // a second click finds it disabled
      {{"cancel_btn"}, 2, "cancel_btn", false},
      {{"close_btn"}, 8, "close_btn", false},
      {{"wm-close"}, 0, "", false},  // never taken for "confirm"
  };
  // Results are 1 for confirm, 2 for cancel, 8 for the close button and 0 for a window-manager
  // close. Only confirm sends the cancel-install state, and only confirm's click carries
  // duration_time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Cleared per case so each case sees only its own messages; click events are compared by count
    // against before.
    sent.clear();
    const std::size_t before = sink.events("dt_clck").size();
    EXPECT_EQ(ShowBox(c.clicks), c.result);
    auto clicks = sink.events("dt_clck");
    // A window-manager close reports no click; every other case reports exactly one, even when
    // confirm was clicked twice.
    ASSERT_EQ(clicks.size() - before, c.element.empty() ? 0u : 1u);
    if (!c.element.empty()) {
      const auto& p = clicks.back().params;
      EXPECT_EQ(p.at("element_id"), c.element);
      EXPECT_EQ(p.at("card_id"), "quit_install_card");
      EXPECT_EQ(p.at("source_card_id"), "install_start_card");
      EXPECT_EQ(p.at("page_id"), "popup_install");
      EXPECT_EQ(p.at("error_code"), "3");
      EXPECT_EQ(p.count("duration_time"), c.element == "confirm_btn" ? 1u : 0u);
    }
    if (c.sends_cancel_install) {
      // The cancel-install state is sent twice with the same text: first with global true, then
      // with global false.
      EXPECT_EQ(sent, (std::vector<Sent>{{20001, 80005, cancel_text, true, true}, {20001, 80005, cancel_text, true, false}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(DialogTest, ExposureOfEveryElementAtStartAndEnd) {
  // A cancel click gives 2.
  EXPECT_EQ(ShowBox({"cancel_btn"}), 2u);
  // Both the start and end exposure events list all five elements in this order, each tagged with
  // the source card.
  const std::vector<std::string> elements = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                             "feedback_icon"};
  for (const char* code : {"dt_imp", "dt_imp_end"}) {
    auto events = sink.events(code);
    ASSERT_EQ(events.size(), elements.size()) << code;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(events[i].params.at("element_id"), elements[i]);
      EXPECT_EQ(events[i].params.at("source_card_id"), "install_start_card");
    }
  }
  // The end comes after the click.
  const auto all = sink.events();
  EXPECT_EQ(all.back().code, "dt_imp_end");
}

TEST_F(DialogTest, ButtonRulesForEmptyTexts) {
  // With an empty cancel text, the cancel button is hidden and confirm takes a left padding of
  // 196. The confirm button's left edge moves right by exactly that amount, to 126 + 196.
  fake->Then([this] {
    uikit::Window* w = fake->TopWindow();
    w->UpdateLayout();
    EXPECT_FALSE(w->FindControl("cancel_btn")->IsVisible());
    EXPECT_EQ(w->FindControl("confirm_btn")->padding(), (uikit::Rect{196, 0, 0, 0}));
    EXPECT_EQ(w->FindControl("confirm_btn")->pos().left, 126 + 196);
    EXPECT_EQ(w->FindControl<uikit::Button>("confirm_btn")->GetText(), "退出");
    fake->Click(*w, "confirm_btn");
  });
  // A click on confirm still gives 1.
  EXPECT_EQ(dialog::ShowTinyMessageBox(nullptr, "install_failed_card", "installing_card", "t", "c", group, "退出", ""), 1u);

  // With both texts empty, neither button shows, a click on the hidden confirm is refused, and
  // only the close button can end the box, with result 8.
  fake->Then([this] {
    uikit::Window* w = fake->TopWindow();
    EXPECT_FALSE(w->FindControl("confirm_btn")->IsVisible());
    EXPECT_FALSE(w->FindControl("cancel_btn")->IsVisible());
    EXPECT_FALSE(fake->Click(*w, "confirm_btn"));
    fake->Click(*w, "close_btn");
  });
  EXPECT_EQ(dialog::ShowTinyMessageBox(nullptr, "lite_version_refuse_card", "install_start_card", "环境检测不支持",
                                       "当前设备无法运行软件，期待您再次回来", group, "", ""),
            8u);
}

TEST_F(DialogTest, ABoxGivenNoGroupOffersTheBuiltInOne) {
  // The start-up box for a second installer passes a default-made group.
  const data::PellowGroupCfg builtin{};
  // A default-made group carries a 9-digit number and an https link. The offsets below check its
  // parts' lengths from the lengths of the fixed markers.
  EXPECT_EQ(builtin.number.size(), 9u);
  EXPECT_EQ(builtin.link.rfind("https://", 0), 0u);
  const std::size_t wv = builtin.link.find("?_wv=1027&k=");
  const std::size_t auth = builtin.link.find("&authKey=");
  const std::size_t tail = builtin.link.find("&noverify=0&group_code=" + builtin.number);
  ASSERT_NE(wv, std::string::npos);
  ASSERT_NE(auth, std::string::npos);
  ASSERT_NE(tail, std::string::npos);
  // 12 is the length of ?_wv=1027&k=, so the text between it and &authKey= is 32 characters.
  EXPECT_EQ(auth - (wv + 12), 32u);   // the group key
  // 9 is the length of &authKey=, so 70 characters lie between it and the tail.
  EXPECT_EQ(tail - (auth + 9), 70u);  // the authorisation key
  // 23 is the length of &noverify=0&group_code=, and the group number ends the link.
  EXPECT_EQ(tail + 23 + builtin.number.size(), builtin.link.size());

  // Two steps are queued: the feedback link opens the built-in link with the diagnosis copy, then
  // confirm closes the box with result 1.
  fake->Then([this] { fake->Click(*fake->TopWindow(), "feedback_label"); });
  fake->Then([this] { fake->Click(*fake->TopWindow(), "confirm_btn"); });
  EXPECT_EQ(dialog::ShowTinyMessageBox(nullptr, "existing_install_card", "none_card", "下载提示", "c",
                                       data::PellowGroupCfg{}, "确认", ""),
            1u);
  // Exactly one opening, of the built-in link, with the diagnosis marker.
  EXPECT_EQ(opened, std::vector<std::string>{builtin.link + " +diag"});

  // A deployment names its own group.
  setenv("KESTRIM_PELLOW_GROUP_NUMBER", "111222333", 1);
  setenv("KESTRIM_PELLOW_GROUP_LINK", "https://group.example.test/own", 1);
  EXPECT_EQ(data::PellowGroupCfg{}.number, "111222333");
  EXPECT_EQ(data::PellowGroupCfg{}.link, "https://group.example.test/own");
  // Unset again so later default-made groups get the built-in values.
  unsetenv("KESTRIM_PELLOW_GROUP_NUMBER");
  unsetenv("KESTRIM_PELLOW_GROUP_LINK");
}

TEST_F(DialogTest, FeedbackLinkKeepsTheBoxOpenAndCanBeRepeated) {
  // Each queued step runs in turn while the same box stays open: two feedback clicks, then a third
  // followed by cancel.
  fake->Then([this] { fake->Click(*fake->TopWindow(), "feedback_label"); });
  fake->Then([this] { fake->Click(*fake->TopWindow(), "feedback_icon"); });
  fake->Then([this] {
    uikit::Window* w = fake->TopWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->IsOpen());
    fake->Click(*w, "feedback_label");
    fake->Click(*w, "cancel_btn");
  });
  EXPECT_EQ(dialog::ShowTinyMessageBox(nullptr, "quit_install_card", "installing_card", "t", "c", group, "退出", "取消"),
            2u);
  // Three feedback clicks give three openings of the group link, each with the diagnosis copy.
  EXPECT_EQ(opened, std::vector<std::string>(3, group.link + " +diag"));
  std::vector<std::string> elements;
  for (auto& e : sink.events("dt_clck")) elements.push_back(e.params.at("element_id"));
  EXPECT_EQ(elements, (std::vector<std::string>{"feedback_label", "feedback_icon", "feedback_label", "cancel_btn"}));
}

TEST_F(DialogTest, FeedbackBoxResultsAndTheDiagnosisOption) {
  // The diagnosis option starts enabled; clicking the option turns it off, but clicking its label
  // does not. Join gives 1 and opens the group link; the forum gives 2 and opens the feedback
  // page; close gives 8; and a window-manager close gives 0.
  struct Case {
    std::vector<std::string> clicks;
    uint32_t result;
    std::string opened;
    std::string setup;
  } cases[] = {
      {{"diagnosis_label", "joinpellow_btn"}, 1, group.link + " +diag", "enable"},
      {{"diagnosis_option", "joinpellow_btn"}, 1, group.link, "disable"},
      {{"forum_btn"}, 2, "page +diag", "enable"},
      {{"diagnosis_option", "forum_btn"}, 2, "page", "disable"},
      {{"close_btn"}, 8, "", ""},
      {{"wm-close"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clicks.back() + " " + c.setup);
    // Cleared per case; the click count is compared against before.
    opened.clear();
    const std::size_t before = sink.events("dt_clck").size();
    fake->Then([this, clicks = c.clicks] {
      for (const std::string& name : clicks) {
        if (name == "wm-close") fake->RequestClose(*fake->TopWindow());
        else fake->Click(*fake->TopWindow(), name);
      }
    });
    EXPECT_EQ(dialog::ShowFeedbackTipBox(nullptr, "installing_card", group), c.result);
    // Close and window-manager close open nothing.
    EXPECT_EQ(opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    auto clicks = sink.events("dt_clck");
    // A window-manager close reports no click at all.
    if (c.result == 0) {
      EXPECT_EQ(clicks.size(), before);
      continue;
    }
    ASSERT_EQ(clicks.size(), before + 1);  // a click on the caption reports nothing
    const auto& p = clicks.back().params;
    EXPECT_EQ(p.at("card_id"), "install_feedback_tip_card");
    EXPECT_EQ(p.at("element_id"), c.clicks.back());
    // setup reports the diagnosis option's state only on the join and forum clicks.
    if (c.setup.empty()) EXPECT_EQ(p.count("setup"), 0u);
    else EXPECT_EQ(p.at("setup"), c.setup);
  }
  // The feedback box never sends an installer-state message.
  EXPECT_TRUE(sent.empty());
  auto shown = sink.events("dt_imp");
  // Six boxes were shown, one per case, and each exposes three elements, so there are 18 start
  // exposures, listed in the order close, join, forum.
  ASSERT_EQ(shown.size(), 3u * 6);
  EXPECT_EQ(shown[0].params.at("element_id"), "close_btn");
  EXPECT_EQ(shown[1].params.at("element_id"), "joinpellow_btn");
  EXPECT_EQ(shown[2].params.at("element_id"), "forum_btn");
}

TEST_F(DialogTest, CaptionIsTheDisplayNameOrTheStoreTitle) {
  // With no display name in the context, the caption is the default one.
  EXPECT_EQ(dialog::BoxCaption(), "澄岚软件坊");
  dialog::DialogServices services;
  // Setting a display name with install_ui 1 makes the caption that name, and moves the box's page
  // id to popup_sdk_install.
  services.context = [] {
    dialog::DialogContext c;
    c.display_name = "雾港";
    c.install_ui = 1;
    return c;
  };
  dialog::SetDialogServices(services);
  kestrim_report::SetRunFactsSource([] {
    kestrim_report::RunFacts f;
    f.install_ui = 1;
    return f;
  });
  // Both the dialog context and the event layer's run facts are replaced above, so the caption and
  // the reported page id follow the new values.
  EXPECT_EQ(dialog::BoxCaption(), "雾港");
  fake->Then([this] {
    auto* native = fake->windows().back();
    EXPECT_EQ(native->attrs().title, "雾港");
    // The native window takes the caption as its title, the message-box class name and a non-empty
    // icon.
    EXPECT_EQ(native->attrs().class_name, "kestrim_install_messagebox");
    EXPECT_GT(native->icon_bytes(), 0u);
    fake->Click(*fake->TopWindow(), "close_btn");
  });
  ShowBox({});
  // The close click's event carries the page id for install_ui 1.
  EXPECT_EQ(sink.events("dt_clck").back().params.at("page_id"), "popup_sdk_install");
}

TEST_F(DialogTest, ForceForegroundShowsAndRaises) {
  // Creates the box directly, without the blocking Show, so its host window can be inspected.
  dialog::TinyMessageBox box("c", "s");
  ASSERT_TRUE(box.Create(nullptr, "t"));
  auto* native = static_cast<uikit::FakeHostWindow*>(box.host_window());
  // A minimised window must come back shown, restored and raised exactly once.
  box.Minimize();
  dialog::ForceForegroundWindow(&box);
  EXPECT_TRUE(native->IsShown());
  EXPECT_FALSE(native->minimized());
  EXPECT_EQ(native->raises(), 1);
  // A null window must be tolerated.
  dialog::ForceForegroundWindow(nullptr);
}

TEST(InstallerState, TextHasOnlyItsMembersInByteOrder) {
  // Members appear in byte order of their keys, and hwnd appears only when given.
  EXPECT_EQ(InstallerStateText({"cancel_install", "Tollvex", std::nullopt}), R"({"product_id":"Tollvex","state":"cancel_install"})");
  // Quotes inside the product id are escaped in the JSON text.
  EXPECT_EQ(InstallerStateText({"start_install", "A\"B", 1234}),
            R"({"hwnd":1234,"product_id":"A\"B","state":"start_install"})");
  // A product id from the command line that is not UTF-8 is sent with replacement characters.
  EXPECT_EQ(InstallerStateText({"cancel_install", "A\xff", std::nullopt}),
            "{\"product_id\":\"A\xEF\xBF\xBD\",\"state\":\"cancel_install\"}");
}

// IsWebAddress and OpenServiceLink must agree for every case. Only http or https links with a host
// and no spaces or control characters qualify, and the scheme's case does not matter. The launcher
// is replaced so only accepted links are recorded.
TEST(Links, OnlyWebLinksFromServicesAreOpened) {
  struct Case {
    const char* link;
    bool web;
  } cases[] = {
      {"https://qun.example.test/join?_wv=1027&k=abcd", true},
      {"HTTP://example.test", true},
      {"http://example.test:8080/a b", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"https://", false},
      {"https:///path", false},
      {"https://@host/", false},
      {"http://:80/", false},
      {"https://host/\n--help", false},
      {"", false},
      {"xdg-open", false},
  };
  std::vector<std::string> launched;
  // Records links instead of launching them; the launcher is cleared at the end so later tests get
  // the default one.
  dialog::SetLinkLauncher([&](const std::string& link) {
    launched.push_back(link);
    return true;
  });
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The expected launches are exactly the web links, in case order.
    EXPECT_EQ(platform::IsWebAddress(c.link), c.web) << c.link;
    EXPECT_EQ(dialog::OpenServiceLink(c.link), c.web) << c.link;
    if (c.web) expected.push_back(c.link);
  }
  EXPECT_EQ(launched, expected);
  dialog::SetLinkLauncher({});
}

// Reads one 32-bit pixel from an image surface; the PNG loads as a 32-bit-per-pixel surface, so a
// row's start is y times the stride.
uint32_t Pixel(cairo_surface_t* s, int x, int y) {
  // Flush before reading the raw data so pending drawing is written to memory.
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const uint32_t*>(row)[x];
}

// A window with the main installer's class and skin, used to draw the start card.
class PngWindow : public uikit::Window {
 public:
  std::string GetWindowClassName() const override { return "kestrim_install"; }
  std::string GetSkinFile() const override { return "kestri_install_ui.xml"; }
};

// Both the message box and the start card render to PNG with no display. Checks on the loaded
// files cover size and sample pixels, with the alpha in the top byte of each pixel.
TEST_F(DialogTest, MessageBoxAndStartCardRenderToPngWithoutADisplay) {
  const auto dir = testing_support::SandboxRootOfTest();
  dialog::TinyMessageBox box("quit_install_card", "install_start_card");
  ASSERT_TRUE(box.Create(nullptr, "澄岚软件坊"));
  // The content holds markup with an escaped ampersand, so rendering must handle tagged text.
  box.SetTexts("退出安装", "确定要退出安装澄岚软件坊程序吗？<b>&amp;</b>", "退出", "取消");
  ASSERT_TRUE(box.RenderToPng(dir / "messagebox.png"));

  PngWindow main;
  ASSERT_TRUE(main.Create(nullptr, "澄岚软件坊"));
  // Two tag labels are hidden and the minimise button is moved before drawing.
  main.FindControl("title_tag_label")->SetVisible(false);
  main.FindControl("main_logo_tag_label")->SetVisible(false);
  main.FindControl("mini_btn")->SetPadding({340, 16, 0, 0});
  ASSERT_TRUE(main.RenderToPng(dir / "start_card.png"));

  cairo_surface_t* s = cairo_image_surface_create_from_png((dir / "messagebox.png").c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  // The message box renders at 464 by 220 pixels.
  EXPECT_EQ(cairo_image_surface_get_width(s), 464);
  EXPECT_EQ(cairo_image_surface_get_height(s), 220);
  // An opaque pixel of the confirm button's fill colour, just left of its text.
  EXPECT_EQ(Pixel(s, 212 + 6, 164 + 20), 0xff0080ffu);  // inside the blue confirm button, left of its text
  cairo_surface_destroy(s);

  s = cairo_image_surface_create_from_png((dir / "start_card.png").c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  // The start card renders at 664 by 480 pixels.
  EXPECT_EQ(cairo_image_surface_get_width(s), 664);
  EXPECT_EQ(cairo_image_surface_get_height(s), 480);
  EXPECT_EQ(Pixel(s, 17, 24), 0xff0080ffu);  // the title mark
  // The top-left corner pixel is not fully opaque, because the card's corners are rounded.
  EXPECT_LT(Pixel(s, 0, 0) >> 24, 0xffu);    // the round corner
  cairo_surface_destroy(s);
}

}  // namespace
