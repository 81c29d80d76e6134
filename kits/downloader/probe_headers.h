// The response headers of the downloader's first-byte probe: the validator (ETag, else
// Last-Modified), the size from Content-Range (a ranged answer) or Content-Length (a whole
// one). Header lines come as libcurl hands them, one at a time, line end included; a status line
// starts the headers of a new response (after a redirect). Pure; one probe's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teemo {

struct ProbeHeaders {
  std::string etag;
  std::string modified;
  std::string content_range;
  int64_t content_length = -1;  // -1: none, or not a whole non-negative number

  void TakeLine(std::string_view line);
  // The whole size that "Content-Range" names after its last '/', when that is a number.
  std::optional<int64_t> RangeTotal() const;
};

// The value of a "name: value" header line (name in lower case, compared ignoring case), without
// leading blanks and trailing blanks or line end; "" when the line is another header.
std::string HeaderValue(std::string_view line, std::string_view name);

}  // namespace teemo
