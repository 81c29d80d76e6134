#include "common/data/client_update_info.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kits/jsonio/json_number.h"

namespace data {
namespace {

using nlohmann::json;

std::string Shown(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

[[noreturn]] void OutOfRange(const char* key, const json& value) {
  throw std::out_of_range(std::string(key) + " out of range: " + Shown(value));
}

// The component list comes from the maker's service: a size or type that does not fit its field
// is refused (the list is then invalid) rather than silently changed; a fraction is cut, and
// true/false read as 1/0, as the JSON library's own reading of a number has always done here.
constexpr jsonio::NumberPolicy kServiceNumber{jsonio::Fractions::kTruncate, jsonio::Overflow::kRefuse,
                                              jsonio::Booleans::kAsZeroOrOne};

template <typename T>
T ReadWholeNumber(const json& j, const char* key) {
  const json& value = j.at(key);
  const jsonio::NumberRead<T> read = jsonio::ReadInteger<T>(value, kServiceNumber);
  if (read.fault == jsonio::NumberFault::kNotANumber) return value.get<T>();  // the library's own type error
  if (!read.ok()) OutOfRange(key, value);
  return read.value;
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
