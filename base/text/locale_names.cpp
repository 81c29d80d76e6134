/*
 * Takes the first non-empty one of LC_ALL, LC_MESSAGES and LANG and cuts it at "." or "@". A
 * language part and a country part are kept only when each has the accepted shape. Each getter
 * parses the environment afresh.
 */
#include "base/text/locale_names.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace base {
namespace {

constexpr char kDefaultValue[] = "DEFAULT_VALUE";

std::string_view UserLocale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool AllOf(std::string_view text, int (*pred)(int)) {
  for (char c : text) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Names {
  std::string language;
  std::string country;
};

Names Parse(std::string_view locale) {
  Names names;
  // Without "." or "@", find_first_of gives npos, which keeps the whole text.
  locale = locale.substr(0, locale.find_first_of(".@"));
  const auto underscore = locale.find('_');
  const std::string_view lang = locale.substr(0, underscore);
  // The language must be 2 or 3 letters, lowered; "C" (one letter) and "POSIX" (five) give no
  // language.
  if (lang.size() >= 2 && lang.size() <= 3 && AllOf(lang, std::isalpha)) {
    for (char c : lang) names.language.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (underscore != std::string_view::npos) {
    const std::string_view country = locale.substr(underscore + 1);
    const bool letters = country.size() == 2 && AllOf(country, std::isalpha);
    const bool digits = country.size() == 3 && AllOf(country, std::isdigit);  // UN M.49, e.g. 419
    // The country must be two letters, upper-cased, or three digits kept as they are:
    // "zh_cn.UTF-8" gives "zh-CN" and "es_419" gives "es-419".
    if (letters || digits) {
      for (char c : country) names.country.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return names;
}

}  // namespace

std::string GetCountryCode() {
  const Names names = Parse(UserLocale());
  return names.country.empty() ? kDefaultValue : names.country;
}

std::string GetLocaleName() {
  const Names names = Parse(UserLocale());
  // Without an underscore there is no country part: "en" gives "en-DEFAULT_VALUE".
  return (names.language.empty() ? kDefaultValue : names.language) + "-" +
         (names.country.empty() ? kDefaultValue : names.country);
}

}  // namespace base
