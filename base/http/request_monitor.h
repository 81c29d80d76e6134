// Times one request and reports it as the analytics event "cgi_monitor": a short summary for a
// request that went well, the details (request body, codes, response) for one that failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/http_response.h"
#include "base/report/event_sink.h"

namespace base {

class RequestMonitor {
 public:
  // Detail texts are cut to this many bytes (on a UTF-8 boundary) followed by a marker, so a
  // failed upload does not put a whole file into one event.
  static constexpr std::size_t kDetailLimit = 4096;

  // Kind "Download": the body is "null".
  explicit RequestMonitor(std::string url);
  // Kind "Post" with the request body.
  RequestMonitor(std::string url, std::string_view body);

  // Sends "cgi_monitor": the detail when the response failed, else the summary.
  void Report(const HttpResponse& response) const;
  EventParams MakeSummary() const;
  EventParams MakeDetail(const HttpResponse& response) const;

 private:
  std::int64_t start_ms_;
  std::string url_;
  const char* method_;
  std::string body_;  // already cut to kDetailLimit
};

// text, or its first `limit` bytes (never splitting a UTF-8 sequence) and a marker with the size.
std::string CapDetailText(std::string_view text, std::size_t limit = RequestMonitor::kDetailLimit);

}  // namespace base
