// The user's default locale as ISO names.
//
// The locale is the first one set of LC_ALL, LC_MESSAGES and LANG, in the POSIX form
// "ll_CC.charset@modifier"; "C", "POSIX" and unset give no names.
#pragma once

#include <string>

namespace base {

// ISO 3166 country code, e.g. "CN"; "DEFAULT_VALUE" when there is none.
std::string GetCountryCode();

// ISO 639 language code, "-" and the country code, e.g. "zh-CN"; each part "DEFAULT_VALUE"
// when missing.
std::string GetLocaleName();

}  // namespace base
