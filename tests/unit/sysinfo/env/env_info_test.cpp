/*
 * Tests the EnvInfo record's JSON form and how BuildEnvInfo gathers machine facts inside a test
 * sandbox. The facts come from registry values, a disk-facts JSON file named by an environment
 * variable, the running process list, and the install folder's creation time. Registry-backed
 * fields are reread on every build. CPU, locale and memory come from a part built once, which
 * GetStaticEnvInfo hands out as a single shared object. The install time passes through
 * ReportedCreationTime, which is tested against fixed time zones.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "platform/registry/store.h"
#include "sysinfo/env/env_info.h"
#include "sysinfo/env/env_info_builder.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using base::Hive;

// nlohmann::json keeps object keys in a sorted map, so the dump order is fixed by byte order. The
// defaults include the sentinels -1 for client_type, -2 for the two states, and 1 for
// is_support_hyperv.
TEST(EnvInfoRecord, DefaultsSerialiseWithEveryKeyInByteOrder) {
  EXPECT_EQ(nlohmann::json(EnvInfo()).dump(),
            R"({"architecture":"","architecture_machine":"","client_type":-1,"cpu_core_number":0,)"
            R"("cpu_model":"","cpu_vendor":"","dovix":"","graphics_model":"","graphics_vendor":"","guid":"",)"
            R"("hyperv_state":-2,"image_version":"","is_auto_pre_download":0,"is_open_market":0,)"
            R"("is_support_hyperv":1,"kelbox_version":"","kestrim_version":"","locale":"","login_openid":"",)"
            R"("login_type":"","main_version":"","max_disk_size":0,"media_channel":"","oem_type":0,)"
            R"("physical_memory":0,"region":"","rjf_install_time":0,"rjf_open_time":0,"system_version":"",)"
            R"("vt_state":-2})");
}

// 2^63 + 5 does not fit a signed 64-bit value, so it would print as negative if converted to
// signed; ~0 must print as 18446744073709551615.
TEST(EnvInfoRecord, SixtyFourBitFieldsStayUnsigned) {
  EnvInfo info;
  info.max_disk_size = (1ull << 63) + 5;
  info.rjf_open_time = ~0ull;
  const nlohmann::json j = info;
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  const std::string text = j.dump();
  EXPECT_NE(text.find(R"("max_disk_size":9223372036854775813)"), std::string::npos);
  EXPECT_NE(text.find(R"("rjf_open_time":18446744073709551615)"), std::string::npos);
}

class BuildEnv : public ::testing::Test {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init("Kestrim"); }
  base::ProductPaths& paths = base::ProductPaths::Instance();
};

TEST_F(BuildEnv, DefaultsOfAnEmptyMachine) {
  const EnvInfo info = BuildEnvInfo();
  EXPECT_EQ(info.client_type, -1);
  EXPECT_EQ(info.oem_type, 0);
  EXPECT_EQ(info.media_channel, "2000");
  EXPECT_EQ(info.main_version, "1.0.0.0");
  EXPECT_EQ(info.kestrim_version, "1.0.0.0");
  EXPECT_EQ(info.kelbox_version, "1.0.0.0");
  EXPECT_EQ(info.image_version, "1.0.0.0");
  EXPECT_EQ(info.is_auto_pre_download, 1);
  // is_open_market follows the machine's processes: end-to-end tests running beside this one
  // start the demo's "KestrimStore.exe", so it is not a fact of the empty sandbox.
  EXPECT_EQ(info.rjf_install_time, 0u);  // no install folder
  EXPECT_EQ(info.rjf_open_time, 0u);
  EXPECT_EQ(info.is_support_hyperv, 1);
  EXPECT_TRUE(info.login_openid.empty() && info.login_type.empty());
  // Hardware facts vary from host to host, so they are checked only for range or presence.
  EXPECT_TRUE(info.hyperv_state == 0 || info.hyperv_state == 1);
  EXPECT_TRUE(info.vt_state >= -1 && info.vt_state <= 1);
  EXPECT_GT(info.cpu_core_number, 0);
  EXPECT_FALSE(info.architecture.empty());
  EXPECT_FALSE(info.system_version.empty());
  EXPECT_FALSE(info.region.empty());
  EXPECT_NE(info.locale.find('-'), std::string::npos);
}

TEST_F(BuildEnv, RequestValuesFollowTheRegistryOnEveryBuild) {
  const EnvInfo first = BuildEnvInfo();
  const std::string client_key = paths.ComponentRegistryKey(base::ComponentKind::kKestrim);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, client_key, "AppStoreLaunchTime", 1700000000));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, paths.product_key, "ClientType", 3));
  // 0xFFFFFFFF must come back as the unsigned decimal "4294967295".
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, paths.product_key, "ChannelId", 0xFFFFFFFFull));
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, client_key, "Version", "5.2.0.7"));
  // A switch stored as REG_DWORD is not the store's QWORD: the default holds.
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::Key::Create(Hive::kCurrentUser, paths.StoreSettingsRegistryKey(), &key), 0);
  const uint8_t zero[4] = {};
  // Four zero bytes are written as REG_DWORD; because the switch is only read as a QWORD,
  // is_auto_pre_download stays at 1.
  ASSERT_EQ(key.SetValue("PreDownloadSwitch", platform::registry::kRegDword, zero, 4), 0);

  const EnvInfo second = BuildEnvInfo();
  EXPECT_EQ(second.rjf_open_time, 1700000000u);
  EXPECT_EQ(second.client_type, 3);
  EXPECT_EQ(second.media_channel, "4294967295");
  EXPECT_EQ(second.kestrim_version, "5.2.0.7");
  EXPECT_EQ(second.is_auto_pre_download, 1);
  // The same switch written as a QWORD 0 is honoured on the next build.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, paths.StoreSettingsRegistryKey(), "PreDownloadSwitch", 0));
  EXPECT_EQ(BuildEnvInfo().is_auto_pre_download, 0);

  // The once-built part is the first build's.
  EXPECT_EQ(&GetStaticEnvInfo(), &GetStaticEnvInfo());
  EXPECT_EQ(second.cpu_model, first.cpu_model);
  EXPECT_EQ(second.locale, first.locale);
  EXPECT_EQ(second.physical_memory, first.physical_memory);
}

TEST_F(BuildEnv, LargestDriveIsTheOneWithTheMostFreeBytes) {
  const fs::path root = testing_support::SandboxRootOfTest();
  fs::create_directories(root / "vol1");
  fs::create_directories(root / "vol2");
  nlohmann::json volumes = nlohmann::json::array();
  // The volume with the most free bytes wins: 2^63 + 10 beats 5,000,000,000, and it must serialise
  // as an unsigned number.
  volumes.push_back({{"mount_point", (root / "vol1").string()}, {"disk", "sda"}, {"fs_type", "ext4"},
                     {"bus", "ata"}, {"free_bytes", 5000000000ull}});
  volumes.push_back({{"mount_point", (root / "vol2").string()}, {"disk", "nvme0n1"}, {"fs_type", "xfs"},
                     {"bus", "nvme"}, {"free_bytes", (1ull << 63) + 10}});
  const fs::path fixture = root / "disks.json";
  std::ofstream(fixture) << nlohmann::json{{"volumes", volumes}}.dump();
  setenv("KESTRIM_DISK_FACTS", fixture.c_str(), 1);
  const EnvInfo info = BuildEnvInfo();
  EXPECT_EQ(info.max_disk_size, (1ull << 63) + 10);
  EXPECT_NE(nlohmann::json(info).dump().find(R"("max_disk_size":9223372036854775818)"), std::string::npos);
}

TEST_F(BuildEnv, RunningStoreIsFoundWhateverTheCaseOfItsName) {
  // A copy of sleep with a mixed-case store name and a 30-second argument. WaitUntil polls until a
  // build sees it running; after SIGKILL and a wait for exit, the flag drops back to 0.
  const fs::path store = testing_support::SandboxRootOfTest() / "kestrimstore.EXE";
  fs::copy_file("/bin/sleep", store);
  fs::permissions(store, fs::perms::owner_all);
  testing_support::ChildProcess child(store.string(), {"30"});
  ASSERT_TRUE(testing_support::WaitUntil([] { return BuildEnvInfo().is_open_market == 1; }));
  child.Kill(SIGKILL);
  child.Wait(std::chrono::seconds(5));
  EXPECT_EQ(BuildEnvInfo().is_open_market, 0);
}

// Sets TZ for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(InstallTime, AnHourLowForAFolderMadeDuringDaylightSavingTime) {
  struct Case {
    const char* zone;
    std::int64_t created;  // Unix seconds
    std::uint64_t reported;
  };
  // Times inside summer time are reported 3600 s lower. Winter times, and zones without daylight
  // saving time, are reported unchanged.
  const Case cases[] = {
      {"Europe/Berlin", 1719835200, 1719835200 - 3600},  // 2024-07-01 12:00 UTC, summer time
      {"Europe/Berlin", 1705320000, 1705320000},         // 2024-01-15 12:00 UTC, winter time
      {"America/New_York", 1719835200, 1719835200 - 3600},
      {"Asia/Shanghai", 1719835200, 1719835200},         // no daylight saving time
      {"UTC", 1719835200, 1719835200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.created));
    // Named zones need the system's tzdata files; without them the loop stops here rather than
    // testing the wrong zone.
    ASSERT_TRUE(fs::exists(fs::path("/usr/share/zoneinfo") / c.zone)) << "tzdata is missing";
    const ZoneScope zone(c.zone);
    EXPECT_EQ(ReportedCreationTime(c.created), c.reported);
  }
}

TEST_F(BuildEnv, InstallTimeIsTheFolderCreationTime) {
  // Under UTC the reported time equals the folder's Unix creation time.
  const ZoneScope zone("UTC");  // outside daylight saving time the reported time is the Unix time
  const fs::path folder = testing_support::SandboxRootOfTest() / "opt/Quorvix/Kestrim";
  // The fine clock: time() reads the coarse one, which may lag behind a file time stamped from
  // the fine clock (as newer kernels do).
  const auto now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = now();
  fs::create_directories(folder);
  const std::uint64_t after = now();
  struct statx st {};
  // statx reports in stx_mask whether the file system supplied a birth time.
  ASSERT_EQ(statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &st), 0);
  const std::uint64_t value = BuildEnvInfo().rjf_install_time;
  if ((st.stx_mask & STATX_BTIME) == 0) {
    EXPECT_EQ(value, 0u);  // this file system keeps no creation time
  } else {
    // File times come from the kernel's coarse clock, which may still show the previous second.
    EXPECT_GE(value + 1, before);
    EXPECT_LE(value, after);
  }
  // An empty path yields 0.
  EXPECT_EQ(FolderBirthTime(""), 0u);
}

}  // namespace
