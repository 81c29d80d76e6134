// The kit's window behaviour on the fake host: notifications, timers, posted messages, modal
// loops and closing, pointer handling and drawing without a display.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kits/uikit/painter.h"
#include "kits/uikit/resources.h"
#include "kits/uikit/window.h"
#include "tests/support/sandbox.h"
#include "tests/support/uikit/fake_host_fixture.h"

namespace {

// Each case keeps `keep` whole characters around one ellipsis, with the front getting the larger
// share. For example, 5 of "/media/archive" gives three characters before and two after, "/me…ve".
// A text that already fits is returned unchanged, which is why the empty text with `keep` 0 stays
// empty and gets no ellipsis.
TEST(ElideMiddle, KeepsBothEndsByCharacters) {
  const struct {
    const char* text;
    std::size_t keep;
    const char* out;
  } cases[] = {
      {"/media/archive", 14, "/media/archive"},  // fits: whole
      {"/media/archive", 100, "/media/archive"},
      {"/media/archive", 5, "/me…ve"},
      {"/media/archive", 0, "…"},
      {"固态硬盘的挂载点", 3, "固态…点"},  // whole characters, never half a sequence
      {"", 0, ""},
  };
  // The text and the count go into the failure message, because the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(uikit::ElideMiddle(c.text, c.keep), c.out) << c.text << " " << c.keep;
}

using testing_support::FakeHostTest;

// A 200 by 100 window whose caption band is its top 20 pixels. Along the top row the controls sit
// side by side: btn at x 0–50, opt at 50–70, the disabled off at 70–90, then lbl at 90–130, so a
// point such as (100, 10) lands on the label. The last label points at a picture that never
// exists.
constexpr const char* kTestSkin = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="200,100" caption="0,0,0,20">
  <Font id="0" name="微软雅黑" size="14" default="true"/>
  <VerticalLayout name="root" bkcolor="#ffffffff">
    <HorizontalLayout height="40">
      <Button name="btn" width="50" height="30" text="OK"/>
      <Option name="opt" width="20" height="20"/>
      <Button name="off" width="20" height="20" enabled="false"/>
      <Label name="lbl" width="40"/>
      <Label name="missing" width="20" height="20" bkimage="img/no_such_picture.png"/>
    </HorizontalLayout>
  </VerticalLayout>
</Window>
)";

// Tracks the number of live instances, so tests can see when posted payloads are destroyed.
// Copying is deleted, so a payload can only be moved in. A moved-from object is still counted
// until it is destroyed.
class Counted {
 public:
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(Counted&& o) noexcept : value(o.value) { ++alive; }
  Counted(const Counted&) = delete;
  ~Counted() { --alive; }
  int value;
  static std::atomic<int> alive;
};
std::atomic<int> Counted::alive{0};

class TestWindow : public uikit::Window {
 public:
  std::string GetWindowClassName() const override { return "test_window"; }
  std::string GetSkinFile() const override { return "test_skin.xml"; }
  // Logs each notification as "type:sender". Timers add their id, and selectchanged adds the
  // option's state at that moment; on_notify then runs after the line is logged.
  void Notify(uikit::Notification& msg) override {
    std::string line = msg.type + ":" + (msg.sender ? msg.sender->name() : "");
    if (msg.type == "timer") line += ":" + std::to_string(msg.wparam);
    if (msg.type == "selectchanged") line += auto_cast_selected(msg.sender);
    log.push_back(line);
    if (on_notify) on_notify(msg);
  }
  // Setting handled to true keeps the window open, so refuse_close decides whether a close request
  // is refused.
  void OnClose(bool& handled) override {
    ++close_requests;
    handled = refuse_close;
  }
  // Every custom message is marked handled and recorded. The value is -1 when the payload holds no
  // Counted, for example when a message was posted without one.
  void HandleCustomMessage(uint32_t msg, uint64_t wparam, std::unique_ptr<uikit::MessageData>& data,
                           bool& handled) override {
    handled = true;
    const Counted* c = uikit::PayloadValue<Counted>(data);
    received.push_back({msg, wparam, c ? c->value : -1});
  }
  static std::string auto_cast_selected(uikit::Control* c) {
    auto* o = dynamic_cast<uikit::Option*>(c);
    return o && o->IsSelected() ? "(on)" : "(off)";
  }

