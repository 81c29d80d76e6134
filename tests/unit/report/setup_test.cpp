// The analytics set-up and the parameter getters: the configuration, the 23 common keys, the
// start-up probe's registry writes, the getters' values and their "unknown" answers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/paths/product_paths.h"
#include "base/registry/product_key_gate.h"
#include "base/registry/registry_access.h"
#include "base/text/xxtea.h"
#include "report/param_getters.h"
#include "report/report_setup.h"
#include "report/reporter.h"
#include "tests/support/sandbox.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

using base::Hive;
using namespace kestrim_report;

// SetUp names the product and looks up the two component keys that the registry checks use.
// TearDown stops the probe, the reporter and the transport manager.
class AnalyticsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    product_key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther);
    kestrim_key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kKestrim);
  }
  void TearDown() override {
    StopStartupProbe();
    Reporter::Instance().Stop();
    TransportMgr::Instance().Stop();
  }
  // Falls back to 12345 when the value is missing, so an unwritten state can be told apart from 0
  // or 1.
  uint64_t Qword(const char* name) {
    return base::RegReadQwordAsUser(Hive::kLocalMachine, product_key, name, 12345);
  }
  std::string product_key;
  std::string kestrim_key;
};

TEST_F(AnalyticsSetup, ConfigurationAndTheDebugSwitch) {
  // The rounds share one key and are not reset. Nothing written gives debug off, 2 gives off, and
  // only 1 turns it on. Each round also checks that building the configuration creates the db
  // folder.
  for (const auto& [stored, debug] : std::vector<std::pair<std::optional<uint64_t>, bool>>{
           {std::nullopt, false}, {2, false}, {1, true}}) {
    if (stored) base::RegWriteQwordAsUser(Hive::kLocalMachine, product_key, "DEV_enable_vantor_debug", *stored);
    VantorConfig config;
    MakeVantorConfig(config);
    EXPECT_EQ(config.app_key, "7QIR0GUO3SYNN0GR");
    EXPECT_EQ(config.debug, debug);
    EXPECT_EQ(config.db_path, base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, false).string());
    EXPECT_TRUE(std::filesystem::is_directory(config.db_path));
  }
}

