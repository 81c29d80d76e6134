// Self-update against a policy service and a download host on 127.0.0.1 (HTTPS with a test CA):
// the reply rules, both clients failing, the file name and its private folder, refused
// addresses and planted files, and the start of the new installer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/http_setup.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/services/self_update.h"
#include "platform/folders.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/test_ca.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Reply;
using testing_support::TestServer;
using namespace std::chrono_literals;

std::string Hostport(int port) { return "127.0.0.1:" + std::to_string(port); }

using testing_support::ReadText;

std::string PolicyReply(const json& need_update, const std::string& url) {
  return json{{"msg", "SUCCESS"},
              {"data", {{"need_update", need_update}, {"policy_id", 7}, {"supply_id", 9}, {"download_url", url}}}}
      .dump();
}

// A script that writes `tag` and its arguments, each in brackets, to `record` (whole or not at all).
std::string RecordingScript(const fs::path& record, const std::string& tag) {
  return "#!/bin/sh\n{ printf '%s' '" + tag + "'; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > '" +
         record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() + "'\n";
}

// The record once the started script has written it.
std::string WaitForText(const fs::path& record) {
  testing_support::WaitUntil([&] { return fs::exists(record); });
  return ReadText(record);
}

// Root's update folder, below which every download lands.
fs::path UpdatesFolder() { return platform::FolderPath(platform::Folder::kUpdateDownloads); }

// The download folders that exist now.
std::vector<fs::path> UpdateFolders() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(UpdatesFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    // Not the fixed name "kestrim-update-<uid>" that a test plants.
    if (name.rfind("kestrim-update-", 0) == 0 && name != "kestrim-update-" + std::to_string(::geteuid())) {
      found.push_back(entry.path());
    }
  }
  return found;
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
    unsetenv("KESTRIM_SELF_UPDATE_MAX_BYTES");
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

