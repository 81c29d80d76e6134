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

namespace {

// The first run of `allowed` characters right after `prefix` (ignoring ASCII case), at the
// first place where the run is not empty: what the pattern "prefix([set]+)" matches first. A
// plain scan: the regular-expression matcher recurses once per character and a long header
// value would end the process on its stack.
std::string_view FirstValueAfter(std::string_view text, std::string_view prefix, bool (*allowed)(char)) {
  for (std::size_t at = 0; at + prefix.size() <= text.size(); ++at) {
    if (strncasecmp(text.data() + at, prefix.data(), prefix.size()) != 0) continue;
    const std::size_t start = at + prefix.size();
    std::size_t end = start;
    while (end < text.size() && allowed(text[end])) ++end;
    if (end > start) return text.substr(start, end - start);
  }
  return {};
}

bool IsCharsetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

HeaderFacts ReadHeaderFacts(std::string_view block, std::string_view default_charset) {
  HeaderFacts facts;
  const std::string_view charset = FirstValueAfter(block, "charset=", IsCharsetChar);
  facts.charset = std::string(charset.empty() ? default_charset : charset);
  const std::string_view digits = FirstValueAfter(block, "Content-Length: ", IsDigit);
  std::uint64_t value = 0;
  if (!digits.empty() && std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc()) {
    facts.content_length = value;
  }
  return facts;
}

}  // namespace base
