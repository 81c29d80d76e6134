/*
 * Reads the environment variable "KESTRIM_" plus the name as given, with no change of case, so
 * Setting("HOST", ...) reads KESTRIM_HOST.
 */
#include "platform/settings.h"

#include <cstdlib>

namespace platform {

std::string Setting(std::string_view name, std::string_view fallback) {
  std::string var = "KESTRIM_";
  var += name;
  const char* value = std::getenv(var.c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace platform
