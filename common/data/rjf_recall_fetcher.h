// The app store's recall service: small pieces of configuration addressed by a command, a
// business id and a list filter ("/pcrjfopen/devav_recall" on the maker's service host, the
// test host when "api_debug_mode" is 1).
//
// FetchRjfRecall posts one request through the main HTTP client (no retry, no second client)
// and answers the reply's queue[0].items[0].fieldS. A missing member on that path reads as null
// (so a reply without "queue" gives a present null); a member of another kind, a reply that is
// not JSON or nests too deep, or one over kMaxRecallReplyBytes gives nothing ("json parse fail,
// message: {}"), as does a failed request ("curl request fail, error_code: {}, http_code: {}").
// Any thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http/http_response.h"

namespace data {

inline constexpr char kRecallPath[] = "/pcrjfopen/devav_recall";
inline constexpr char kRecallExpSceneIds[] = "92403";
inline constexpr std::size_t kMaxRecallReplyBytes = base::kMaxReplyBytes;  // the client stops there too

// The request body: compact JSON, keys in byte order; a new request id on every call.
std::string BuildRecallRequest(std::string_view cmd, std::string_view bid, const nlohmann::json& list_filter);

std::optional<nlohmann::json> FetchRjfRecall(std::string_view cmd, std::string_view bid,
                                             const nlohmann::json& list_filter);

}  // namespace data
