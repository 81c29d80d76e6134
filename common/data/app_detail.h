// The app store's detail of one app, as the app-detail service answers it and as the installer
// keeps it in its "configs" table: package name, display name, icons and type.
//
// from_json reads a reply defensively: every text must be a string of bounded length (a longer
// one is refused, as a missing one is), "game_type" any JSON number that fits 32 bits (a
// fraction is cut), "developer" only when present. Any refusal throws, so a reader ends in its
// "no detail" path. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace data {

inline constexpr std::size_t kMaxAppTextLength = 1024;   // names and the developer
inline constexpr std::size_t kMaxAppLinkLength = 4096;   // the two icon addresses

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;  // the icon the install window downloads
  int32_t game_type = 0;
  std::optional<std::string> developer;
};

void from_json(const nlohmann::json& j, AppDetail& detail);
void to_json(nlohmann::json& j, const AppDetail& detail);

}  // namespace data
