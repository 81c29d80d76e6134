#include "base/text/url_query.h"

namespace base {

ParsedUrl ParseUrlQuery(const std::string& url) {
  ParsedUrl parsed;

  // Base: line segments end at '\n' and '\r'; the first segment with a '?' past its first
  // character gives the text before its last '?'.
  for (size_t start = 0; start < url.size();) {
    size_t end = url.find_first_of("\r\n", start);
    if (end == std::string::npos) end = url.size();
    const size_t q = url.rfind('?', end == 0 ? 0 : end - 1);
    if (q != std::string::npos && q > start && q < end) {
      parsed.base = url.substr(start, q - start);
      break;
    }
    start = end + 1;
  }

  // Pairs: runs between '?' and '&'; the last '=' past the run's first character splits it.
  for (size_t start = 0; start <= url.size();) {
    size_t end = url.find_first_of("?&", start);
    if (end == std::string::npos) end = url.size();
    if (end > start + 1) {
      const size_t eq = url.rfind('=', end - 1);
      if (eq != std::string::npos && eq > start) {
        parsed.params[url.substr(start, eq - start)] = url.substr(eq + 1, end - eq - 1);
      }
    }
    start = end + 1;
  }
  return parsed;
}

}  // namespace base