  // Defaulted equality lets the tests compare whole records at once.
  struct Received {
    uint32_t msg;
    uint64_t wparam;
    int value;
    bool operator==(const Received&) const = default;
  };
  std::vector<std::string> log;
  std::vector<Received> received;
  std::function<void(uikit::Notification&)> on_notify;
  bool refuse_close = false;
  int close_requests = 0;
};

// Before each test, writes the skin into the test's sandbox and makes that folder the resource
// path, so GetSkinFile's relative name resolves there.
class WindowTest : public FakeHostTest {
 protected:
  void SetUp() override {
    FakeHostTest::SetUp();
    dir = testing_support::SandboxRootOfTest() / "skin";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "test_skin.xml") << kTestSkin;
    uikit::SetResourcePath(dir);
  }
  std::filesystem::path dir;
};

// Each click on the option notifies click first, then selectchanged with the new state, so two
// clicks log on and then off.
TEST_F(WindowTest, ClickComesBeforeSelectChanged) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  ASSERT_TRUE(fake->Click(w, "opt"));
  ASSERT_TRUE(fake->Click(w, "opt"));
  ASSERT_TRUE(fake->Click(w, "btn"));
  EXPECT_EQ(w.log, (std::vector<std::string>{"click:opt", "selectchanged:opt(on)", "click:opt",
                                             "selectchanged:opt(off)", "click:btn"}));
  // The handler sees the selection before the toggle, as the install window's option handlers expect.
  bool seen = true;
  // The option is off here after the two earlier toggles, so seen becoming false shows that the
  // click handler runs before the toggle.
  w.on_notify = [&](uikit::Notification& m) {
    if (m.type == "click") seen = w.FindControl<uikit::Option>("opt")->IsSelected();
  };
  fake->Click(w, "opt");
  EXPECT_FALSE(seen);
}

TEST_F(WindowTest, OnlyAPressAndReleaseOnOneEnabledButtonIsAClick) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  // Lays out the controls first, so pos() returns the real rectangle of the button before the raw
  // mouse calls use it.
  w.UpdateLayout();
  fake->Click(w, "off");
  fake->Click(w, "lbl");
  const uikit::Rect b = w.FindControl("btn")->pos();
  w.OnMouseDown(b.left + 5, b.top + 5);
  // (190, 90) is inside the window but outside the button, so this press and release pair is no
  // click.
  w.OnMouseUp(190, 90);  // released elsewhere
  w.FindControl("btn")->SetEnabled(false);
  fake->ClickAt(w, b.left + 5, b.top + 5);
  w.FindControl("opt")->SetVisible(false);
  // Click reports false for a hidden control, because there is nothing to hit.
  EXPECT_FALSE(fake->Click(w, "opt"));
  EXPECT_TRUE(w.log.empty());
}

// A press on a button inside the caption band is a click, not a drag. A press on a non-button
// inside the band starts one drag, and a press below y 20 never does.
TEST_F(WindowTest, CaptionBandDragsOnlyOutsideButtons) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  auto* native = static_cast<uikit::FakeHostWindow*>(w.host_window());
  fake->Click(w, "btn");
  EXPECT_EQ(native->drags(), 0);
  fake->ClickAt(w, 100, 10);  // on the label, inside the band
  EXPECT_EQ(native->drags(), 1);
  fake->ClickAt(w, 100, 60);  // below the band
  EXPECT_EQ(native->drags(), 1);
  w.Minimize();
  EXPECT_TRUE(native->minimized());
  w.Raise();
  EXPECT_FALSE(native->minimized());
  EXPECT_TRUE(native->IsShown());
  w.Minimize();
  // Finds the window by the name GetWindowClassName returns and un-minimizes it. A class with no
  // open window gives false.
  EXPECT_TRUE(uikit::RaiseWindowOfClass("test_window"));
  EXPECT_FALSE(native->minimized());
  EXPECT_FALSE(uikit::RaiseWindowOfClass("kestrim_install"));
}

