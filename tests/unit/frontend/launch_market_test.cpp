#include <gtest/gtest.h>

#include "base/process/command_line.h"
#include "installer/global_config.h"
#include "installer/services/launch_market.h"

namespace {

class LaunchMarket : public ::testing::Test {
 protected:
  // Tests write app_id, pullup_type, install_source and window_config into the shared config, so
  // each test starts from defaults with only app_id set.
  void SetUp() override {
    GlobalConfig& c = GetGlobalConfig();
    c.install_config = InstallConfig{};
    c.install_config.app_id = "com.demo.app";
    c.install_source = "";
    c.window_config = "";
  }
};

TEST_F(LaunchMarket, InstallAppCommandWithoutExtraInfo) {
  const std::string command = MakeInstallAppCommand(false);
  // With an empty install_source, apk_channel is empty, silent is 1 and client_type is -1, and
  // both JSON members are built only from defaults.
  EXPECT_EQ(command,
            "kestrim://app/installAndNoticeDownloader?rjf_downloader_channel_id=2000&pkgname=com.demo.app&game_type=0"
            "&apk_channel=&silent=1&client_type=-1"
            "&extra_info=%7B%22show_env_check%22%3Afalse%2C%22source%22%3A%22installer%22%7D"
            "&report_info=%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_"
            "progress%22%3Afalse%7D");
}

TEST_F(LaunchMarket, ExtraInfoAndApkChannelFromTheInstallText) {
  // apk_channel is read from extra_info. A non-object extra_info is passed on unchanged, and
  // install_source text that is not JSON gives null extra info.
  GetGlobalConfig().install_source = R"({"extra_info":{"apk_channel":"abc","k":1}})";
  EXPECT_EQ(GetApkChannel(), "abc");
  EXPECT_NE(MakeInstallAppCommand(true).find("&apk_channel=abc&"), std::string::npos);
  GetGlobalConfig().install_source = R"({"extra_info":[1]})";
  // An array cannot take keys: it goes out unchanged.
  EXPECT_NE(MakeWithAppCommand().find("&extra_info=%5B1%5D&"), std::string::npos);
  GetGlobalConfig().install_source = "not json";
  EXPECT_TRUE(GetExtraInfo().is_null());
}

TEST_F(LaunchMarket, ReportInfoMergesOverTheFlags) {
  GetGlobalConfig().install_source = R"({"report_info":{"is_show_progress":true,"x":"y"}})";
  // The three flags default to false. The install text's report_info overrides them and adds its
  // own keys, the output keys come out sorted, and a report_info that is not an object is ignored.
  EXPECT_EQ(GetReportInfo(),
            R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true,"x":"y"})");
  GetGlobalConfig().install_source = R"({"report_info":"no"})";
  EXPECT_EQ(GetReportInfo(), R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})");
}

TEST_F(LaunchMarket, OutsideValuesCannotAddQueryMembers) {
  // Values from outside are percent-encoded, so "&", "=" and "#" cannot end a member or start a
  // new one.
  GetGlobalConfig().install_config.app_id = "a&silent=0#x";
  GetGlobalConfig().window_config = "w=1&client_type=9";
  const std::string command = MakeWithAppCommand();
  EXPECT_NE(command.find("pkgname=a%26silent%3D0%23x&"), std::string::npos) << command;
  EXPECT_NE(command.find("window_config=w%3D1%26client_type%3D9"), std::string::npos) << command;
}

TEST_F(LaunchMarket, SilentRulesByPullupType) {
  // pullup_type 2 gives silent=1 and pullup_type 1 gives silent=0 for both of these commands; the
  // device-check command still says silent=1 under pullup_type 1.
  GetGlobalConfig().install_config.pullup_type = 2;
  EXPECT_NE(MakeWithAppCommand().find("&silent=1&"), std::string::npos);
  EXPECT_NE(MakeWindowActiveCommand().find("&silent=1&"), std::string::npos);
  GetGlobalConfig().install_config.pullup_type = 1;
  EXPECT_NE(MakeWithAppCommand().find("&silent=0&"), std::string::npos);
  EXPECT_NE(MakeWindowActiveCommand().find("&silent=0&"), std::string::npos);
  EXPECT_EQ(MakeOpenDeviceCheckCommand().rfind("kestrim://client/openDeviceCheck?isSdk=false&source=installer"
                                               "&pkgname=com.demo.app&silent=1&report_info=",
                                               0),
            0u);
}

TEST_F(LaunchMarket, StoreCommandLineOptions) {
  // Each option becomes a flag with a quoted value followed by a space; silent has an empty value
  // and is left out entirely when not asked for.
  EXPECT_EQ(base::BuildCommandLine(StoreLaunchOptions("kestrim://x", true)),
            "--from \"1002\" --pseudo-protocol \"kestrim://x\" --silent \"\" ");
  EXPECT_EQ(StoreLaunchOptions("kestrim://x", false).count("silent"), 0u);
}

TEST_F(LaunchMarket, NoStoreAnywhereIsAFailedStart) {
  std::string command;
  // Even though the start fails, the window-active command has still been built and stored in the
  // argument.
  EXPECT_FALSE(LaunchMarketWindowActive(command));
  EXPECT_EQ(command.rfind("kestrim://client/windowActive?", 0), 0u);
}

}  // namespace
