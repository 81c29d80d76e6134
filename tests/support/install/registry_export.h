// Reading the registry the way a component script or an operator does: `kestrim-reg export`.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testing_support {

// The JSON tree of `kestrim-reg export <root>` (for example "HKLM\SOFTWARE\Classes\Kestrim"), or
// nothing when the tool failed (a missing key).
std::optional<nlohmann::json> ExportRegistry(const std::string& root);

// The data of one value in an exported tree: `key` is the full key name
// ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), `name` the value name ("" the default value).
std::optional<nlohmann::json> ExportedValue(const nlohmann::json& tree, const std::string& key,
                                            const std::string& name);

}  // namespace testing_support