TEST_F(AnalyticsSetup, CommonParametersHaveTheirKeysAndFallbacks) {
  base::RegWriteStringAsUser(Hive::kLocalMachine, product_key, "InstallSource", "box");
  // -3 is stored as its unsigned 64-bit pattern and must come back as "-3", so the reader converts
  // it back to signed.
  base::RegWriteQwordAsUser(Hive::kLocalMachine, base::ProductPaths::Instance().EnvRegistryKey(), "OpenglDemoResult",
                            static_cast<uint64_t>(int64_t{-3}));
  AnalyticsCommonMap p;
  InitCommonParams(p);
  const std::set<std::string> keys = {"architecture", "architecture_machine", "biz_id", "cpu_core_number",
                                      "logic_cpu_core_number", "windows_manufacturer", "locale", "system_type",
                                      "system_version", "physical_memory", "session_id", "install_source",
                                      "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy",
                                      "opengl_demo_enable", "image_type", "win_oaid", "mobile_oaid", "pc_oaid",
                                      "pc_old_oaid"};
  std::set<std::string> got;
  // Collecting the keys into a set makes the comparison exact: no missing key and no extra one.
  for (const auto& [k, v] : p) got.insert(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(p.at("biz_id"), "Kestrim");
  EXPECT_EQ(p.at("system_type"), "windows");
  EXPECT_EQ(p.at("install_source"), "box");
  EXPECT_EQ(p.at("power_strategy"), "0");
  EXPECT_EQ(p.at("opengl_demo_enable"), "-3");
  // Values that depend on the machine are only checked against their allowed sets.
  EXPECT_TRUE(p.at("laptop") == "0" || p.at("laptop") == "1");
  EXPECT_TRUE(std::set<std::string>({"0", "1", "255"}).contains(p.at("ac_status")));
  EXPECT_EQ(p.at("image_type"), "255");
  EXPECT_EQ(p.at("session_id").size(), 36u);
  EXPECT_EQ(p.at("win_oaid"), "");
  EXPECT_TRUE(std::set<std::string>({"Intel", "AMD", "Other", "Unknown"}).contains(p.at("cpu_vendor")));
}

// ReadEnvOaid(3) recovers the text that was encrypted with VantorDeviceId as the key. Indices 1
// and 2 answer empty text.
TEST_F(AnalyticsSetup, EnvIdentifiersAreDecipheredWithTheDeviceId) {
  const std::string env_key = base::ProductPaths::Instance().EnvRegistryKey();
  base::RegWriteStringAsUser(Hive::kLocalMachine, env_key, "VMoDioa",
                             base::XxteaEncryptBase64(VantorClient::VantorDeviceId(), "mobile-id"));
  base::RegWriteStringAsUser(Hive::kLocalMachine, env_key, "VWiDioa", "not base64!");
  EXPECT_EQ(ReadEnvOaid(3), "mobile-id");
  EXPECT_EQ(ReadEnvOaid(1), "");
  EXPECT_EQ(ReadEnvOaid(2), "");
}

// Each row clears the key and runs the probe with fake hooks; 12345 means the value was not
// written. On Windows 7 neither state is written. Otherwise HyperVState is the hypervisor flag,
// and VtState is 1 when the hypervisor is present or support is 1 with firmware enabled. VtState
// stays unwritten when support is -1. OpenGL info is fetched once per row.
TEST_F(AnalyticsSetup, StartupProbeStoresTheStates) {
  const struct {
    bool windows7;
    int hyperv, support;
    bool firmware;
    uint64_t hyperv_state, vt_state;  // 12345: not written
  } cases[] = {
      {true, 1, 1, true, 12345, 12345},   // Windows 7: the driver probe's business
      {false, 1, 0, false, 1, 1},         // the hypervisor makes VT usable
      {false, 0, 1, true, 0, 1},
      {false, 0, 1, false, 0, 0},
      {false, 0, -1, true, 0, 12345},     // neither Intel nor AMD: "VtState" stays
  };
  for (const auto& c : cases) {
    base::RegDeleteKeyTreeAsUser(Hive::kLocalMachine, product_key);
    int fetched = 0;
    StartupProbeHooks hooks;
    // Every wait the probe asks for must be at most 500 ms, and nothing actually sleeps, so the
    // rows run fast.
    hooks.sleep_ms = [](int ms) { EXPECT_LE(ms, 500); };
    hooks.is_windows7 = [&] { return c.windows7; };
    hooks.hyperv_present = [&] { return c.hyperv; };
    hooks.cpu_virtualization = [&] { return c.support; };
    hooks.firmware_enabled = [&] { return c.firmware; };
    hooks.fetch_opengl_info = [&] { ++fetched; };
    RunStartupProbe(hooks);
    EXPECT_EQ(Qword("HyperVState"), c.hyperv_state);
    EXPECT_EQ(Qword("VtState"), c.vt_state);
    EXPECT_EQ(fetched, 1);
  }
}

// A failed run takes the product key away while the probe finds its states: neither state
// lands after the removal began, so no key is left holding only them.
TEST_F(AnalyticsSetup, StartupProbeWritesNothingOnceTheProductKeyGoes) {
  base::RegWriteStringAsUser(Hive::kLocalMachine, product_key, "InstallPath", "/opt/Quorvix/Kestrim");
  StartupProbeHooks hooks;
  hooks.sleep_ms = [](int) {};
  hooks.is_windows7 = [] { return false; };
  // The key is removed from inside the probe, after the probe has started but before it stores a
  // state.
  hooks.hyperv_present = [&] {
    base::RemoveProductKey(product_key);
    return 1;
  };
  hooks.fetch_opengl_info = [] {};
  RunStartupProbe(hooks);
  // The key is reopened so the reads below can run. The two states read back as their 12345
  // default, and InstallPath is gone too.
  base::ReopenProductKeyForTests();
  EXPECT_EQ(Qword("HyperVState"), 12345u);
  EXPECT_EQ(Qword("VtState"), 12345u);
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kLocalMachine, product_key, "InstallPath", ""), "");
}

TEST_F(AnalyticsSetup, InitReportTwiceStartsOneProbeThread) {
  // A delivery that does nothing absorbs any events during initialisation. The second InitReport
  // must not start another probe.
  Reporter::Instance().SetDelivery([](const std::string&, const base::EventParams&) {});
  InitReport();
  InitReport();
  EXPECT_EQ(StartupProbeStarts(), 1);
  EXPECT_EQ(VantorClient::config().app_key, "7QIR0GUO3SYNN0GR");
  EXPECT_EQ(VantorClient::common_params().size(), 24u);  // the 23 keys and "A3"
  EXPECT_EQ(VantorClient::common_param_getters().size(), 40u);
  Reporter::Instance().SetDelivery({});
}

