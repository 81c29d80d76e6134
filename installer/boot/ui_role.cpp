#include "installer/boot/ui_role.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/log/logger.h"
#include "installer/boot/window_host.h"
#include "installer/dialog/dialog_services.h"
#include "installer/dialog/tiny_message_box.h"
#include "installer/frontend/screen_facts.h"
#include "installer/frontend/ui_window_client.h"
#include "installer/frontend/ui_window_front_end.h"
#include "installer/services/ui_process.h"
#include "installer/skin/skin_archive.h"
#include "kits/uikit/gtk_host.h"
#include "platform/clock.h"
#include "report/reporter.h"

namespace {

using nlohmann::json;

// Long enough for GTK to start on a slow display; a UI process that takes longer leaves the
// screen's facts unknown rather than holding the run up.
constexpr std::chrono::milliseconds kScreenBound{5000};
// GTK's start, the skin and the first window take well under this on any desktop.
constexpr std::chrono::milliseconds kOpenBound{15000};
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

// Root: the next record of the UI process that is not a log line or an event, which are
// written and reported on the way; false when the link ended, timed out or carried garbage.
bool ReceiveReply(UiProcess& ui, std::chrono::milliseconds bound, json& reply) {
  const int64_t deadline_ns = platform::SteadyNowNs() + std::chrono::nanoseconds(bound).count();
  for (;;) {
    const int64_t left_ms = (deadline_ns - platform::SteadyNowNs()) / 1'000'000;
    if (bound.count() >= 0 && left_ms <= 0) return false;
    if (ui.link().Receive(bound.count() < 0 ? bound : std::chrono::milliseconds(left_ms), reply) !=
        ui_link::Received::kRecord) {
      return false;
    }
    const std::string& kind = reply["kind"].get_ref<const std::string&>();
    if (kind == "log" || kind == "event") {
      if (!(kind == "log" ? WriteUiLog(reply) : ReportWindowEvent(reply))) return false;
      continue;
    }
    return true;
  }
}

}  // namespace

std::unique_ptr<UiProcess> StartUiProcess() {
  if (!DisplayNamed()) return nullptr;
  std::string failure;
  std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
  if (!ui) base::WriteLogLine("UI process not started: {}", failure);
  return ui;
}

void AskToOpenDisplay(UiProcess& ui) {
  if (!ui.link().Send({{"kind", "open"}})) base::WriteLogLine("UI process did not take the display request");
}

std::unique_ptr<UiProcess> AwaitDisplayOpened(std::unique_ptr<UiProcess> ui) {
  if (!ui) {
    if (!DisplayNamed()) base::WriteLogLine("no display: DISPLAY and WAYLAND_DISPLAY are not set");
    return nullptr;
  }
  json reply;
  if (!ReceiveReply(*ui, kOpenBound, reply) || reply["kind"] != "opened") {
    base::WriteLogLine("UI process did not open the display");
    ui->End(std::chrono::milliseconds(1000));
    return nullptr;
  }
  if (reply.value("ok", false) != true) {
    ui->End(std::chrono::milliseconds(1000));
    return nullptr;
  }
  HandScreenFactsToAnalytics(reply.contains("screen") && reply["screen"].is_object()
                                 ? ScreenFromRecord(reply["screen"])
                                 : std::nullopt);
  return ui;
}

json BoxRecord(const BoxTexts& box) {
  return {{"kind", "box"},        {"card_id", box.card_id}, {"source_card_id", box.source_card_id},
          {"title", box.title},   {"content", box.content}, {"confirm", box.confirm},
          {"cancel", box.cancel}, {"raise_class", box.raise_class}};
}

void ShowBoxForRoot(ui_link::Link& link, const json& request) {
  auto text = [&request](const char* name) { return request.value(name, std::string()); };
  const uint32_t result = dialog::ShowTinyMessageBox(nullptr, text("card_id"), text("source_card_id"), text("title"),
                                                     text("content"), data::PellowGroupCfg{}, text("confirm"),
                                                     text("cancel"));
  if (const std::string raise = text("raise_class"); !raise.empty()) uikit::RaiseWindowOfClass(raise);
  link.Send({{"kind", "box_closed"}, {"result", result}});
}

void ShowBoxThroughUi(UiProcess& ui, const BoxTexts& box) {
  if (!ui.link().Send(BoxRecord(box))) return;
  json reply;
  // The box waits for the person; a UI process that ends, talks nonsense or stops answering
  // ends the wait.
  while (ReceiveReply(ui, kHangBound, reply)) {
    if (reply["kind"] == "box_closed") return;
    if (reply["kind"] == "alive") continue;
    if (reply["kind"] == "service" && reply.value("name", "") == "cancel_install") {
      dialog::SendCancelInstall();
      continue;
    }
    return;
  }
}

int RunUiRole(int link_fd) {
  // Only a socket root handed over makes this the UI role; anything else ends here.
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(link_fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return 64;
  ui_link::Link link{platform::UniqueFd(link_fd)};
  // What this process would log, and its window's events, are root's to write and report.
  base::GetAppLogger().Forward([&link](const std::string& message) { link.Send({{"kind", "log"}, {"text", message}}); });
  kestrim_report::Reporter::Instance().SetDelivery([&link](const std::string& code, const base::EventParams& params) {
    link.Send({{"kind", "event"}, {"code", code}, {"params", params}});
  });
  dialog::SetDialogServices(LinkedDialogServices(link));
  // Requests come when root's start-up reaches them; a root that ends closes the link.
  for (;;) {
    json request;
    const ui_link::Received got = link.Receive(std::chrono::milliseconds(-1), request);
    if (got == ui_link::Received::kClosed) return 0;
    if (got != ui_link::Received::kRecord) return 65;
    const std::string kind = request["kind"];
    if (kind == "screen") {
      if (!link.Send(ScreenRecord())) return 66;
    } else if (kind == "open") {
      const bool ok = OpenWindowHost() && skin::LoadSkinArchive() && InstallWindowAvailable();
      json reply = {{"kind", "opened"}, {"ok", ok}};
      if (ok) {
        if (const std::optional<uikit::ScreenMetrics> screen = uikit::GetHost()->PrimaryScreen()) {
          reply["screen"] = {{"width", screen->width},   {"height", screen->height},       {"dpi_x", screen->dpi_x},
                             {"width_mm", screen->width_mm}, {"height_mm", screen->height_mm}};
        }
      }
      if (!link.Send(reply) || !ok) return 0;
      // Root takes a UI thread that stops answering for a window or box the person closed.
      uikit::GetHost()->RepeatOnUiThread(kAlivePeriod.count(), [&link] { link.Send({{"kind", "alive"}}); });
    } else if (kind == "box") {
      ShowBoxForRoot(link, request);
    } else if (kind == "window") {
      RunWindowForRoot(link, request);
      // Whatever still runs here (the reader waits on the link) ends with the process.
      std::_Exit(0);
    } else {
      return 65;
    }
  }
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
                                                              : got == ui_link::Received::kFailed  ? "read failed"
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

void ReadScreenFactsThroughUiProcess(std::unique_ptr<UiProcess> ui) {
  if (!ui) return;
  const std::optional<uikit::ScreenMetrics> screen = AskScreenFacts(ui->link(), kScreenBound);
  ui->End(std::chrono::milliseconds(1000));
  HandScreenFactsToAnalytics(screen);
}
