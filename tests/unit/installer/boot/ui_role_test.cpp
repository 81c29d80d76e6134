/*
 * Checks the root side of the UI link. AskScreenFacts must accept only a well-formed screen reply
 * received within its timeout, and RunUiRole must refuse a descriptor that is not a packet socket
 * from root. A helper thread plays the UI end of a fresh socket pair, reading one request and then
 * replying, hanging up or staying silent.
 */
#include "installer/boot/ui_role.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "installer/services/ui_link.h"

namespace {

using namespace std::chrono_literals;

constexpr char kNoReply[] = "<no reply>";
constexpr char kHangUp[] = "<hang up>";

// Root asks for the screen over a fresh pair while a stand-in UI process answers with `reply`.
std::optional<uikit::ScreenMetrics> AskStandIn(const std::string& reply) {
  auto pair = ui_link::Link::MakePair();
  EXPECT_TRUE(pair.has_value());
  // The UI end is moved into the thread, so returning from the lambda closes it; that close is
  // what the hang-up case relies on.
  std::thread ui([fd = std::move(pair->second), reply]() mutable {
    char request[256];
    if (recv(fd.get(), request, sizeof request, 0) <= 0) return;
    if (reply == kHangUp) return;  // the end closes as the thread ends
    if (reply == kNoReply) {
      recv(fd.get(), request, sizeof request, 0);  // until root gives up and closes
      return;
    }
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE in the test process.
    send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  // Waits at most 200 ms; the no-reply case yields nullopt once this timeout passes.
  std::optional<uikit::ScreenMetrics> screen = AskScreenFacts(pair->first, 200ms);
  // Shutdown must come before join: in the no-reply case the thread is blocked in recv, and only
  // root's shutdown ends it, so join would otherwise hang.
  pair->first.Shutdown();
  ui.join();
  return screen;
}

TEST(UiRole, RootTakesScreenFactsOnlyFromAWellFormedReply) {
  const std::string good =
      R"({"kind":"screen","width":1280,"height":1024,"dpi_x":144.0,"width_mm":338,"height_mm":270})";
  const std::optional<uikit::ScreenMetrics> screen = AskStandIn(good);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->width, 1280);
  EXPECT_EQ(screen->height, 1024);
  EXPECT_DOUBLE_EQ(screen->dpi_x, 144.0);
  EXPECT_EQ(screen->width_mm, 338);
  EXPECT_EQ(screen->height_mm, 270);

  // Each reply must be refused. The cases cover framing (not JSON, not an object, nesting 20000
  // deep, a record longer than kMaxRecord), the kind, field presence and type, and zero,
  // overflowing or negative values. A GTK error report is also refused, as are silence past the
  // timeout and a hang-up.
  const struct {
    const char* what;
    std::string reply;
  } kRefused[] = {
      {"not JSON", R"({"kind":"scr)"},
      {"not an object", "[1,2,3]"},
      {"no kind", R"({"width":1280,"height":1024,"dpi_x":96,"width_mm":1,"height_mm":1})"},
      {"another kind", R"({"kind":"box","width":1280,"height":1024,"dpi_x":96,"width_mm":1,"height_mm":1})"},
      {"no width", R"({"kind":"screen","height":1024,"dpi_x":96,"width_mm":1,"height_mm":1})"},
      {"width as text", R"({"kind":"screen","width":"1280","height":1024,"dpi_x":96,"width_mm":1,"height_mm":1})"},
      {"zero width", R"({"kind":"screen","width":0,"height":1024,"dpi_x":96,"width_mm":1,"height_mm":1})"},
      {"huge height", R"({"kind":"screen","width":1,"height":99999999999,"dpi_x":96,"width_mm":1,"height_mm":1})"},
      {"negative dpi", R"({"kind":"screen","width":1,"height":1,"dpi_x":-96,"width_mm":1,"height_mm":1})"},
      {"GTK failure", R"({"kind":"screen","gtk_failure":"libgtk-3.so.0: cannot open"})"},
      {"deep nesting", std::string(20000, '[') + std::string(20000, ']')},
      {"oversized", good.substr(0, good.size() - 1) + R"(,"pad":")" + std::string(ui_link::kMaxRecord, 'x') + "\"}"},
      {"no reply", kNoReply},
      {"hang up", kHangUp},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(AskStandIn(c.reply).has_value());
  }
}

TEST(UiRole, StartsOnlyOnASocketRootHandedOver) {
  // A descriptor that is not a packet socket (here a stream pair) is no link to root.
  int stream[2];
  // A SOCK_STREAM pair is valid but is the wrong socket type, so RunUiRole must return non-zero
  // rather than run.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  EXPECT_NE(RunUiRole(stream[0]), 0);
  close(stream[0]);
  close(stream[1]);
  // An invalid descriptor is refused the same way.
  EXPECT_NE(RunUiRole(-1), 0);
}

}  // namespace
