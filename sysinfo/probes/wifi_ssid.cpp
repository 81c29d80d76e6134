#include "sysinfo/probes/wifi_ssid.h"

#include "base/log/logger.h"
#include "base/text/convert.h"

namespace sysinfo {

// The largest SSID 802.11 allows.
constexpr std::size_t kMaxSsidBytes = 32;

WifiSsid::WifiSsid() : WifiSsid(*MakeNl80211Client()) {}

// The log lines name this constructor, as the Windows build's did.
WifiSsid::WifiSsid(WlanClient& client) {
  if (const int error = client.Open(); error != 0) {
    base::WriteLogLine("WlanOpenHandle failed with error: {}", error);
    return;
  }
  std::vector<WirelessInterface> interfaces;
  if (const int error = client.EnumInterfaces(interfaces); error != 0) {
    base::WriteLogLine("WlanEnumInterfaces failed with error: {}", error);
    return;
  }
  for (const WirelessInterface& interface : interfaces) {
    if (!interface.connected) continue;
    std::string bytes;
    if (const int error = client.QueryCurrentSsid(interface, bytes); error != 0) {
      base::WriteLogLine("WlanQueryInterface failed with error: {}", error);
      continue;
    }
    if (bytes.size() > kMaxSsidBytes) bytes.resize(kMaxSsidBytes);
    ssid = base::WideToUtf8(base::Utf8ToWide(bytes));
  }
}

std::string GetWifiSsid() {
  WifiSsid probe;
  return probe.ssid;
}

}  // namespace sysinfo
