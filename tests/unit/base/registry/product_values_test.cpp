/*
 * Checks the product settings readers built on the registry access layer. Each reader reads one
 * named value under the product key, takes numbers only from QWORDs, decides which hive counts,
 * and falls back to a fixed default. Some readers keep what they found. The fixture initialises
 * the shared ProductPaths singleton before each test.
 */
#include "base/registry/product_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {
using base::Hive;

class ProductValues : public ::testing::Test {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init("Kestrim"); }
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim";
  const std::string env = "SOFTWARE\\Quorvix\\Kestrim\\Env";
};

// Writes a raw 4-byte little-endian REG_DWORD through a platform key, so 5 becomes {5,0,0,0}. This
// shows that the readers ignore this type.
void PutDword(Hive hive, const std::string& key, const char* name, uint32_t value) {
  platform::registry::Key k;
  ASSERT_EQ(platform::registry::Key::Create(hive, key, &k), 0);
  uint8_t data[4];
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  ASSERT_EQ(k.SetValue(name, platform::registry::kRegDword, data, 4), 0);
}

TEST_F(ProductValues, ChannelIdIsAQwordWithDefault2000) {
  const auto& paths = base::ProductPaths::Instance();
  EXPECT_EQ(paths.ChannelId(), 2000);
  // A DWORD 5 is not read, so the default 2000 stays.
  PutDword(Hive::kLocalMachine, key, "ChannelId", 5);
  EXPECT_EQ(paths.ChannelId(), 2000);
  // The result 7 shows that only the low 32 bits of the QWORD are kept.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "ChannelId", 0x1'0000'0007ULL));
  EXPECT_EQ(paths.ChannelId(), 7);
}

TEST_F(ProductValues, ClientTypeFallsBackToTheMachineHive) {
  EXPECT_EQ(base::GetClientType(), -1);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "ClientType", 3));
  EXPECT_EQ(base::GetClientType(), 3);
  // A user value of 4294967295 leaves the machine value 3 in effect.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key, "ClientType", 4294967295ULL));
  EXPECT_EQ(base::GetClientType(), 3);
  ASSERT_TRUE(base::SetClientType(-2));
  // -2 is stored in the machine hive as its 64-bit two's-complement pattern, ~1.
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, key, "ClientType", 0), ~1ULL);
  EXPECT_EQ(base::GetClientType(), -2);
}

// The switch chooses where root fetches the programs it runs: only the machine hive's counts.
TEST_F(ProductValues, ApiDebugModeIsTheMachineHivesExactlyOne) {
  const auto& paths = base::ProductPaths::Instance();
  EXPECT_FALSE(paths.IsApiDebugMode());
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key, "api_debug_mode", 1));
  EXPECT_FALSE(paths.IsApiDebugMode());
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "api_debug_mode", 2));
  EXPECT_FALSE(paths.IsApiDebugMode());
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "api_debug_mode", 1));
  EXPECT_TRUE(paths.IsApiDebugMode());
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key, "api_debug_mode", 0));
  EXPECT_TRUE(paths.IsApiDebugMode());
}

TEST_F(ProductValues, EnvValuesPreferARealMachineText) {
  EXPECT_EQ(base::ReadEnvValue("VWiDioa"), "");
  // The text DEFAULT_VALUE counts as no value, so the user text is taken. When both hives hold it,
  // the result is empty.
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, env, "VWiDioa", "DEFAULT_VALUE"));
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, env, "VWiDioa", "user-text"));
  EXPECT_EQ(base::ReadEnvIdValue(1), "user-text");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, env, "VWiDioa", "DEFAULT_VALUE"));
  EXPECT_EQ(base::ReadEnvIdValue(1), "");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, env, "VOPoDioa", "machine"));
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, env, "VOPoDioa", "user"));
  // With real texts in both hives, the machine text wins. Id 5 has nothing stored, so it reads
  // empty.
  EXPECT_EQ(base::ReadEnvIdValue(4), "machine");
  EXPECT_EQ(base::ReadEnvIdValue(5), "");
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, env, "MsSdkDownRet", "ok"));
  EXPECT_EQ(base::GetMsSdkDownRet(), "ok");
}

TEST_F(ProductValues, VdiDiscTypeIsKeptOnceFound) {
  // When the value is absent, the reader returns 0 and looks again next time. Once a QWORD 2 is
  // found it is kept, so the later 3 is not seen. A DWORD never counts.
  EXPECT_EQ(base::GetVdiImageDiscType(), 0);
  PutDword(Hive::kLocalMachine, key, "VDIImageDiscType", 2);
  EXPECT_EQ(base::GetVdiImageDiscType(), 0);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "VDIImageDiscType", 2));
  EXPECT_EQ(base::GetVdiImageDiscType(), 2);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "VDIImageDiscType", 3));
  EXPECT_EQ(base::GetVdiImageDiscType(), 2);
}

TEST_F(ProductValues, WriteAndVerifyMainVersion) {
  std::vector<std::chrono::milliseconds> sleeps;
  // The sleeper is injected, so waits are recorded instead of slept. One call asks for a single
  // 500 ms wait.
  const base::Sleeper record = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  const auto& paths = base::ProductPaths::Instance();
  EXPECT_TRUE(base::WriteAndVerifyMainVersion(paths, "2.0.0.1", record));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kLocalMachine, key, "Version", ""), "2.0.0.1");
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Version", ""), "2.0.0.1");

  // A failed user-hive write is seen only through an older user version (needs a user whom
  // file permissions bind).
  if (geteuid() != 0) {
    // Run during the wait, this plants 1.9 in the user hive and makes it read-only. The check
    // after it then finds an older version, and the call fails.
    const base::Sleeper lock_user_hive = [&](std::chrono::milliseconds) {
      ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Version", "1.9"));
      ASSERT_EQ(chmod(platform::registry::HiveFile(Hive::kCurrentUser).c_str(), 0444), 0);
    };
    EXPECT_FALSE(base::WriteAndVerifyMainVersion(paths, "2.0.0.2", lock_user_hive));
    const base::Sleeper reset_user_hive = [&](std::chrono::milliseconds) {
      ASSERT_EQ(chmod(platform::registry::HiveFile(Hive::kCurrentUser).c_str(), 0600), 0);
      ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Version", "1.0.0.0"));
      ASSERT_EQ(chmod(platform::registry::HiveFile(Hive::kCurrentUser).c_str(), 0444), 0);
    };
    EXPECT_TRUE(base::WriteAndVerifyMainVersion(paths, "2.0.0.3", reset_user_hive));
    // Restores write access for the rest of this test and for later ones.
    ASSERT_EQ(chmod(platform::registry::HiveFile(Hive::kCurrentUser).c_str(), 0600), 0);
  }

  const auto start = std::chrono::steady_clock::now();
  // SteadySleep must wait at least the asked time, measured by the steady clock.
  base::SteadySleep(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(ProductValues, DurationRecordReadsTheDurationKey) {
  // An empty name gives an empty key and a start time of 0. A named record reads the QWORD under
  // its name in the Duration sub-key, and gives 0 when that is absent.
  base::DurationRecord empty("");
  EXPECT_TRUE(empty.key.empty());
  EXPECT_EQ(empty.StartTime(), 0u);
  base::DurationRecord named("install");
  EXPECT_EQ(named.key, "SOFTWARE\\Quorvix\\Kestrim\\Duration");
  EXPECT_EQ(named.StartTime(), 0u);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, named.key, "install", 1700000000000ULL));
  EXPECT_EQ(named.StartTime(), 1700000000000ULL);
}

}  // namespace
