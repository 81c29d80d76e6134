#include "installer/boot/ui_role.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/log/logger.h"
#include "installer/boot/window_host.h"
#include "installer/frontend/screen_facts.h"
#include "installer/services/ui_process.h"
#include "kits/uikit/gtk_host.h"

namespace {

using nlohmann::json;

// Long enough for GTK to start on a slow display; a UI process that takes longer leaves the
// screen's facts unknown rather than holding the run up.
constexpr std::chrono::milliseconds kScreenBound{5000};
constexpr std::chrono::milliseconds kRequestBound{10000};
constexpr int64_t kMaxPixels = 1 << 20;

json ScreenRecord() {
  const std::optional<uikit::ScreenMetrics> screen = uikit::ReadScreenWithoutWindow();
  if (!screen) {
    // Root's log says why GTK could not be used; a display that refused us needs no line.
    return {{"kind", "screen"}, {"gtk_failure", uikit::GtkLoadFailure()}};
  }
  return {{"kind", "screen"},        {"width", screen->width},         {"height", screen->height},
          {"dpi_x", screen->dpi_x},  {"width_mm", screen->width_mm},   {"height_mm", screen->height_mm}};
}

// The facts of a "screen" reply, each within what a screen can be; nothing for anything else.
std::optional<uikit::ScreenMetrics> ScreenFromRecord(const json& record) {
  const auto width = ui_link::IntField(record, "width", 1, kMaxPixels);
  const auto height = ui_link::IntField(record, "height", 1, kMaxPixels);
  const auto width_mm = ui_link::IntField(record, "width_mm", 0, kMaxPixels);
  const auto height_mm = ui_link::IntField(record, "height_mm", 0, kMaxPixels);
  const auto dpi = record.find("dpi_x");
  if (!width || !height || !width_mm || !height_mm || dpi == record.end() || !dpi->is_number()) {
    return std::nullopt;
  }
  const double dpi_x = dpi->get<double>();
  if (!(dpi_x > 0 && dpi_x <= 10000)) return std::nullopt;
  return uikit::ScreenMetrics{static_cast<int>(*width), static_cast<int>(*height), dpi_x,
                              static_cast<int>(*width_mm), static_cast<int>(*height_mm)};
}

}  // namespace

int RunUiRole(int link_fd) {
  // Only a socket root handed over makes this the UI role; anything else ends here.
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(link_fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return 64;
  ui_link::Link link{platform::UniqueFd(link_fd)};
  json request;
  if (link.Receive(kRequestBound, request) != ui_link::Received::kRecord) return 65;
  if (request["kind"] == "screen") return link.Send(ScreenRecord()) ? 0 : 66;
  return 65;
}

std::optional<uikit::ScreenMetrics> AskScreenFacts(ui_link::Link& link, std::chrono::milliseconds bound) {
  json reply;
  if (!link.Send({{"kind", "screen"}})) {
    base::WriteLogLine("UI process did not take the screen request");
    return std::nullopt;
  }
  const ui_link::Received got = link.Receive(bound, reply);
  if (got != ui_link::Received::kRecord) {
    base::WriteLogLine("UI process gave no screen facts: {}", got == ui_link::Received::kTimeout ? "no answer"
                                                              : got == ui_link::Received::kGarbage ? "garbage"
                                                                                                   : "gone");
    return std::nullopt;
  }
  if (reply["kind"] != "screen") {
    base::WriteLogLine("UI process answered out of turn");
    return std::nullopt;
  }
  if (const auto why = ui_link::StringField(reply, "gtk_failure", 1024)) {
    if (!why->empty()) base::WriteLogLine("GTK cannot be used: {}", *why);
    return std::nullopt;
  }
  std::optional<uikit::ScreenMetrics> screen = ScreenFromRecord(reply);
  if (!screen) base::WriteLogLine("UI process gave screen facts out of range");
  return screen;
}

void ReadScreenFactsThroughUiProcess() {
  if (!DisplayNamed()) return;
  std::string failure;
  std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
  if (!ui) {
    base::WriteLogLine("UI process not started: {}", failure);
    return;
  }
  const std::optional<uikit::ScreenMetrics> screen = AskScreenFacts(ui->link(), kScreenBound);
  ui->End(std::chrono::milliseconds(1000));
  HandScreenFactsToAnalytics(screen);
}
