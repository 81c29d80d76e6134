#include "kits/downloader/probe_answer.h"

#include <cctype>
#include <limits>

#include "kits/cmdline/cmdline.h"

namespace teemo {
namespace {

// The value of a "Name: value" line when its name is `name` (given in lower case), without the
// blanks around it; empty for another header.
std::string_view HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return {};
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return {};
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  return value;
}

// A byte count: decimal digits only, within a signed 64-bit file size.
std::optional<int64_t> ByteCount(std::string_view text) {
  const std::optional<uint64_t> n = cmdline::ParseUint64(text);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*n);
}

}  // namespace

void ProbeHeaders::AddLine(std::string_view line) {
  if (line.starts_with("HTTP/")) *this = ProbeHeaders();
  if (auto v = HeaderValue(line, "etag"); !v.empty()) etag_ = v;
  if (auto v = HeaderValue(line, "last-modified"); !v.empty()) modified_ = v;
  if (auto v = HeaderValue(line, "content-range"); !v.empty()) content_range_ = v;
  if (auto v = HeaderValue(line, "content-length"); !v.empty()) content_length_ = ByteCount(v).value_or(-1);
}

std::optional<FileInfo> ProbeHeaders::Info(long status) const {
  FileInfo info;
  info.validator = !etag_.empty() ? etag_ : modified_;
  if (status == 206) {
    // "bytes 0-0/SIZE"; a size of "*" (unknown) leaves the file unsized and unranged.
    const auto slash = content_range_.rfind('/');
    if (slash != std::string::npos) {
      if (const auto size = ByteCount(std::string_view(content_range_).substr(slash + 1))) {
        info.size = *size;
        info.ranges = true;
      }
    }
  } else if (status == 200) {
    info.size = content_length_;
  } else {
    return std::nullopt;
  }
  return info;
}

std::optional<FileInfo> ReadProbeAnswer(long status, std::string_view headers) {
  ProbeHeaders read;
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    const std::size_t next = end == std::string_view::npos ? headers.size() : end + 1;
    read.AddLine(headers.substr(0, next));
    headers.remove_prefix(next);
  }
  return read.Info(status);
}

}  // namespace teemo
