// Walking a path into JSON from outside the way the services' readers expect: a missing member
// or element reads as null, and a null on the way stands for an empty object or array, so a
// short reply ends in null; a value of another kind on the path (a string where an object
// should be) is an error the caller reports. Pure functions, any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsonio {

// The member `key` of an object; null for a null or a missing member. Throws
// std::invalid_argument for any other kind of value.
inline const nlohmann::json& MemberOrNull(const nlohmann::json& node, std::string_view key) {
  static const nlohmann::json kNull;
  if (node.is_null()) return kNull;
  if (!node.is_object()) {
    throw std::invalid_argument("cannot use key \"" + std::string(key) + "\" on " + node.type_name());
  }
  const auto it = node.find(key);
  return it == node.end() ? kNull : *it;
}

// The first element of an array; null for a null or an empty array. Throws
// std::invalid_argument for any other kind of value.
inline const nlohmann::json& FirstOrNull(const nlohmann::json& node) {
  static const nlohmann::json kNull;
  if (node.is_null()) return kNull;
  if (!node.is_array()) throw std::invalid_argument(std::string("cannot use index 0 on ") + node.type_name());
  return node.empty() ? kNull : node.front();
}

// The text of a string value; throws std::invalid_argument naming `key` for anything else.
inline const std::string& TextOrThrow(const nlohmann::json& value, std::string_view key) {
  if (!value.is_string()) {
    throw std::invalid_argument("\"" + std::string(key) + "\" must be a string, but is " + value.type_name());
  }
  return value.get_ref<const std::string&>();
}

}  // namespace jsonio
