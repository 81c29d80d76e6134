// The client-update service's reply body, checked and typed as the request does, then written
// back as the OEM cache keeps it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "kits/jsonio/bounded_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const nlohmann::json reply = jsonio::ParseBounded(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto code = reply.find("code");
    if (!reply.is_object() || code == reply.end() || !code->is_number() || *code != 0) return 0;
    const auto info = reply.at("data").get<data::ClientUpdateInfo>();
    nlohmann::json back;
    to_json(back, info);
    const std::string text = back.dump();
    // The OEM cache reads its copy back.
    (void)jsonio::ParseBounded(text).get<data::ClientUpdateInfo>();
  } catch (const std::exception&) {
  }
  return 0;
}
