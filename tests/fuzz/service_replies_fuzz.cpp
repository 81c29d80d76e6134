// The recall and app-detail services' reply bodies, read as the fetchers read them: the support
// group from fieldS, every app detail below data.apps, each written back as the "configs" row
// keeps it and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/app_detail.h"
#include "common/data/feedback_config_fetcher.h"
#include "kits/jsonio/bounded_parse.h"
#include "kits/jsonio/json_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json reply =
      jsonio::ParseBoundedOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply.is_discarded()) return 0;
  (void)data::ReadPellowGroupCfg(reply);
  try {
    const nlohmann::json& apps = jsonio::MemberOrNull(jsonio::MemberOrNull(reply, "data"), "apps");
    if (!apps.is_object()) return 0;
    for (const auto& [name, value] : apps.items()) {
      try {
        const auto detail = value.get<data::AppDetail>();
        (void)jsonio::ParseBounded(nlohmann::json(detail).dump()).get<data::AppDetail>();
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
