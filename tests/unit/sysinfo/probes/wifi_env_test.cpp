// The Wi-Fi probe with scripted wireless answers (and the real nl80211 query where the machine
// has one), and the environment record's probe values.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "sysinfo/env/env_info_builder.h"
#include "sysinfo/machine_id.h"
#include "sysinfo/probes/wifi_ssid.h"

namespace {

using sysinfo::WirelessInterface;

// Scripted wireless client: each call returns the error the test set, while `asked` and `opened`
// record which calls the probe made, so tests can check both the result and the path taken.
struct FakeWlan : sysinfo::WlanClient {
  int open_error = 0;
  int enum_error = 0;
  std::vector<WirelessInterface> interfaces;
  // Looked up with operator[], so an index with no entry reads as error 0 with an empty SSID.
  std::map<uint32_t, std::pair<int, std::string>> answers;  // index -> error, SSID bytes
  bool no_layer = false;
  // Interface indexes in the order the probe queried them.
  std::vector<uint32_t> asked;
  int opened = 0;

  int Open() override {
    ++opened;
    return open_error;
  }
  bool NoWirelessLayer() const override { return no_layer; }
  int EnumInterfaces(std::vector<WirelessInterface>& out) override {
    out = interfaces;
    return enum_error;
  }
  int QueryCurrentSsid(const WirelessInterface& interface, std::string& ssid) override {
    asked.push_back(interface.index);
    const auto& [error, bytes] = answers[interface.index];
    // On a scripted error `ssid` is left as it was, so a failed query hands back no bytes.
    if (error == 0) ssid = bytes;
    return error;
  }
};

class WifiProbe : public ::testing::Test {
 protected:
  // Each test starts the install logger, so the probe's failure lines go to a file that Log()
  // reads back.
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    base::GetAppLogger().Start("kestrim_install");
  }
  // The log's lines written so far.
  std::string Log() {
    // The logger is stopped before its file is read, so Log() belongs after every probe call whose
    // lines a test checks.
    base::GetAppLogger().Stop();
    std::ifstream in(base::GetAppLogger().path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Indexes 3 and 5 are connected and answer, and 6 fails, so index 5's answer is the result. Index
// 4 is unconnected and never queried. The failure on 6 only adds a log line and does not clear the
// answer already taken.
TEST_F(WifiProbe, LastConnectedInterfaceWithAnAnswerDecides) {
  FakeWlan wlan;
  wlan.interfaces = {{3, "wlan0", true}, {4, "wlan1", false}, {5, "wlan2", true}, {6, "wlp3s0", true}};
  wlan.answers[3] = {0, "Home"};
  wlan.answers[5] = {0, "\xE5\x92\x96\xE5\x95\xA1\xE9\xA6\x86"};  // "咖啡馆" in UTF-8
  wlan.answers[6] = {95, ""};                               // the query fails
  sysinfo::WifiSsid probe(wlan);
  EXPECT_EQ(probe.ssid, "咖啡馆");
  EXPECT_EQ(wlan.asked, (std::vector<uint32_t>{3, 5, 6}));  // the unconnected one is skipped
  const std::string log = Log();
  EXPECT_NE(log.find("[WifiSsid]: WlanQueryInterface failed with error: 95"), std::string::npos) << log;
}

// The SSID is made valid UTF-8 and then bounded. The lone byte 0xE9 becomes the replacement
// sequence EF BF BD. A 36-byte answer keeps its first 32 bytes. An empty answer stays empty.
TEST_F(WifiProbe, SsidBytesAreRepairedAndBounded) {
  FakeWlan wlan;
  wlan.interfaces = {{3, "wlan0", true}};
  wlan.answers[3] = {0, std::string("caf\xE9", 4)};  // Latin-1, not UTF-8
  EXPECT_EQ(sysinfo::WifiSsid(wlan).ssid, "caf\xEF\xBF\xBD");
  wlan.answers[3] = {0, std::string(32, 'x') + "tail"};
  EXPECT_EQ(sysinfo::WifiSsid(wlan).ssid, std::string(32, 'x'));
  wlan.answers[3] = {0, ""};
  EXPECT_EQ(sysinfo::WifiSsid(wlan).ssid, "");
}

// An open failure, an enumeration failure and an empty interface list each give an empty SSID.
// Only the two failures log their code, and none of the three reaches the per-interface query.
TEST_F(WifiProbe, NoWirelessServiceOrNoInterfaceGivesOneLineAndNothing) {
  FakeWlan closed;
  closed.open_error = 2;
  EXPECT_EQ(sysinfo::WifiSsid(closed).ssid, "");
  FakeWlan failing;
  failing.enum_error = 22;
  EXPECT_EQ(sysinfo::WifiSsid(failing).ssid, "");
  FakeWlan none;
  EXPECT_EQ(sysinfo::WifiSsid(none).ssid, "");
  const std::string log = Log();
  EXPECT_NE(log.find("[WifiSsid]: WlanOpenHandle failed with error: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("[WifiSsid]: WlanEnumInterfaces failed with error: 22"), std::string::npos) << log;
  EXPECT_EQ(log.find("WlanQueryInterface"), std::string::npos);
}

// A WirelessAbsence shared between probes remembers that the wireless layer is missing. The second
// probe does not call Open again, and a different client is never opened at all, yet each call
// still logs the open failure.
TEST_F(WifiProbe, NoWirelessDeviceIsProbedOnceARunAndStillLogged) {
  FakeWlan no_layer;
  no_layer.open_error = 12;
  no_layer.no_layer = true;
  sysinfo::WirelessAbsence absence;
  EXPECT_EQ(sysinfo::WifiSsid(no_layer, absence).ssid, "");
  EXPECT_EQ(sysinfo::WifiSsid(no_layer, absence).ssid, "");
  EXPECT_EQ(no_layer.opened, 1);
  FakeWlan other;  // nothing is asked of a client any more
  EXPECT_EQ(sysinfo::WifiSsid(other, absence).ssid, "");
  EXPECT_EQ(other.opened, 0);
  const std::string log = Log();
  const std::string line = "[WifiSsid]: WlanOpenHandle failed with error: 12";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  const size_t second = log.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  // The line must appear three times, once per probe call, including the two calls that skipped
  // Open.
  EXPECT_NE(log.find(line, second + 1), std::string::npos) << log;

  // No interface at all is remembered too; failures that may pass are probed again.
  sysinfo::WirelessAbsence empty;
  // An empty interface list is remembered the same way, so the second probe leaves the client
  // unopened.
  FakeWlan none;
  sysinfo::WifiSsid(none, empty);
  sysinfo::WifiSsid(none, empty);
  EXPECT_EQ(none.opened, 1);
  // Open failures without `no_layer`, and enumeration failures, are not remembered, so each probe
  // opens the client again and `opened` reaches 2.
  const struct {
    int open_error, enum_error;
  } passing[] = {{2, 0}, {0, 22}};
  for (const auto& c : passing) {
    sysinfo::WirelessAbsence unknown;
    FakeWlan failing;
    failing.open_error = c.open_error;
    failing.enum_error = c.enum_error;
    failing.interfaces = {{3, "wlan0", false}};
    sysinfo::WifiSsid(failing, unknown);
    sysinfo::WifiSsid(failing, unknown);
    EXPECT_EQ(failing.opened, 2) << c.open_error << " " << c.enum_error;
  }
  // A WirelessAbsence that has seen an interface does not block later probes. Once the interface
  // is connected and answers, the second probe returns its SSID.
  FakeWlan present;
  present.interfaces = {{3, "wlan0", false}};
  sysinfo::WirelessAbsence device;
  sysinfo::WifiSsid(present, device);
  present.interfaces[0].connected = true;
  present.answers[3] = {0, "Home"};
  EXPECT_EQ(sysinfo::WifiSsid(present, device).ssid, "Home");
}

// Uses the machine's own nl80211 client. The test is skipped where Open fails or no interface is
// listed. Otherwise every interface needs a positive index, and every connected one must answer
// the SSID query with 0.
TEST_F(WifiProbe, RealNetlinkQueryAnswersOrSkips) {
  const auto client = sysinfo::MakeNl80211Client();
  if (client->Open() != 0) GTEST_SKIP() << "no nl80211 on this machine";
  std::vector<WirelessInterface> interfaces;
  ASSERT_EQ(client->EnumInterfaces(interfaces), 0);
  if (interfaces.empty()) GTEST_SKIP() << "no wireless interface";
  for (const WirelessInterface& interface : interfaces) {
    EXPECT_GT(interface.index, 0u);
    std::string ssid;
    if (interface.connected) {
      EXPECT_EQ(client->QueryCurrentSsid(interface, ssid), 0) << interface.name;
    }
  }
  (void)sysinfo::GetWifiSsid();
}

// The two graphics strings written under the environment key come back through BuildEnvInfo. The
// two-word vendor string yields only its first word, and the renderer is kept whole. The guid is
// the 32-character device id text, and vt_state is one of -1, 0 or 1.
TEST(EnvRecordProbes, GraphicsGuidAndDovixComeFromTheProbes) {
  base::ProductPaths::Instance().Init("Kestrim");
  const std::string assistant = base::ProductPaths::Instance().EnvRegistryKey() + "\\GraphicInfo\\KestrimAssistant.exe";
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, assistant, "OpenglVendor", "NVIDIA Corporation");
  base::RegWriteStringAsUser(base::Hive::kLocalMachine, assistant, "OpenglRenderer", "GeForce RTX 4060/PCIe/SSE2");
  const EnvInfo info = BuildEnvInfo();
  EXPECT_EQ(info.graphics_vendor, "NVIDIA");
  EXPECT_EQ(info.graphics_model, "GeForce RTX 4060/PCIe/SSE2");
  EXPECT_EQ(info.guid, ::DeviceIdText());
  EXPECT_EQ(info.guid.size(), 32u);
  EXPECT_EQ(info.dovix, "");  // the device-id library cannot answer
  EXPECT_TRUE(info.vt_state == -1 || info.vt_state == 0 || info.vt_state == 1);
  EXPECT_EQ(info.is_auto_pre_download, 1);
}

}  // namespace
