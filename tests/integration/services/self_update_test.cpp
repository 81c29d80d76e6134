// Self-update against a policy service and a download host on 127.0.0.1 (HTTPS with a test CA):
// the reply rules, both clients failing, the file name and its private folder, refused
// addresses and planted files, and the start of the new installer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/http_setup.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/tool/self_update.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/test_ca.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Reply;
using testing_support::TestServer;
using namespace std::chrono_literals;

std::string Hostport(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string PolicyReply(const json& need_update, const std::string& url) {
  return json{{"msg", "SUCCESS"},
              {"data", {{"need_update", need_update}, {"policy_id", 7}, {"supply_id", 9}, {"download_url", url}}}}
      .dump();
}

// A time whose 100-ns tick count is `ticks`.
std::chrono::system_clock::time_point AtTicks(int64_t ticks) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(ticks * 100)));
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    base::SetUserProxy({});
    base::OverrideTransferLimits(base::TransferLimits{2000ms, 2000ms});
    setenv("KESTRIM_CA_BUNDLE", ca_.WritePem(testing_support::SandboxRootOfTest() / "ca.pem").c_str(), 1);
    setenv("KESTRIM_API_HOST", Hostport(server_.port()).c_str(), 1);
    setenv("KESTRIM_API_TEST_HOST", Hostport(testing_support::UnusedLoopbackPort()).c_str(), 1);
    GetGlobalConfig().disable_self_update = false;
    GetGlobalConfig().install_config.version = "1.2.3.4";
    GetGlobalConfig().merged_install_source = R"({"app_id":"x"})";
    fs::remove_all(self_update::DownloadFolder());
    base::GetAppLogger().Start("kestrim_install");
  }
  void TearDown() override {
    base::OverrideTransferLimits(std::nullopt);
  }

  void ServePolicy(Reply reply) {
    server_.Handle("POST", self_update::kDownloaderPolicyPath,
                   [reply](const testing_support::ReceivedRequest&) { return reply; });
  }
  // The log as written so far; the log ends here (it starts once per process).
  static std::string Log() {
    base::GetAppLogger().Stop();
    return ReadText(base::GetAppLogger().path());
  }

  testing_support::TestCa ca_;
  TestServer server_{TestServer::Tls{&ca_}};
};

TEST_F(SelfUpdate, RequestCarriesTheBusinessIdEnvironmentSourceAndVersion) {
  ServePolicy({200, PolicyReply(0, ""), "application/json"});
  EXPECT_FALSE(self_update::IsNeedSelfUpdate());
  const auto received = server_.Received(self_update::kDownloaderPolicyPath);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Header("Rud-Access-Businessid"), "pc_rjf");
  const json body = json::parse(received[0].body);
  EXPECT_TRUE(body.at("env_info").is_object());
  EXPECT_EQ(body.at("report_data"), R"({"app_id":"x"})");
  EXPECT_EQ(body.at("version"), "1.2.3.4");
  // Keys in ascending byte order.
  EXPECT_LT(received[0].body.find("\"env_info\""), received[0].body.find("\"report_data\""));
  EXPECT_LT(received[0].body.find("\"report_data\""), received[0].body.find("\"version\""));
}

