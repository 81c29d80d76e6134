// The analytics kit's client API, as far as the installer uses it so far.
#pragma once

#include <string>

class VantorClient {
 public:
  // The process-wide device identifier: the machine id as 32 lower-case hexadecimal
  // characters, computed once on first use. Callable from any thread, before the kit starts.
  static const std::string& VantorDeviceId();
};
