// The store's switches and the uninstall entry's values.
#include <gtest/gtest.h>

#include "base/paths/product_paths.h"
#include "base/process/registry_mark.h"
#include "base/registry/registry_access.h"
#include "platform/registry/store.h"
#include "sysinfo/env/store_switches.h"
#include "sysinfo/env/uninstall_values.h"
#include "tests/support/install/registry_export.h"

namespace {
using base::Hive;

// Fixture whose key_ is the store settings key that ProductPaths gives after Init; each test
// writes switch values under that key in HKLM or HKCU.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    key_ = base::ProductPaths::Instance().StoreSettingsRegistryKey();
  }
  // Creates the key if needed and writes a REG_DWORD whose first byte is the low byte of value and
  // whose other three bytes are zero; the tests only pass 0.
  void WriteDword(Hive hive, const char* name, uint32_t value) {
    platform::registry::Key k;
    ASSERT_EQ(platform::registry::Key::Create(hive, key_, &k), platform::registry::kSuccess);
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), 0, 0, 0};
    k.SetValue(name, platform::registry::kRegDword, bytes, 4);
  }
  std::string key_;
};

// Traced: with nothing written both switches read 1. A DWORD is ignored in either hive. A QWORD
// counts only in the switch's own hive: HKLM for AppStoreAutoStartSwitch, HKCU for
// PreDownloadSwitch.
TEST_F(SwitchTest, SwitchesReadTheirHiveAndFallBackToTheirDefaults) {
  EXPECT_EQ(sysinfo::GetSwitchValue("AppStoreAutoStartSwitch"), 1);
  EXPECT_EQ(sysinfo::GetSwitchValue("PreDownloadSwitch"), 1);

  // A REG_DWORD is no switch value.
  WriteDword(Hive::kLocalMachine, "AppStoreAutoStartSwitch", 0);
  WriteDword(Hive::kCurrentUser, "PreDownloadSwitch", 0);
  EXPECT_EQ(sysinfo::GetSwitchValue("AppStoreAutoStartSwitch"), 1);
  EXPECT_EQ(sysinfo::GetSwitchValue("PreDownloadSwitch"), 1);

  // Each switch lives in its own hive; the low 32 bits count.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key_, "AppStoreAutoStartSwitch", 0));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key_, "PreDownloadSwitch", 0));
  EXPECT_EQ(sysinfo::GetSwitchValue("AppStoreAutoStartSwitch"), 1);
  EXPECT_EQ(sysinfo::GetSwitchValue("PreDownloadSwitch"), 1);
  // 0x100000000 has all 32 low bits zero, so the switch reads 0 even though the stored 64-bit
  // value is not zero.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key_, "AppStoreAutoStartSwitch", 0x100000000ull));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key_, "PreDownloadSwitch", 0));
  EXPECT_EQ(sysinfo::GetSwitchValue("AppStoreAutoStartSwitch"), 0);
  EXPECT_EQ(sysinfo::GetSwitchValue("PreDownloadSwitch"), 0);
}

// Each call writes the HKLM QWORD again, and the mark is set after it. Traced: 1 stores 1, while 2
// and 0 both store 0. The read default of 7 would show up if no value had been written.
TEST_F(SwitchTest, AutoStartSwitchIsWrittenEveryTimeAndMarkedOnce) {
  const base::RegistryMark mark("bugfix.switch.autostart.mark");
  const struct {
    int value;
    uint64_t stored;
  } cases[] = {{1, 1}, {2, 0}, {0, 0}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    sysinfo::SetAppStoreAutoStartSwitch(c.value);
    EXPECT_TRUE(mark.IsSet());
    EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, key_, "AppStoreAutoStartSwitch", 7), c.stored);
  }
  // SetAutoStartSwitchOnce still changes the switch after the mark is set: false reads back 0,
  // then true reads back 1.
  sysinfo::SetAutoStartSwitchOnce(false);
  EXPECT_EQ(sysinfo::GetSwitchValue("AppStoreAutoStartSwitch"), 0);
  sysinfo::SetAutoStartSwitchOnce(true);
  EXPECT_EQ(sysinfo::GetSwitchValue("AppStoreAutoStartSwitch"), 1);
}

// Writes five string values under the entry named by the first argument in HKLM. It exports the
// Uninstall tree and compares each value as a JSON string.
TEST(UninstallValues, FiveTextsUnderTheEntry) {
  EXPECT_TRUE(sysinfo::WriteUninstallValues("Kestrim", "\"/opt/Kestrim/Uninstall.exe\" --oem-uninstall=0",
                                            "/opt/Kestrim/Uninstall.exe", "澄岚软件坊", "5.1.0.2", "澄岚科技(深圳)有限公司"));
  const auto tree = testing_support::ExportRegistry("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  ASSERT_TRUE(tree);
  // The export takes the short hive name, but inside the exported tree keys use the full hive
  // name, so lookups use this spelling.
  const std::string k = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrim";
  using testing_support::ExportedValue;
  EXPECT_EQ(ExportedValue(*tree, k, "UninstallString"), nlohmann::json("\"/opt/Kestrim/Uninstall.exe\" --oem-uninstall=0"));
  EXPECT_EQ(ExportedValue(*tree, k, "DisplayIcon"), nlohmann::json("/opt/Kestrim/Uninstall.exe"));
  EXPECT_EQ(ExportedValue(*tree, k, "DisplayName"), nlohmann::json("澄岚软件坊"));
  EXPECT_EQ(ExportedValue(*tree, k, "DisplayVersion"), nlohmann::json("5.1.0.2"));
  EXPECT_EQ(ExportedValue(*tree, k, "Publisher"), nlohmann::json("澄岚科技(深圳)有限公司"));
}

}  // namespace
