// The SSID of the Wi-Fi network the machine is connected to, for the analytics parameter
// "wifi". Every connected wireless interface is asked in turn, so the last one that answers
// decides; nothing is cached (each GetWifiSsid asks afresh).
//
// The wireless query sits behind WlanClient so that tests feed answers of their own; the real
// client speaks nl80211 over generic netlink (libnl-genl), with every receive bounded by a
// time-out. Error numbers in the log lines are libnl's (positive) or errno values.
//
// Each WifiSsid works on its own client: any thread may probe, also several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sysinfo {

struct WirelessInterface {
  std::uint32_t index = 0;  // interface index
  std::string name;
  bool connected = false;
};

class WlanClient {
 public:
  virtual ~WlanClient() = default;
  // 0 or an error number.
  virtual int Open() = 0;
  virtual int EnumInterfaces(std::vector<WirelessInterface>& interfaces) = 0;
  // The raw SSID bytes of the interface's current connection.
  virtual int QueryCurrentSsid(const WirelessInterface& interface, std::string& ssid) = 0;
};

// The nl80211 client; each receive waits at most `timeout`, a whole request at most twice that.
std::unique_ptr<WlanClient> MakeNl80211Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

class WifiSsid {
 public:
  // Probes with the nl80211 client.
  WifiSsid();
  // Probes with the given client.
  explicit WifiSsid(WlanClient& client);
  WifiSsid(const WifiSsid&) = delete;
  WifiSsid& operator=(const WifiSsid&) = delete;

  std::string ssid;  // UTF-8; bytes that are not UTF-8 become U+FFFD
};

std::string GetWifiSsid();

}  // namespace sysinfo
