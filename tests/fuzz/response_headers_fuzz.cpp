// Response header lines (separated by LF in the input, each handed on with its line end) as
// the three HTTP readers take them: the first client keeps the text for its request reports,
// the second reads the charset and content length of each reply's block, the downloader's
// probe reads its validator and size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/curl_requests.h"
#include "base/http/header_match.h"
#include "base/http/http_response.h"
#include "base/http/request_monitor.h"
#include "kits/downloader/probe_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  base::HttpResponse response;
  teemo::ProbeHeaders probe;
  std::string block;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    end = end == std::string_view::npos ? rest.size() : end + 1;
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end);

    base::CurlWriteHeader(line.data(), 1, line.size(), &response);
    probe.AddLine(line);
    // The second client: a status line starts a block, an empty line ends it.
    if (line.rfind("HTTP/", 0) == 0) block.clear();
    block += line;
    if (line == "\r\n" || line == "\n") {
      const base::HeaderFacts facts = base::ReadHeaderFacts(block, "utf-8");
      if (facts.charset.empty()) __builtin_trap();
    }
  }
  (void)base::CapDetailText(response.header);
  for (const long status : {200L, 206L}) {
    const auto info = probe.Info(status);
    if (!info || info->size < -1 || (info->ranges && info->size < 0)) __builtin_trap();
  }
  return 0;
}
