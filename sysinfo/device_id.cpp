#include "sysinfo/device_id.h"

#include "sysinfo/machine_id.h"

namespace sysinfo {

std::string GetDeviceGuid() {
  ::InitDeviceIdOnce();
  return ::DeviceIdText();
}

// The device-id library is not loaded yet: it cannot answer.
std::string GetDeviceDovixId() { return ""; }

}  // namespace sysinfo