TEST_F(SelfUpdate, ReplyTable) {
  struct Case {
    const char* name;
    std::string body;
    bool due;
    bool parse_failure_logged;
  };
  const std::string data_without_supply =
      R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":1,"download_url":"https://h/x"}})";
  const Case cases[] = {
      {"due", PolicyReply(1, "https://h/new.exe"), true, false},
      {"boolean true", PolicyReply(true, "https://h/new.exe"), true, false},
      {"boolean false", PolicyReply(false, "https://h/new.exe"), false, false},
      {"need_update 2", PolicyReply(2, "https://h/new.exe"), false, false},
      {"need_update 0", PolicyReply(0, ""), false, false},
      {"lower-case success", R"({"msg":"success","data":{"need_update":1,"policy_id":1,"supply_id":1,"download_url":""}})",
       false, false},
      {"missing supply_id", data_without_supply, false, true},
      {"need_update as text", PolicyReply("1", "https://h/x"), false, true},
      {"msg missing", R"({"data":{}})", false, true},
      {"not JSON", "<html>", false, true},
  };
  int parse_failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServePolicy({200, c.body, "application/json"});
    EXPECT_EQ(self_update::IsNeedSelfUpdate(), c.due);
    if (c.parse_failure_logged) ++parse_failures;
  }
  // The address of a reply is kept even when no update is due.
  ServePolicy({200, PolicyReply(0, "https://h/kept.exe"), "application/json"});
  EXPECT_FALSE(self_update::IsNeedSelfUpdate());
  EXPECT_EQ(self_update::KeptDownloadUrl(), "https://h/kept.exe");

  const std::string log = Log();
  int logged = 0;
  for (std::size_t at = log.find("json parse fail, message: "); at != std::string::npos;
       at = log.find("json parse fail, message: ", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, parse_failures) << log;
  EXPECT_NE(log.find("supply_id"), std::string::npos);
}

TEST_F(SelfUpdate, BothClientsFailingMeansNoUpdate) {
  ServePolicy({502, "down"});
  EXPECT_FALSE(self_update::IsNeedSelfUpdate());
  // libcurl first, then the second client once.
  EXPECT_EQ(server_.Received(self_update::kDownloaderPolicyPath).size(), 2u);
  EXPECT_NE(Log().find("http request fail, error_code: 0, http_code: 502"), std::string::npos);
}

