#include "vantor_sdk/src/report/vantor_client.h"

std::string VantorClient::VantorDeviceId() { return {}; }