TEST_F(SelfUpdate, DownloadsIntoAFreshPrivateFolderEachTime) {
  server_.ServeBytes("/new.exe", "#!/bin/sh\nexit 0\n");
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  ASSERT_TRUE(self_update::IsNeedSelfUpdate());

  ASSERT_TRUE(self_update::Update(AtTicks(10'042)));
  const fs::path folder = self_update::DownloadFolder();
  EXPECT_EQ(folder.parent_path(), UpdatesFolder());
  EXPECT_EQ(folder.filename().string().rfind("kestrim-update-", 0), 0u) << folder;
  EXPECT_EQ(self_update::KeptInstallerPath(), folder / "kestrim_installer_42.exe");
  EXPECT_EQ(ReadText(folder / "kestrim_installer_42.exe"), "#!/bin/sh\nexit 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / "kestrim_installer_42.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Another download gets another folder; the earlier one is gone.
  ASSERT_TRUE(self_update::Update(AtTicks(10'042)));
  EXPECT_NE(self_update::DownloadFolder(), folder);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(UpdateFolders().size(), 1u);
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
  // A redirect the second client cannot follow (no target) is no installer either.
  server_.Handle("GET", "/choices.exe", [](const testing_support::ReceivedRequest&) {
    return Reply{300, "#!/bin/sh\nexit 0\n", "application/octet-stream"};
  });
  const Case cases[] = {
      {"300 to both clients", server_.Url("/choices.exe")},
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
  EXPECT_EQ(server_.CountOf("/choices.exe"), 2u);
  EXPECT_TRUE(UpdateFolders().empty());  // nothing of a failed download stays behind
  // A download both clients fail: each tried once, the second client's result logged.
  EXPECT_EQ(server_.CountOf("/missing.exe"), 2u);
  EXPECT_NE(Log().find("http download fail, error_code: 0, http_code: 404"), std::string::npos);
}

// Only the service's own host decides: a redirect to another https host (trusted as well) ends
// the policy request and the download as a failure in both clients, and its target is never asked.
TEST_F(SelfUpdate, ARedirectToAnotherHostIsAFailureForBothClients) {
  TestServer other{TestServer::Tls{&ca_}};
  other.Handle("POST", "/policy", [&](const testing_support::ReceivedRequest&) {
    return Reply{200, PolicyReply(1, other.Url("/new.exe")), "application/json"};
  });
  other.Handle("GET", "/policy", [&](const testing_support::ReceivedRequest&) {
    return Reply{200, PolicyReply(1, other.Url("/new.exe")), "application/json"};
  });
  other.ServeBytes("/new.exe", "#!/bin/sh\nexit 0\n");
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    ServePolicy({status, "moved", "text/plain", {{"Location", other.Url("/policy")}}});
    EXPECT_FALSE(self_update::IsNeedSelfUpdate());
    server_.Redirect("/moved.exe", other.Url("/new.exe"), status);
    ServePolicy({200, PolicyReply(1, server_.Url("/moved.exe")), "application/json"});
    ASSERT_TRUE(self_update::IsNeedSelfUpdate());
    EXPECT_FALSE(self_update::Update(AtTicks(11)));
  }
  EXPECT_EQ(server_.CountOf("/moved.exe"), 4u);  // each client once per case
  EXPECT_TRUE(other.Received().empty());
  EXPECT_TRUE(UpdateFolders().empty());
}

// Another user cannot switch self-update off by planting a folder or a link under a fixed name
// below the update folder.
TEST_F(SelfUpdate, PlantedFoldersAndLinksDoNotStopTheUpdate) {
  server_.ServeBytes("/new.exe", "#!/bin/sh\nexit 0\n");
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  ASSERT_TRUE(self_update::IsNeedSelfUpdate());
  const fs::path old_name = UpdatesFolder() / ("kestrim-update-" + std::to_string(::geteuid()));
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  fs::create_directories(outside);
  fs::create_directories(UpdatesFolder());

  fs::create_directory_symlink(outside, old_name);
  ASSERT_TRUE(self_update::Update(AtTicks(5)));
  EXPECT_NE(self_update::DownloadFolder(), old_name);
  EXPECT_TRUE(fs::is_empty(outside));

  fs::remove(old_name);
  fs::create_directory(old_name);
  fs::permissions(old_name, fs::perms::all);
  ASSERT_TRUE(self_update::Update(AtTicks(6)));
  EXPECT_TRUE(fs::is_empty(old_name));
  fs::remove(old_name);
}

// Root starts the download, so its folder must lie in a tree only root can change: a link or an
// others-writable folder (sticky or not) in place of the update folder means no download and
// nothing started.
TEST_F(SelfUpdate, AnUpdateFolderOthersCanChangeMeansNoUpdate) {
  const fs::path record = testing_support::SandboxRootOfTest() / "started.txt";
  server_.ServeBytes("/new.exe", RecordingScript(record, "run"));
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  const fs::path outside = testing_support::SandboxRootOfTest() / "outside";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_directory_symlink(outside, UpdatesFolder()); }},
      {"others-writable, sticky", [&] {
         fs::create_directory(UpdatesFolder());
         fs::permissions(UpdatesFolder(), fs::perms::all | fs::perms::sticky_bit);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(UpdatesFolder());
    fs::create_directories(UpdatesFolder().parent_path());
    fs::create_directories(outside);
    c.plant();
    testing_support::RecordingSink sink;
    EXPECT_FALSE(self_update::TakeOverIfDue());
    EXPECT_TRUE(self_update::DownloadFolder().empty());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(server_.CountOf("/new.exe"), 0u);
    const auto events = sink.events("installer_update");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].params.at("result"), "0");
  }
  fs::remove_all(UpdatesFolder());
  // The update folder made afresh (root's, not others-writable) is used again.
  EXPECT_TRUE(self_update::Update(AtTicks(3)));
  EXPECT_EQ(self_update::DownloadFolder().parent_path(), UpdatesFolder());
  EXPECT_NE(Log().find("self update folder refused: "), std::string::npos);
  EXPECT_FALSE(fs::exists(record));
}

// What was checked is what starts: a file put in place of the download afterwards never runs.
TEST_F(SelfUpdate, TheCheckedFileIsStartedEvenWhenItsNameIsReplaced) {
  const fs::path record = testing_support::SandboxRootOfTest() / "started.txt";
  server_.ServeBytes("/new.exe", RecordingScript(record, "checked"));
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  ASSERT_TRUE(self_update::IsNeedSelfUpdate());
  ASSERT_TRUE(self_update::Update(AtTicks(8)));
  const fs::path path = self_update::KeptInstallerPath();
  fs::remove(path);
  std::ofstream(path) << RecordingScript(record, "swapped");
  fs::permissions(path, fs::perms::owner_all);

  ASSERT_TRUE(self_update::RunNewInstaller());
  EXPECT_EQ(WaitForText(record), "checked[--disable-self-update][1]");
  EXPECT_TRUE(UpdateFolders().empty());  // removed once the start was confirmed
}

TEST_F(SelfUpdate, ABodyOverTheBoundIsRefusedAndNothingRuns) {
  const fs::path record = testing_support::SandboxRootOfTest() / "started.txt";
  const std::string script = RecordingScript(record, "big") + "# " + std::string(2000, 'p') + "\n";
  server_.ServeBytes("/big.exe", script);
  ServePolicy({200, PolicyReply(1, server_.Url("/big.exe")), "application/json"});
  setenv("KESTRIM_SELF_UPDATE_MAX_BYTES", std::to_string(script.size() - 1).c_str(), 1);
  EXPECT_EQ(self_update::MaxDownloadBytes(), script.size() - 1);
  testing_support::RecordingSink sink;
  EXPECT_FALSE(self_update::TakeOverIfDue());
  EXPECT_EQ(server_.CountOf("/big.exe"), 2u);  // each client stopped at the bound
  EXPECT_TRUE(UpdateFolders().empty());
  const auto events = sink.events("installer_update");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].params.at("result"), "0");
  EXPECT_NE(Log().find("http download fail, error_code: 12184, http_code: 200"), std::string::npos);
  EXPECT_FALSE(fs::exists(record));

  // Exactly the bound is enough; an unusable setting falls back to the built-in bound.
  setenv("KESTRIM_SELF_UPDATE_MAX_BYTES", std::to_string(script.size()).c_str(), 1);
  EXPECT_TRUE(self_update::Update(AtTicks(9)));
  for (const char* bad : {"", "0", "-1", "12x", "99999999999999999999999"}) {
    setenv("KESTRIM_SELF_UPDATE_MAX_BYTES", bad, 1);
    EXPECT_EQ(self_update::MaxDownloadBytes(), self_update::kDefaultMaxDownloadBytes) << bad;
  }
}

TEST_F(SelfUpdate, TheNewInstallerIsStartedWithTheSwitchOff) {
  const fs::path record = testing_support::SandboxRootOfTest() / "started-with.txt";
  server_.ServeBytes("/new.exe", RecordingScript(record, ""));
  ServePolicy({200, PolicyReply(1, server_.Url("/new.exe")), "application/json"});
  testing_support::RecordingSink sink;
  ASSERT_TRUE(self_update::TakeOverIfDue());
  EXPECT_EQ(WaitForText(record), "[--disable-self-update][1]");
  EXPECT_TRUE(UpdateFolders().empty());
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
