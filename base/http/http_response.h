// The result of every HTTP request of both clients.
#pragma once

#include <cstdint>
#include <string>

namespace base {

struct HttpResponse {
  std::string body;    // empty for downloads to a file and for uploads
  std::string header;  // header lines as received, each with its CR LF
  std::int32_t http_code = 0;   // status of the last response; 0 when none arrived
  std::int32_t error_code = 0;  // libcurl result, errno, or a WinHTTP-style number: see the clients

  // The callers' rule (and the request monitor's): a status above 399 or any error.
  bool Failed() const { return http_code > 399 || error_code != 0; }
};

}  // namespace base
