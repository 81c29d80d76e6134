/*
 * Turns a recall reply into the support group. FetchPellowGroupCfg builds the scene filter, asks
 * the recall fetcher, and passes any field it gets to ReadPellowGroupCfg. ReadPellowGroupCfg
 * parses the field's "content" text as a second JSON document and overwrites the default group's
 * members in order.
 */
#include "common/data/feedback_config_fetcher.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "base/log/logger.h"
#include "platform/text/url_scheme.h"
#include "common/data/rjf_recall_fetcher.h"
#include "kits/jsonio/bounded_parse.h"
#include "kits/jsonio/json_number.h"
#include "kits/jsonio/json_walk.h"

namespace data {
namespace {

using nlohmann::json;

// Numbers are read under this policy: 12.9 becomes 12, while a value outside uint64_t or a JSON
// boolean throws, so "pellow_number": true keeps the built-in number.
constexpr jsonio::NumberPolicy kNumberPolicy{jsonio::Fractions::kTruncate, jsonio::Overflow::kRefuse,
                                             jsonio::Booleans::kRefuse};

}  // namespace

json PellowGroupListFilter(std::string_view scene) {
  return {{"error_code", {{"repStr", json::array({"0"})}}},
          {"scene", {{"repStr", json::array({scene.empty() ? std::string("unknown") : std::string(scene)})}}}};
}

PellowGroupCfg FetchPellowGroupCfg(std::string_view scene) {
  const std::optional<json> field = FetchRjfRecall(kPellowGroupCmd, kPellowGroupBid, PellowGroupListFilter(scene));
  return field ? ReadPellowGroupCfg(*field) : PellowGroupCfg{};
}

PellowGroupCfg ReadPellowGroupCfg(const json& field) {
  PellowGroupCfg group;
  try {
    const json content =
        jsonio::ParseBounded(jsonio::TextOrThrow(jsonio::MemberOrNull(field, "content"), "content"));
    const json& first = jsonio::FirstOrNull(content);
    const auto number =
        jsonio::IntegerOrThrow<uint64_t>(jsonio::MemberOrNull(first, "pellow_number"), kNumberPolicy, "pellow_number");
    group.number = std::to_string(number);
    const std::string& link =
        jsonio::TextOrThrow(jsonio::MemberOrNull(first, "pellow_group_link"), "pellow_group_link");
    if (link.size() > kMaxPellowLinkLength || !platform::IsWebAddress(link)) {
      throw std::invalid_argument("\"pellow_group_link\" is not a web link");
    }
    // The link is assigned only after both checks pass, so a rejected link keeps the built-in link
    // even though the number read just before has already been replaced.
    group.link = link;
  } catch (const std::exception& e) {
    base::WriteLogLine("FetchPellowGroupCfg json parse error, {}", e.what());
  }
  return group;
}

}  // namespace data
