#include "common/data/client_update_info.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace data {
namespace {

using nlohmann::json;

std::string Shown(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

[[noreturn]] void OutOfRange(const char* key, const json& value) {
  throw std::out_of_range(std::string(key) + " out of range: " + Shown(value));
}

// Any JSON number, a fraction truncated, within [low, high]; other types raise the library's
// own type error.
template <typename T>
T ReadWholeNumber(const json& j, const char* key) {
  const json& value = j.at(key);
  constexpr auto low = std::numeric_limits<T>::min();
  constexpr auto high = std::numeric_limits<T>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(high)) OutOfRange(key, value);
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 ? (low == 0 || n < static_cast<std::int64_t>(low))
              : static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(high)) {
      OutOfRange(key, value);
    }
    return static_cast<T>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // high + 1 is a power of two, so the comparison is exact.
    const double limit = 2.0 * static_cast<double>(high / 2 + 1);
    if (!(d >= static_cast<double>(low) && d < limit)) OutOfRange(key, value);
    return static_cast<T>(d);
  }
  return value.get<T>();  // throws "type must be number, but is ..."
}

}  // namespace

bool IsSafeComponentName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void from_json(const json& j, Component& component) {
  component.size = ReadWholeNumber<std::uint64_t>(j, "size");
  component.type = static_cast<ComponentType>(ReadWholeNumber<std::int32_t>(j, "type"));
  j.at("name").get_to(component.name);
  j.at("url").get_to(component.url);
  j.at("md5").get_to(component.md5);
  j.at("version").get_to(component.version);
  if (!IsSafeComponentName(component.name)) {
    throw std::invalid_argument("invalid component name: " + Shown(json(component.name)));
  }
}

void to_json(json& j, const Component& component) {
  j = json::object();
  j["size"] = component.size;
  j["type"] = static_cast<std::int32_t>(component.type);
  j["name"] = component.name;
  j["url"] = component.url;
  j["md5"] = component.md5;
  j["version"] = component.version;
}

void from_json(const json& j, ClientUpdateInfo& info) {
  j.at("version").get_to(info.version);
  info.exp_id.reset();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  info.components = j.at("components").get<std::vector<Component>>();
}

void to_json(json& j, const ClientUpdateInfo& info) {
  j = json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  j["components"] = info.components;
}

}  // namespace data
