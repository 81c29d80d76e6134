// The analytics kit's client API, as far as the installer uses it so far.
#pragma once

#include <string>

class VantorClient {
 public:
  // The installer-wide device identifier (32 lower-case hexadecimal characters, computed once).
  // Empty until the kit's device identity is in place.
  static std::string VantorDeviceId();
};
