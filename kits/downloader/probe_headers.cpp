/*
 * Collects the validator, Content-Range and Content-Length of the probe's answer line by line. A
 * status line clears what an earlier response left, so after redirects only the last answer
 * counts. HeaderValue matches a name ignoring case and trims the value; RangeTotal reads the total
 * after the last slash.
 */
#include "kits/downloader/probe_headers.h"

#include <cctype>
#include <cstdlib>

namespace teemo {

std::string HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return {};
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return {};
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

void ProbeHeaders::TakeLine(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect)
    etag.clear();
    modified.clear();
    content_range.clear();
    content_length = -1;
  }
  if (auto v = HeaderValue(line, "etag"); !v.empty()) etag = v;
  if (auto v = HeaderValue(line, "last-modified"); !v.empty()) modified = v;
  if (auto v = HeaderValue(line, "content-range"); !v.empty()) content_range = v;
  if (auto v = HeaderValue(line, "content-length"); !v.empty()) {
    char* end = nullptr;
    const long long len = std::strtoll(v.c_str(), &end, 10);
    // Only a value converted whole and not negative is kept: "12x" or "-1" leave content_length as
    // it was.
    if (end && *end == '\0' && len >= 0) content_length = len;
  }
}

std::optional<int64_t> ProbeHeaders::RangeTotal() const {
  const auto slash = content_range.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const std::string total = content_range.substr(slash + 1);
  const long long size = std::strtoll(total.c_str(), &end, 10);
  // For "bytes 0-0/4096" the text after the slash is "4096"; a "*" fails the conversion and gives
  // nothing.
  if (end && *end == '\0' && size >= 0) return size;
  return std::nullopt;
}

}  // namespace teemo
