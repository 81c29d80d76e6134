/*
 * Converts an AppDetail to and from JSON. from_json checks each field through Text and the jsonio
 * helpers and fills a local copy, so a throw partway leaves the caller's detail untouched. to_json
 * writes the same keys and adds developer only when it is set.
 */
#include "common/data/app_detail.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kits/jsonio/json_number.h"
#include "kits/jsonio/json_walk.h"

namespace data {
namespace {

using nlohmann::json;

// For game_type a fraction is cut, so 7.8 reads as 7; a value outside int32_t, or true/false, is
// refused.
constexpr jsonio::NumberPolicy kTypePolicy{jsonio::Fractions::kTruncate, jsonio::Overflow::kRefuse,
                                           jsonio::Booleans::kRefuse};

std::string Text(const json& j, const char* key, std::size_t max) {
  if (!j.is_object()) {
    throw std::invalid_argument(std::string("an app detail must be an object, but is ") + j.type_name());
  }
  const std::string& text = jsonio::TextOrThrow(jsonio::MemberOrNull(j, key), key);
  // The limit counts the bytes of the string, not its characters.
  if (text.size() > max) throw std::length_error(std::string("\"") + key + "\" is too long");
  return text;
}

}  // namespace

void from_json(const json& j, AppDetail& detail) {
  AppDetail read;
  read.pkg_name = Text(j, "pkg_name", kMaxAppTextLength);
  read.app_name = Text(j, "app_name", kMaxAppTextLength);
  read.icon = Text(j, "icon", kMaxAppLinkLength);
  read.downloader_icon = Text(j, "downloader_icon", kMaxAppLinkLength);
  read.game_type = jsonio::IntegerOrThrow<int32_t>(jsonio::MemberOrNull(j, "game_type"), kTypePolicy, "game_type");
  // A developer key that is present gets the same checks as the required texts.
  if (j.contains("developer")) read.developer = Text(j, "developer", kMaxAppTextLength);
  detail = std::move(read);
}

void to_json(json& j, const AppDetail& detail) {
  j = json{{"pkg_name", detail.pkg_name},
           {"app_name", detail.app_name},
           {"icon", detail.icon},
           {"downloader_icon", detail.downloader_icon},
           {"game_type", detail.game_type}};
  if (detail.developer) j["developer"] = *detail.developer;
}

}  // namespace data
