// The result of every HTTP request of both clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// The most a reply held in memory may bring (every service reply, an upload's reply); a longer
// one ends its request as failed, without reading on. Downloads into files name their own bound.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// The bound of a download whose size is not known before: a package, which the segmented
// downloader fetches unbounded as well and whose bytes are checked by MD5 afterwards.
inline constexpr std::uint64_t kNoDownloadBound = UINT64_MAX;

// Whether a request follows a redirect (at most 10, never from https to http) or ends with the
// 3xx reply itself, whose target is never asked.
enum class Redirects { kFollow, kRefuse };

struct HttpResponse {
  std::string body;    // empty for downloads to a file and for uploads
  std::string header;  // header lines as received, each with its CR LF
  std::int32_t http_code = 0;   // status of the last response; 0 when none arrived
  std::int32_t error_code = 0;  // libcurl result, errno, or a WinHTTP-style number: see the clients

  // The callers' rule (and the request monitor's): a status above 399 or any error.
  bool Failed() const { return http_code > 399 || error_code != 0; }
  bool IsRedirect() const { return http_code >= 300 && http_code <= 399; }
};

}  // namespace base