TEST_F(WindowTest, TimersRepeatUntilKilledAndEndWithTheWindow) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  uikit::Control* btn = w.FindControl("btn");
  uikit::Control* lbl = w.FindControl("lbl");
  // The same id on two controls makes two separate timers, so timers are keyed by control and id
  // together.
  ASSERT_TRUE(w.SetTimer(btn, 7, 100));
  ASSERT_TRUE(w.SetTimer(lbl, 7, 250));
  fake->Advance(99);
  EXPECT_TRUE(w.log.empty());
  fake->Advance(401);  // t = 500
  // From t 0 to 500, btn fires at 100, 200, 300, 400 and 500, and lbl at 250 and 500. At 500 both
  // are due, and btn's tick is logged first.
  EXPECT_EQ(w.log, (std::vector<std::string>{"timer:btn:7", "timer:btn:7", "timer:lbl:7", "timer:btn:7",
                                             "timer:btn:7", "timer:btn:7", "timer:lbl:7"}));
  w.log.clear();
  w.KillTimer(btn, 7);
  // The new interval counts from this call, so the next tick comes after exactly 1000 more ms: 999
  // gives nothing, and 1 more fires it.
  w.SetTimer(lbl, 7, 1000);  // replaces the 250 ms one
  fake->Advance(999);
  EXPECT_TRUE(w.log.empty());
  fake->Advance(1);
  EXPECT_EQ(w.log, (std::vector<std::string>{"timer:lbl:7"}));
  // A timer that kills itself in its tick fires once.
  w.log.clear();
  w.KillTimer(lbl, 7);
  // Each timer kills itself in its first tick, so over 60 s lbl fires once at 1000 and btn once at
  // 20000.
  w.on_notify = [&](uikit::Notification& m) {
    if (m.type == "timer") w.KillTimer(m.sender, static_cast<int>(m.wparam));
  };
  w.SetTimer(btn, 101010, 20000);
  w.SetTimer(lbl, 7, 1000);
  fake->Advance(60000);
  EXPECT_EQ(w.log, (std::vector<std::string>{"timer:lbl:7", "timer:btn:101010"}));
  w.on_notify = nullptr;
  w.Close(0);
  // Close only takes effect once pending work is dispatched. After that no timer is left, and
  // SetTimer on the closed window fails.
  uikit::DispatchPending();
  EXPECT_FALSE(w.IsOpen());
  w.log.clear();
  fake->Advance(5000);
  EXPECT_TRUE(w.log.empty());
  EXPECT_FALSE(uikit::NextTimerDue());
  EXPECT_FALSE(w.SetTimer(btn, 1, 10));
}

// The expected ids 1040 and 1042 are kUserMessage plus 16 and plus 18. Payloads stay alive in the
// queue until dispatch, and are destroyed once their message has been handled or dropped.
TEST_F(WindowTest, PostsArriveInOrderOnTheUiThreadAndAreFreedAfterClose) {
  {
    TestWindow w;
    ASSERT_TRUE(w.Create(nullptr, "t"));
    const uikit::WindowRef ref = w.ref();
    std::thread other([ref] {
      for (int i = 0; i < 50; ++i) ref.PostMessage(uikit::kUserMessage + 16, i, uikit::MakePayload(Counted(i)));
    });
    other.join();
    ref.PostMessage(uikit::kUserMessage + 18);
    EXPECT_EQ(Counted::alive.load(), 50);
    EXPECT_TRUE(w.received.empty());  // nothing runs before the UI thread takes it
    uikit::DispatchPending();
    ASSERT_EQ(w.received.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(w.received[i], (TestWindow::Received{1040, uint64_t(i), i}));
    EXPECT_EQ(w.received[50], (TestWindow::Received{1042, 0, -1}));
    EXPECT_EQ(Counted::alive.load(), 0);

    // Queued when the window closes: never delivered, freed at the close.
    ref.PostMessage(1040, 0, uikit::MakePayload(Counted(7)));
    // The close is queued between two posts: Counted(7), posted before it, is delivered, while
    // Counted(8), posted after it, is dropped. Both stay alive until the dispatch.
    w.Close(3);
    ref.PostMessage(1040, 0, uikit::MakePayload(Counted(8)));
    EXPECT_EQ(Counted::alive.load(), 2);
    uikit::DispatchPending();
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.result(), 3u);
    EXPECT_EQ(w.received.size(), 52u);  // 7 arrived before the close, 8 was dropped with it
    EXPECT_EQ(Counted::alive.load(), 0);
    // After the close: refused and freed at once, from any thread.
    EXPECT_FALSE(ref.PostMessage(1040, 0, uikit::MakePayload(Counted(9))));
    std::thread([ref] { EXPECT_FALSE(ref.PostMessage(1040, 0, uikit::MakePayload(Counted(10)))); }).join();
    EXPECT_EQ(Counted::alive.load(), 0);
    EXPECT_FALSE(ref.IsOpen());
  }
}

