#include "vantor_sdk/src/report/vantor_client.h"

#include "sysinfo/machine_id.h"

const std::string& VantorClient::VantorDeviceId() {
  InitDeviceIdOnce();
  return DeviceIdText();
}
