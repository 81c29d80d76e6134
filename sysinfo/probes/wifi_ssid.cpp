/*
 * Probes the current SSID by driving a WlanClient through Open, EnumInterfaces and
 * QueryCurrentSsid in that order, logging and stopping at the first open or enumeration failure.
 * The default constructor shares one run-wide WirelessAbsence, so once a probe saw no wireless
 * layer or an empty interface list, later probes skip the client and only repeat the log line.
 * Probes given only a client never read or update that record. Each connected interface that
 * answers overwrites ssid.
 */
#include "sysinfo/probes/wifi_ssid.h"

#include "base/log/logger.h"
#include "base/text/convert.h"

namespace sysinfo {

// The largest SSID 802.11 allows.
constexpr std::size_t kMaxSsidBytes = 32;

namespace {

// A function-local static, built on the first default-constructed probe and shared by every later
// one for the rest of the run.
WirelessAbsence& RunWirelessAbsence() {
  static WirelessAbsence absence;
  return absence;
}

}  // namespace

std::optional<int> WirelessAbsence::Known() const {
  const int state = state_.load(std::memory_order_relaxed);
  // -1 is the only unknown marker, so 0 (empty interface list) and any positive Open error both
  // count as known.
  if (state < 0) return std::nullopt;
  return state;
}

void WirelessAbsence::Remember(int open_error) {
  // A negative error is stored as 0 so it can never read back as the -1 unknown marker.
  state_.store(open_error < 0 ? 0 : open_error, std::memory_order_relaxed);
}

// The client is made here but opens nothing before Open.
WifiSsid::WifiSsid() : WifiSsid(*MakeNl80211Client(), &RunWirelessAbsence()) {}

WifiSsid::WifiSsid(WlanClient& client) : WifiSsid(client, nullptr) {}

WifiSsid::WifiSsid(WlanClient& client, WirelessAbsence& absence) : WifiSsid(client, &absence) {}

// The log lines name this constructor, as the Windows build's did.
WifiSsid::WifiSsid(WlanClient& client, WirelessAbsence* absence) {
  // A known answer ends the probe before Open with ssid empty; 0 logs nothing.
  if (const std::optional<int> known = absence != nullptr ? absence->Known() : std::nullopt) {
    if (*known != 0) base::WriteLogLine("WlanOpenHandle failed with error: {}", *known);
    return;
  }
  if (const int error = client.Open(); error != 0) {
    base::WriteLogLine("WlanOpenHandle failed with error: {}", error);
    if (absence != nullptr && client.NoWirelessLayer()) absence->Remember(error);
    return;
  }
  std::vector<WirelessInterface> interfaces;
  if (const int error = client.EnumInterfaces(interfaces); error != 0) {
    base::WriteLogLine("WlanEnumInterfaces failed with error: {}", error);
    return;
  }
  // Remembered only when the list is empty, not when interfaces exist but none is connected.
  if (interfaces.empty() && absence != nullptr) absence->Remember(0);
  for (const WirelessInterface& interface : interfaces) {
    if (!interface.connected) continue;
    std::string bytes;
    if (const int error = client.QueryCurrentSsid(interface, bytes); error != 0) {
      base::WriteLogLine("WlanQueryInterface failed with error: {}", error);
      continue;
    }
    // A 40-byte answer keeps its first 32 bytes.
    if (bytes.size() > kMaxSsidBytes) bytes.resize(kMaxSsidBytes);
    ssid = base::WideToUtf8(base::Utf8ToWide(bytes));
  }
}

std::string GetWifiSsid() {
  WifiSsid probe;
  return probe.ssid;
}

}  // namespace sysinfo