// Hiding and closing from another thread are only queued. The window stays shown and open until
// the UI thread dispatches them.
TEST_F(WindowTest, HideAndCloseFromAnotherThreadRunOnTheUiThread) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  auto* native = static_cast<uikit::FakeHostWindow*>(w.host_window());
  w.ShowWindow(true);
  std::thread([&w] {
    w.ShowWindow(false);
    w.Close(4);
  }).join();
  EXPECT_TRUE(native->IsShown());  // nothing touched the window from the other thread
  EXPECT_TRUE(w.IsOpen());
  uikit::DispatchPending();
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(w.result(), 4u);
}

#ifndef NDEBUG
// Only hiding, closing and posting may come from another thread; a debug build stops at any
// other call of the kit made there.
TEST_F(WindowTest, OtherCallsFromAnotherThreadStopADebugBuild) {
  // The threadsafe style re-runs the test binary for each death statement, which gtest advises
  // when the death statement spawns threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"resize", [&w] { w.ResizeClient(10, 10); }},
      {"timer", [&w] { w.SetTimer(w.FindControl("btn"), 1, 10); }},
      {"loop", [] { uikit::DispatchPending(); }},
  };
  for (const auto& c : cases) {
    // Each call made on a fresh thread must abort with a message containing "off the UI thread".
    EXPECT_DEATH(std::thread(c.call).join(), "off the UI thread") << c.name;
  }
}
#endif

TEST_F(WindowTest, WindowManagerCloseGivesTheKitsCodeAndOnCloseMayRefuse) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  w.refuse_close = true;
  // The steps given to Then run in order inside the modal loop: the first close request is
  // refused, the second is accepted. stalled() staying false shows the loop ended by the close,
  // not by running out of steps.
  fake->Then([&] { fake->RequestClose(w); });
  fake->Then([&] {
    EXPECT_TRUE(w.IsOpen());
    w.refuse_close = false;
    fake->RequestClose(w);
  });
  EXPECT_EQ(w.ShowModal(), uikit::kKitCloseCode);
  EXPECT_EQ(w.close_requests, 2);
  EXPECT_FALSE(fake->stalled());
}

// The child's modal loop runs inside the parent's. When another thread closes the parent with 5,
// the child returns 0 and ends first, and by then the parent is already closed.
TEST_F(WindowTest, ClosingTheOwnerEndsItsModalChildWithZeroFirst) {
  TestWindow parent;
  ASSERT_TRUE(parent.Create(nullptr, "parent"));
  std::vector<std::string> order;
  uint32_t child_result = 99;
  fake->Then([&] {
    TestWindow child;
    ASSERT_TRUE(child.Create(&parent, "child"));
    auto* native = static_cast<uikit::FakeHostWindow*>(child.host_window());
    EXPECT_EQ(native->owner(), parent.host_window());
    // While the child runs, another thread asks the owner to close.
    fake->Then([&] { std::thread([ref = parent.ref()] { ref.Close(5); }).join(); });
    child_result = child.ShowModal();
    order.push_back("child ended, parent open " + std::to_string(parent.IsOpen()));
  });
  const uint32_t parent_result = parent.ShowModal();
  order.push_back("parent ended");
  EXPECT_EQ(child_result, 0u);
  EXPECT_EQ(parent_result, 5u);
  EXPECT_EQ(order, (std::vector<std::string>{"child ended, parent open 0", "parent ended"}));
  EXPECT_TRUE(fake->windows().empty());
}

// With no steps queued, the fake host stalls. The loop then ends the window itself and returns
// kKitCloseCode.
TEST_F(WindowTest, ModalLoopThatCanGoNoFurtherEndsTheWindow) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  EXPECT_EQ(w.ShowModal(), uikit::kKitCloseCode);
  EXPECT_TRUE(fake->stalled());
  EXPECT_FALSE(w.IsOpen());
}

