// What the downloader learns of a file from the answer to its probe, a request for the first
// byte: the size, whether the server serves ranges, and the validator that ties a saved index to
// this version of the file.
//
// Header lines come from the server; this unit reads them without a server or a connection, so
// that the reading can be tested and fuzzed on its own. A value type and pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teemo {

struct FileInfo {
  int64_t size = -1;  // -1: unknown
  bool ranges = false;
  std::string validator;  // ETag, else Last-Modified
};

// The headers of an answer as libcurl hands them over, one line at a time (with its line end). A
// status line starts a new answer, so after redirects only the last answer's headers count.
class ProbeHeaders {
 public:
  void AddLine(std::string_view line);

  // What the answer says with its final status: a 206 gives the size from Content-Range, a 200
  // the Content-Length; nothing for any other status.
  std::optional<FileInfo> Info(long status) const;

 private:
  std::string etag_, modified_, content_range_;
  int64_t content_length_ = -1;
};

// The same for a whole header block (lines ending in LF or CR LF).
std::optional<FileInfo> ReadProbeAnswer(long status, std::string_view headers);

}  // namespace teemo
