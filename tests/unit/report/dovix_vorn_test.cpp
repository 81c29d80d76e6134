// The channel choice and the device identifiers: with and without the device-id library, the
// Dovix id's retries and its cache, and the registry copy of the Vorn identifiers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "report/param_getters.h"
#include "sysinfo/device_id/dovix_vorn.h"
#include "sysinfo/device_id/sdk_dll_loader.h"
#include "sysinfo/env/env_info_builder.h"
#include "sysinfo/machine_id.h"
#include "tests/fixtures/dovix/dovix_control.h"
#include "tests/support/text_file.h"
#include "tests/support/device_id/dovix_library.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using testing_support::DovixLibrary;

namespace {

// The current-user key that the registry copy test clears and refills before each case.
constexpr char kProductKey[] = "SOFTWARE\\Quorvix\\Kestrim";

// Each test builds a new LibraryFolder member. Tests that call DovixLibrary::Place put the library
// in it; the others run with no library present.
class DeviceIds : public ::testing::Test {
 protected:
  // InitDeviceIdOnce runs first so that DeviceIdText reads an id that has been set up.
  std::string DeviceId() {
    InitDeviceIdOnce();
    return DeviceIdText();
  }

  testing_support::LibraryFolder library_folder_;
  // This reference into library_folder_ is valid because library_folder_ is declared, and so
  // constructed, before it.
  const fs::path& folder_ = library_folder_.path();
};

// Accepts exactly 32 characters from 0-9 and a-f, the form these tests require of the device GUID.
bool IsLowerHex32(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(VornChannel, FactoryKnowsExactlyTwoIds) {
  auto quorvix = sdk_channel::VornChannelInterface::createInterfaceFromId("Quorvix");
  ASSERT_TRUE(quorvix);
  EXPECT_EQ(quorvix->getChannelInfo().kind, 1);
  EXPECT_EQ(quorvix->getChannelInfo().app_key, "");
  EXPECT_EQ(quorvix->getChannelId(), "Quorvix");
  auto three60 = sdk_channel::VornChannelInterface::createInterfaceFromId("360");
  ASSERT_TRUE(three60);
  EXPECT_EQ(three60->getChannelInfo().kind, 0);
  EXPECT_EQ(three60->getChannelId(), "360");
  EXPECT_NE(quorvix, sdk_channel::VornChannelInterface::createInterfaceFromId("Quorvix"));  // a new one each time
  // Matching is exact: a change of case, an empty id or a neighbouring number gives a null result.
  for (const char* id : {"quorvix", "QUORVIX", "", "361"}) {
    EXPECT_FALSE(sdk_channel::VornChannelInterface::createInterfaceFromId(id)) << id;
  }
  // GetVornChannel hands back the same object on every call, and that object is the "Quorvix"
  // channel.
  EXPECT_EQ(GetVornChannel()->getChannelId(), "Quorvix");
  EXPECT_EQ(GetVornChannel(), GetVornChannel());
  EXPECT_EQ(EncryptedVornValueName40(), "encrypted_vorn40_0");
  EXPECT_EQ(EncryptedVornValueName32(), "encrypted_vorn32_0");
}

// Eight threads call isVorn at once, then the main thread calls it again. The process line must
// appear in the log exactly once, however the first calls race.
TEST(VornChannel, IsVornIsFalseAndLoggedOncePerProcess) {
  base::GetAppLogger().Start("kestrim_install");
  std::vector<std::thread> threads;
  // char elements are used rather than bool because std::vector<bool> packs bits, so threads
  // writing neighbouring elements would share storage. Each answer starts at 1, so an answer that
  // is never written fails the check.
  std::vector<char> answers(8, 1);
  for (auto& a : answers) threads.emplace_back([&a] { a = dovix_vorn::DovixVorn::isVorn(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(dovix_vorn::DovixVorn::isVorn());
  base::GetAppLogger().Stop();
  EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](char a) { return a == 0; }));
  const std::string log = testing_support::ReadInstallLog();
  const std::string line = "[dovix_vorn::DovixVorn::isVorn]process \"";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from first + 1 finds any second copy of the line.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("isVorn: false, sdk_channel: 1"), std::string::npos) << log;
}

// The GUID does not depend on the library: with none present it is still produced, has the
// expected form, and matches what the fixture reads.
TEST_F(DeviceIds, WithoutTheLibraryIdsAreNotAvailableAndTheGuidStays) {
  EXPECT_EQ(GetDeviceDovixId(), "");
  EXPECT_EQ(GetDovixId(), "");
  EXPECT_EQ(param::GetCachedDovixId(), "");
  EXPECT_FALSE(InitDovixSdk());
  const std::string guid = GetDeviceGuid();
  EXPECT_TRUE(IsLowerHex32(guid)) << guid;
  EXPECT_EQ(guid, DeviceId());
}

// The first getter initialises the library with the app key, the GUID as a JSON parameter and flag
// 1, then reads the id. The entries counted as "a1" and "b" are each called once, so the later
// getters reuse the cached id.
TEST_F(DeviceIds, DovixIdComesFromTheLibraryAndIsKept) {
  DovixLibrary lib(DovixLibrary::Place(folder_));
  EXPECT_EQ(GetDeviceDovixId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(lib.LastAppKey(), "7QIR0GUO3SYNN0GR");
  EXPECT_EQ(lib.LastParams(), "{\"GUID\":\"" + DeviceId() + "\"}");
  EXPECT_EQ(lib.LastFlag(), 1);
  EXPECT_EQ(param::GetCachedDovixId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(GetDovixId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(lib.Calls("a1"), 1);
  EXPECT_EQ(lib.Calls("b"), 1);
}

// When the first initialisation fails, a second one is made (count 2) with no parameters and flag
// 0, and that one still yields the id.
TEST_F(DeviceIds, SecondInitialisationServesWhenTheFirstFails) {
  DovixLibrary lib(DovixLibrary::Place(folder_));
  lib.FailInit(1, 5);
  EXPECT_EQ(GetDovixId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(lib.Calls("a1"), 2);
  EXPECT_EQ(lib.LastParams(), "");
  EXPECT_EQ(lib.LastFlag(), 0);
}

// A failed read caches nothing, so the next call asks the library again. Once an id arrives it is
// kept, so three calls cost two reads and one initialisation.
TEST_F(DeviceIds, FailingReadIsAskedAgainUntilAnIdArrives) {
  DovixLibrary lib(DovixLibrary::Place(folder_));
  lib.FailRead(1);
  EXPECT_EQ(GetDovixId(), "");
  EXPECT_EQ(GetDovixId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(GetDovixId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(lib.Calls("b"), 2);
  EXPECT_EQ(lib.Calls("a1"), 1);
}

TEST_F(DeviceIds, EnvironmentRecordCarriesBothIds) {
  DovixLibrary lib(DovixLibrary::Place(folder_));
  const EnvInfo info = BuildEnvInfo();
  EXPECT_EQ(info.guid, DeviceId());
  EXPECT_TRUE(IsLowerHex32(info.guid));
  EXPECT_EQ(info.dovix, DOVIX_FIXTURE_FIRST_ID);
}

// An id that is not plain text would make every request body unwritable (JSON needs UTF-8). The
// filter is the registry copy's (its cases are in the table below); the record is read once a run.
TEST_F(DeviceIds, ALibraryIdThatIsNotUtf8CountsAsAbsentAndIsLoggedOnce) {
  // The logger starts before the library is placed, so that the refusal message is captured.
  base::GetAppLogger().Start("kestrim_install");
  DovixLibrary lib(DovixLibrary::Place(folder_));
  // The first id contains bytes that are not valid UTF-8.
  lib.SetIds("3f6d\xff\xfe-not-utf8", DOVIX_FIXTURE_SECOND_ID);
  // In each of three rounds the id counts as absent, JSON serialisation must not throw, and the
  // body carries an empty dovix field. The refusal must still be logged only once, which is
  // checked after the loop.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetDeviceDovixId(), "");
    const EnvInfo info = BuildEnvInfo();
    EXPECT_EQ(info.dovix, "");
    std::string body;
    EXPECT_NO_THROW(body = nlohmann::json(info).dump());
    EXPECT_NE(body.find("\"dovix\":\"\""), std::string::npos) << body;
  }
  base::GetAppLogger().Stop();
  const std::string log = testing_support::ReadInstallLog();
  const auto first = log.find("dovix id refused");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("dovix id refused", first + 1), std::string::npos) << log;
}

// Each row starts from an empty key and writes only the values given. By these rows, the 40 value
// is kept up to 36 characters and the 32 value up to 32. A value with a blank, a control byte or
// non-ASCII text reads as empty, and this does not affect the other value.
TEST_F(DeviceIds, StoredVornIdsAreReadDefensively) {
  struct Case {
    const char* name;
    std::optional<std::string> v40, v32;
    std::string want40, want32;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt, "", ""},
      {"only 40", std::string("abc-40"), std::nullopt, "abc-40", ""},
      {"only 32", std::nullopt, std::string("abc32"), "", "abc32"},
      {"both", std::string(36, 'a'), std::string(32, 'b'), std::string(36, 'a'), std::string(32, 'b')},
      {"too long", std::string(37, 'a'), std::string(33, 'b'), "", ""},
      {"blank inside", std::string("a b"), std::string("ok"), "", "ok"},
      {"control byte", std::string("a\tb"), std::string("\x1b[31m"), "", ""},
      {"not ascii", std::string("澄岚"), std::string("ok"), "", "ok"},
  };
  for (const Case& c : cases) {
    // ASSERT rather than EXPECT: if the key could not be cleared, the previous row's values would
    // leak into this row.
    ASSERT_TRUE(base::RegDeleteKeyTreeAsUser(base::Hive::kCurrentUser, kProductKey));
    if (c.v40) base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, "encrypted_vorn40_0", *c.v40);
    if (c.v32) base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, "encrypted_vorn32_0", *c.v32);
    const vorn_helper::VornData data = vorn_helper::ReadStoredVorn();
    EXPECT_EQ(data.vorn40, c.want40) << c.name;
    EXPECT_EQ(data.vorn32, c.want32) << c.name;
  }
}

}  // namespace
