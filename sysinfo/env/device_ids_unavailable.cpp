// Stand-in answers of the device identifiers until the device-id library's code takes their
// place: the device guid is the device-id text, the Dovix id is not available.
#include "sysinfo/env/device_ids.h"

#include "sysinfo/machine_id.h"

std::string GetDeviceGuid() {
  InitDeviceIdOnce();
  return DeviceIdText();
}

std::string GetDeviceDovixId() { return GetDovixId(); }

std::string GetDovixId() { return ""; }
