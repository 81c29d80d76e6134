// Settings: what the Windows build fixes at build time and a test or a deployment must be able
// to redirect (service hosts, the collector, the extra CA bundle, keys moved out of the code).
// Each one is the environment variable "KESTRIM_<NAME>", with the built-in value as default.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of KESTRIM_<name>, or fallback when it is unset or empty.
std::string Setting(std::string_view name, std::string_view fallback);

}  // namespace platform
