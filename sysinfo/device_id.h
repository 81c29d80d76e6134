// The device identifiers of the environment record: the device guid (the analytics device id,
// derived once from the machine id) and the Dovix id of the device-id library ("" while the
// library cannot answer). The device-id code supplies the real choice; safe on any thread.
#pragma once

#include <string>

namespace sysinfo {

std::string GetDeviceGuid();
std::string GetDeviceDovixId();

}  // namespace sysinfo
