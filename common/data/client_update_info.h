// The client-update service's answer: the product version, an optional experiment id and the
// components to download and install. The same JSON form is kept in the OEM cache table.
//
// Reading is strict: a missing key fails with the JSON library's out-of-range error naming the
// key, a value of the wrong type with its type error. Numbers may be fractions (truncated) but
// must fit their field. A component name later becomes an archive and a folder name, so one
// that is empty, "." or "..", or holds "/", "\" or NUL fails the read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/data/component_type.h"

namespace data {

struct Component {
  std::uint64_t size = 0;  // bytes
  ComponentType type = ComponentType::kClient;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;  // in reply order
};

// True for a name that can stand as one file or folder name.
bool IsSafeComponentName(const std::string& name);

void from_json(const nlohmann::json& j, Component& component);
void to_json(nlohmann::json& j, const Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data