TEST_F(WindowTest, CreateFailsWithoutItsSkin) {
  class NoSkin : public TestWindow {
    std::string GetSkinFile() const override { return "missing.xml"; }
  } w;
  EXPECT_FALSE(w.Create(nullptr, "t"));
  EXPECT_FALSE(w.IsOpen());
}

TEST_F(WindowTest, IconCentringAndFolderPicker) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  auto* native = static_cast<uikit::FakeHostWindow*>(w.host_window());
  EXPECT_TRUE(w.SetIconFromResource(101));
  EXPECT_GT(native->icon_bytes(), 0u);
  EXPECT_FALSE(w.SetIconFromResource(999));
  w.CenterWindow();
  // A 200 by 100 window centred on the fake screen: (1920-200)/2 = 860 and (1080-100)/2 = 490.
  EXPECT_EQ(native->Frame(), (uikit::Rect{860, 490, 1060, 590}));
  // PickFolder gives no path until the fake host has an answer to return.
  EXPECT_FALSE(w.PickFolder("pick"));
  fake->SetFolderAnswer("/data/apps");
  EXPECT_EQ(w.PickFolder("pick"), std::filesystem::path("/data/apps"));
}

// Flushes before reading the raw data, and steps by the stride because rows may be padded. Reads
// one 32-bit ARGB pixel.
uint32_t Pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const uint32_t*>(row)[x];
}

TEST_F(WindowTest, DrawsWithoutADisplayAndAMissingPictureDrawsNothing) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "t"));
  const auto file = dir / "test.png";
  ASSERT_TRUE(w.RenderToPng(file));
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 200);
  const uikit::Rect missing = w.FindControl("missing")->pos();
  // 0xffffffff is opaque white in cairo's ARGB32 layout, so the missing picture left the
  // background untouched.
  EXPECT_EQ(Pixel(s, missing.left + 5, missing.top + 5), 0xffffffffu);  // only the white background
  cairo_surface_destroy(s);
}

TEST(Text, IsPlainTextNeverMarkup) {
  std::vector<uikit::FontDef> fonts = {{0, "微软雅黑", 14, false, true}};
  uikit::PangoMeasurer m(fonts);
  // If the tags were read as markup, "<b>x</b>" would measure as one x; it is wider than three. A
  // bare & is measured too, rather than failing as markup.
  EXPECT_GT(m.MeasureText("<b>x</b>", 0, -1).cx, 3 * m.MeasureText("x", 0, -1).cx);
  EXPECT_GT(m.MeasureText("a & b", 0, -1).cx, 0);
  // Wrapped text grows downwards.
  const std::string long_text(200, 'w');
  // 200 w's wrapped at 100 pixels take many lines, so the height is more than three single-line
  // heights.
  EXPECT_GT(m.MeasureText(long_text, 0, 100).cy, 3 * m.MeasureText("w", 0, -1).cy);
}

// Relative names resolve only below the resource folder, and ".." cannot leave it. Absolute paths
// are read as they are.
TEST(Resources, AbsoluteFilesAndNoEscapeFromTheFolder) {
  const auto root = testing_support::SandboxRootOfTest();
  std::filesystem::create_directories(root / "res");
  std::ofstream(root / "res" / "a.txt") << "A";
  std::ofstream(root / "secret.txt") << "S";
  uikit::ResetResources();
  uikit::SetResourcePath(root / "res");
  EXPECT_TRUE(uikit::LoadResource("a.txt"));
  EXPECT_FALSE(uikit::LoadResource("../secret.txt"));
  EXPECT_TRUE(uikit::LoadResource((root / "secret.txt").string()));
  EXPECT_FALSE(uikit::LoadResource("nothing.txt"));
  // A downloaded picture that arrives later is drawn once it is there.
  const std::string late = (root / "late.png").string();
  // A missing picture is not remembered as missing: once the file has been written, its size is
  // found.
  EXPECT_FALSE(uikit::ImageSize(late));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
  ASSERT_EQ(cairo_surface_write_to_png(s, late.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  EXPECT_EQ(uikit::ImageSize(late), (uikit::Size{3, 2}));
  // These bytes begin with a zip entry's signature but hold nothing after it, so the archive is
  // refused.
  const unsigned char junk[] = {'P', 'K', 3, 4, 0, 0};
  EXPECT_FALSE(uikit::SetResourceZip(junk));
}

}  // namespace
