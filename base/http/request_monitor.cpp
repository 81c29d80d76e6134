/*
 * Builds the key-value parameters of one "cgi_monitor" event from a request's kind, URL and
 * elapsed wall time, plus its codes and capped texts when it failed. The start time is taken in
 * the constructor, so a monitor made before the request measures the whole request by the time
 * Report is called.
 */
#include "base/http/request_monitor.h"

#include "platform/clock.h"
#include <atomic>
#include <chrono>

namespace base {
namespace {

// One sequence shared by every monitor in the process: the first event reports count 1, the next
// 2, across threads.
std::atomic<std::uint64_t> g_report_counter{1};

}  // namespace

std::string CapDetailText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over continuation bytes so that the kept part stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...[truncated, " + std::to_string(text.size()) + " bytes]";
  return out;
}

RequestMonitor::RequestMonitor(std::string url)
    : start_ms_(platform::WallNowMs()), url_(std::move(url)), method_("Download"), body_("null") {}

RequestMonitor::RequestMonitor(std::string url, std::string_view body)
    : start_ms_(platform::WallNowMs()), url_(std::move(url)), method_("Post"), body_(CapDetailText(body)) {}

EventParams RequestMonitor::MakeSummary() const {
  // Clamped to 0 below, because wall time can step back during a request.
  const std::int64_t spent = platform::WallNowMs() - start_ms_;
  return {
      {"cgi_request_url", url_},
      {"cgi_request_method", method_},
      {"cgi_request_comsume", std::to_string(static_cast<std::uint64_t>(spent < 0 ? 0 : spent))},
      {"cgi_request_result", "0"},
      {"type", "1"},
      {"count", std::to_string(g_report_counter.fetch_add(1))},
  };
}

EventParams RequestMonitor::MakeDetail(const HttpResponse& response) const {
  EventParams params = MakeSummary();
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = body_;
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = CapDetailText(response.body);
  params["cgi_request_response_header"] = CapDetailText(response.header);
  return params;
}

void RequestMonitor::Report(const HttpResponse& response) const {
  ReportEvent("cgi_monitor", response.Failed() ? MakeDetail(response) : MakeSummary());
}

}  // namespace base
