// The downloader-policy service's reply to the self-update question: whether a newer installer
// must take this one's place, and where to get it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

// The reply's "data": every member must be there with its type, though only two are used.
struct DownloaderPolicy {
  int64_t need_update = 0;
  std::string download_url;
};

// Reads a reply body. Nothing when its "msg" is not "SUCCESS"; throws (a JSON or runtime error
// with the reason) on a reply not as the service writes it.
std::optional<DownloaderPolicy> ReadPolicyReply(std::string_view body);

}  // namespace self_update