TEST_F(SelfUpdate, FileNameIsTheTickCountModuloTenThousand) {
  EXPECT_EQ(self_update::InstallerFileName(AtTicks(0)), "kestrim_installer_0.exe");
  EXPECT_EQ(self_update::InstallerFileName(AtTicks(17'654'321)), "kestrim_installer_4321.exe");
  EXPECT_EQ(self_update::InstallerFileName(AtTicks(29'999)), "kestrim_installer_9999.exe");
  EXPECT_EQ(self_update::InstallerFileName(AtTicks(1'000'000)), "kestrim_installer_0.exe");
}

TEST_F(SelfUpdate, DownloadsIntoAPrivateFolderAndReplacesAnEarlierFile) {
  server_.ServeBytes("/new.exe", "#!/bin/sh\nexit 0\n");
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  ASSERT_TRUE(self_update::IsNeedSelfUpdate());

  const fs::path folder = self_update::DownloadFolder();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / "kestrim_installer_42.exe") << "an earlier run's file";

  ASSERT_TRUE(self_update::Update(AtTicks(10'042)));
  EXPECT_EQ(self_update::KeptInstallerPath(), folder / "kestrim_installer_42.exe");
  EXPECT_EQ(ReadText(folder / "kestrim_installer_42.exe"), "#!/bin/sh\nexit 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / "kestrim_installer_42.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An empty folder under the name goes as well.
  fs::create_directory(folder / "kestrim_installer_43.exe");
  ASSERT_TRUE(self_update::Update(AtTicks(43)));
  EXPECT_EQ(ReadText(folder / "kestrim_installer_43.exe"), "#!/bin/sh\nexit 0\n");
}

TEST_F(SelfUpdate, RefusedAddressesAndFailedDownloads) {
  TestServer plain;  // http only
  plain.ServeBytes("/new.exe", "#!/bin/sh\n");
  server_.Handle("GET", "/moved.exe", [&](const testing_support::ReceivedRequest&) {
    return Reply{302, "moved", "text/plain", {{"Location", plain.Url("/new.exe")}}};
  });
  // Cut short by the first client, then an empty body to the second: nothing to run.
  int cut_requests = 0;
  server_.Handle("GET", "/cut.exe", [&](const testing_support::ReceivedRequest&) {
    return Reply{200, ++cut_requests == 1 ? std::string(4096, '#') : std::string(), "application/octet-stream"};
  });
  server_.SetFault("/cut.exe", testing_support::Fault{.cut_after = 1024, .times = 1});
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"http", plain.Url("/new.exe")},
      {"relative", "/new.exe"},
      {"empty", ""},
      {"no host", "https:///new.exe"},
      {"redirect to http", server_.Url("/moved.exe")},
      {"404", server_.Url("/missing.exe")},
      {"cut, then empty", server_.Url("/cut.exe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServePolicy({200, PolicyReply(1, c.url), "application/json"});
    ASSERT_TRUE(self_update::IsNeedSelfUpdate());
    EXPECT_FALSE(self_update::Update(AtTicks(7)));
  }
  EXPECT_TRUE(plain.Received("/new.exe").empty());
  // A download both clients fail: each tried once, the second client's result logged.
  EXPECT_EQ(server_.CountOf("/missing.exe"), 2u);
  EXPECT_NE(Log().find("http download fail, error_code: 0, http_code: 404"), std::string::npos);
}

TEST_F(SelfUpdate, PlantedLinksAndForeignFoldersAreNotUsed) {
  server_.ServeBytes("/new.exe", "#!/bin/sh\nexit 0\n");
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  ASSERT_TRUE(self_update::IsNeedSelfUpdate());
  const fs::path folder = self_update::DownloadFolder();
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "keep";

  // A link at the file's name is removed, never written through.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  fs::create_symlink(outside / "victim", folder / "kestrim_installer_5.exe");
  ASSERT_TRUE(self_update::Update(AtTicks(5)));
  EXPECT_EQ(ReadText(outside / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "kestrim_installer_5.exe"));

  // A link in place of the folder, or a folder others can enter, is refused (the link's target
  // would pass as ours and closed to others).
  fs::remove_all(folder);
  fs::permissions(outside, fs::perms::owner_all);
  fs::create_directory_symlink(outside, folder);
  EXPECT_FALSE(self_update::Update(AtTicks(6)));
  EXPECT_FALSE(fs::exists(outside / "kestrim_installer_6.exe"));
  fs::remove(folder);
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  EXPECT_FALSE(self_update::Update(AtTicks(6)));
  EXPECT_FALSE(fs::exists(folder / "kestrim_installer_6.exe"));
}

TEST_F(SelfUpdate, TheNewInstallerIsStartedWithTheSwitchOff) {
  const fs::path record = testing_support::SandboxRootOfTest() / "started-with.txt";
  server_.ServeBytes("/new.exe", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + record.string() +
                                     ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  testing_support::RecordingSink sink;
  ASSERT_TRUE(self_update::TakeOverIfDue());
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadText(record), "[--disable-self-update][1]");
  const auto events = sink.events("installer_update");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("update_step"), "0");
  EXPECT_EQ(events[1].params.at("update_step"), "1");
  EXPECT_EQ(events[1].params.at("result"), "1");
  EXPECT_NE(Log().find("self update, exit..."), std::string::npos);
}

TEST_F(SelfUpdate, AFailedDownloadReportsStepOneFalseAndGoesOn) {
  ServePolicy({200, PolicyReply(1, ""), "application/json"});
  testing_support::RecordingSink sink;
  EXPECT_FALSE(self_update::TakeOverIfDue());
  const auto events = sink.events("installer_update");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].params.at("update_step"), "1");
  EXPECT_EQ(events[1].params.at("result"), "0");
}

TEST_F(SelfUpdate, SwitchedOffMeansNoRequestAndNoEvent) {
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  GetGlobalConfig().disable_self_update = true;
  testing_support::RecordingSink sink;
  EXPECT_FALSE(self_update::TakeOverIfDue());
  EXPECT_TRUE(server_.Received(self_update::kDownloaderPolicyPath).empty());
  EXPECT_TRUE(sink.events("installer_update").empty());
}

}  // namespace
