// The SSID of the Wi-Fi network the machine is connected to, for the analytics parameter
// "wifi". Every connected wireless interface is asked in turn, so the last one that answers
// decides. Each GetWifiSsid asks afresh, except on a machine where a probe found no wireless
// device at all (no wireless layer, or no wireless interface): none can appear within a run
// without a hot-plug, so the run keeps that answer and only writes the probe's log line again.
//
// The wireless query sits behind WlanClient so that tests feed answers of their own; the real
// client speaks nl80211 over generic netlink (libnl-genl), with every receive bounded by a
// time-out. Error numbers in the log lines are libnl's (positive) or errno values.
//
// Each WifiSsid works on its own client: any thread may probe, also several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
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
  // After a failed Open: true when it failed because the machine has no wireless layer at all.
  virtual bool NoWirelessLayer() const { return false; }
};

// What a run has learnt about its machine's wireless devices: nothing yet, or that it has
// none. Any thread may use it.
class WirelessAbsence {
 public:
  // Nothing while unknown; else the Open error that said so, 0 when the interface list was empty.
  std::optional<int> Known() const;
  void Remember(int open_error);

 private:
  std::atomic<int> state_{-1};
};

// The nl80211 client; each receive waits at most `timeout`, a whole request at most twice that.
std::unique_ptr<WlanClient> MakeNl80211Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

class WifiSsid {
 public:
  // Probes with the nl80211 client, unless this run already knows there is no wireless device.
  WifiSsid();
  // Probes with the given client.
  explicit WifiSsid(WlanClient& client);
  // Probes with the given client unless `absence` knows there is no device; tells it when
  // the probe finds none.
  WifiSsid(WlanClient& client, WirelessAbsence& absence);
  WifiSsid(const WifiSsid&) = delete;
  WifiSsid& operator=(const WifiSsid&) = delete;

  std::string ssid;  // UTF-8; bytes that are not UTF-8 become U+FFFD

 private:
  WifiSsid(WlanClient& client, WirelessAbsence* absence);
};

std::string GetWifiSsid();

}  // namespace sysinfo