// With nothing stored, ten getters answer empty text and the rest give their fallbacks. Values
// written afterwards show up on the next call, so each getter reads its source on every call.
TEST_F(AnalyticsSetup, GettersAnswerFromTheRegistryAndTheirFallbacks) {
  param::AnalyticsGetterMap g;
  param::InitVolatileParams(g);
  EXPECT_EQ(g.size(), 40u);
  for (const char* key : {"imei", "login_openid", "login_type", "vorn40", "vorn32", "hyperv_enable", "vt_enable",
                          "client_type", "dv36", "wifi"}) {
    EXPECT_EQ(g.at(key)(), "") << key;
  }
  EXPECT_EQ(g.at("region")(), "CN");
  EXPECT_EQ(g.at("is_system_tray_mode")(), "-1");
  EXPECT_EQ(g.at("image_boot_count")(), "0");
  EXPECT_EQ(g.at("guid")(), VantorClient::VantorDeviceId());
  EXPECT_EQ(g.at("media_channel")(), "2000");
  EXPECT_EQ(g.at("resolution")(), "0x0");  // the window has not handed the screen over
  EXPECT_EQ(g.at("screen_inch")(), "-1");
  EXPECT_EQ(g.at("dpi")(), "0.00");
  EXPECT_TRUE(g.at("memory_avail_phys")().ends_with("MB"));
  // Nothing stored by the product's graphics probes or the store client.
  EXPECT_EQ(g.at("graphics_vendor")(), "UNKNOWN");
  EXPECT_EQ(g.at("graphics_card_count")(), "1");
  EXPECT_EQ(g.at("opengl_version")(), "");
  EXPECT_EQ(g.at("security_software_type")(), "0");

  // -1 is stored as its unsigned 64-bit pattern and comes back as "-1". is_system_tray_mode and
  // ClientType are written under the current user, the rest under the local machine.
  base::RegWriteQwordAsUser(Hive::kLocalMachine, product_key, "VtState", static_cast<uint64_t>(int64_t{-1}));
  base::RegWriteQwordAsUser(Hive::kLocalMachine, product_key, "HyperVState", 0);
  base::RegWriteQwordAsUser(Hive::kCurrentUser, kestrim_key, "is_system_tray_mode", 1);
  base::RegWriteQwordAsUser(Hive::kCurrentUser, product_key, "ClientType", 4);
  EXPECT_EQ(g.at("vt_enable")(), "-1");
  EXPECT_EQ(g.at("hyperv_enable")(), "0");
  EXPECT_EQ(g.at("is_system_tray_mode")(), "1");
  EXPECT_EQ(g.at("client_type")(), "4");
  base::RegWriteQwordAsUser(Hive::kLocalMachine, product_key, "SecuritySoftwareType", 110);
  EXPECT_EQ(g.at("security_software_type")(), "110");

  // Once screen facts are handed over, resolution, dpi and size follow them. A stored CurrentDpi
  // text then takes precedence over the computed dpi and is returned as written ("1.5", not
  // "1.50").
  param::SetScreenFacts(param::ScreenFacts{1920, 1080, 144, 344, 194});
  EXPECT_EQ(g.at("resolution")(), "1920x1080");
  EXPECT_EQ(g.at("dpi")(), "1.50");
  EXPECT_EQ(g.at("screen_inch")(), "15.5");
  base::RegWriteStringAsUser(Hive::kCurrentUser, kestrim_key, "CurrentDpi", "1.5");
  EXPECT_EQ(g.at("dpi")(), "1.5");
}

TEST(AnalyticsGetters, ProcessorFeaturesMemoryAndTheDovixCache) {
  // Fakes ECX of leaf 1 and EBX of leaf 7. By the expected results, two leaf-1 bits plus one
  // leaf-7 bit give 111, and a third leaf-1 bit adds another digit, giving 1111.
  auto cpuid = [](uint32_t ecx1, uint32_t ebx7) {
    return [=](uint32_t leaf) {
      base::CpuidRegs r;
      if (leaf == 1) r.ecx = ecx1;
      if (leaf == 7) r.ebx = ebx7;
      return r;
    };
  };
  EXPECT_EQ(param::ComputeCpuSpecialInstruction(cpuid(0, 0)), 0u);
  EXPECT_EQ(param::ComputeCpuSpecialInstruction(cpuid((1u << 28) | (1u << 25), 1u << 5)), 111u);
  EXPECT_EQ(param::ComputeCpuSpecialInstruction(cpuid((1u << 28) | (1u << 25) | (1u << 22), 1u << 5)), 1111u);

  // 5448704 kB / 1024 = 5321 MB exactly, taken from MemAvailable rather than MemTotal. Without a
  // MemAvailable line the answer is DEFAULT_VALUE.
  EXPECT_EQ(param::AvailableMemoryText("MemTotal: 16000000 kB\nMemAvailable:    5448704 kB\n"), "5321MB");
  EXPECT_EQ(param::AvailableMemoryText("MemTotal: 1 kB\n"), "DEFAULT_VALUE");

  int asked = 0;
  std::string answer;
  // The cache asks its source again while the answer is empty and stops once an id arrives. That
  // makes two questions, and "other" is never returned.
  param::SetDovixIdSource([&] {
    ++asked;
    return answer;
  });
  EXPECT_EQ(param::GetCachedDovixId(), "");
  answer = "dovix-id";
  EXPECT_EQ(param::GetCachedDovixId(), "dovix-id");
  answer = "other";
  EXPECT_EQ(param::GetCachedDovixId(), "dovix-id");
  EXPECT_EQ(asked, 2);
  // Clears the source so that no later code calls this lambda, which refers to this test's locals.
  param::SetDovixIdSource({});
}

}  // namespace
