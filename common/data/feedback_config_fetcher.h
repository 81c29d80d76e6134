// The support group that the message and feedback boxes offer, from the recall service
// (command "RecallBbsFeedbackCfg", business id "rjfpcclient", filtered by error code "0" and
// the caller's scene, "unknown" for an empty one).
//
// FetchPellowGroupCfg never fails: it starts from the built-in group and replaces the number,
// then the link, as far as the reply can be read; at the first fault it logs
// "FetchPellowGroupCfg json parse error, {}" and keeps the rest. The number must be a
// non-negative JSON number (a fraction is cut); the link must be an http or https link of at
// most kMaxPellowLinkLength bytes, since the boxes open it in the user's browser. Any thread
// (the install window calls it on a thread of its own); no state.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/pellow_group_cfg.h"

namespace data {

inline constexpr char kPellowGroupCmd[] = "RecallBbsFeedbackCfg";
inline constexpr char kPellowGroupBid[] = "rjfpcclient";
inline constexpr std::size_t kMaxPellowLinkLength = 2048;

// {"error_code": {"repStr": ["0"]}, "scene": {"repStr": [scene or "unknown"]}}
nlohmann::json PellowGroupListFilter(std::string_view scene);

// The group of a recall reply's fieldS, over the built-in one, as described above.
PellowGroupCfg ReadPellowGroupCfg(const nlohmann::json& field);

PellowGroupCfg FetchPellowGroupCfg(std::string_view scene);

}  // namespace data
