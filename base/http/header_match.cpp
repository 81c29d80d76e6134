#include "base/http/header_match.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <regex>

namespace base {

bool RegexFindAll(std::string_view pattern, std::string_view text, std::vector<std::string>& out) {
  out.clear();
  if (pattern.empty() || text.empty()) return false;
  std::regex re;
  try {
    re.assign(pattern.begin(), pattern.end(), std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    return false;
  }
  using It = std::string_view::const_iterator;
  for (std::regex_iterator<It> it(text.begin(), text.end(), re), end; it != end; ++it) {
    if (it->size() < 2 || !(*it)[1].matched) continue;
    std::string value = (*it)[1].str();
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& v) {
      return v.size() == value.size() && strncasecmp(v.c_str(), value.c_str(), v.size()) == 0;
    });
    if (!seen) out.push_back(std::move(value));
  }
  return true;
}

HeaderFacts ReadHeaderFacts(std::string_view block, std::string_view default_charset) {
  HeaderFacts facts;
  std::vector<std::string> found;
  facts.charset = RegexFindAll("charset=([A-Za-z0-9\\-_]+)", block, found) && !found.empty() ? found.front()
                                                                                           : std::string(default_charset);
  if (RegexFindAll("Content-Length: ([0-9]+)", block, found) && !found.empty()) {
    const std::string& digits = found.front();
    std::uint64_t value = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc()) {
      facts.content_length = value;
    }
  }
  return facts;
}

}  // namespace base
