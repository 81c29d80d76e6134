#include "installer/services/downloader_policy.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kits/jsonio/bounded_parse.h"
#include "kits/jsonio/json_number.h"

namespace self_update {
namespace {

// "need_update" from the policy service: only an integer as the service writes it (any float is
// refused, so no cut or rounding can turn a reply into an update), a boolean counting as 0 or 1;
// only the value 1 starts an update, so a wrapped integer changes nothing.
constexpr jsonio::NumberPolicy kNeedUpdateNumber{jsonio::Fractions::kRefuseFloats, jsonio::Overflow::kWrapIntegers,
                                                 jsonio::Booleans::kAsZeroOrOne};

int64_t ReadNeedUpdate(const nlohmann::json& value) {
  const jsonio::NumberRead<int64_t> read = jsonio::ReadInteger<int64_t>(value, kNeedUpdateNumber);
  if (!read.ok()) throw std::runtime_error("need_update is not an integer");
  return read.value;
}

DownloaderPolicy ReadPolicy(const nlohmann::json& data) {
  DownloaderPolicy policy;
  policy.need_update = ReadNeedUpdate(data.at("need_update"));
  for (const char* key : {"policy_id", "supply_id"}) {
    if (!data.at(key).is_number_integer()) throw std::runtime_error(fmt::format("{} is not an integer", key));
  }
  policy.download_url = data.at("download_url").get<std::string>();
  return policy;
}

}  // namespace

std::optional<DownloaderPolicy> ReadPolicyReply(std::string_view body) {
  const nlohmann::json reply = jsonio::ParseBounded(body);
  if (reply.at("msg").get<std::string>() != "SUCCESS") return std::nullopt;
  return ReadPolicy(reply.at("data"));
}

}  // namespace self_update
