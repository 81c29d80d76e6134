// The installer's events end to end: the analytics set-up, the reporter (and the event sink of
// the lower layers), the client and the transport manager deliver them to the collector named
// by KESTRIM_COLLECTOR_HOST and KESTRIM_COLLECTOR_PORT.
#include <gtest/gtest.h>

#include <chrono>

#include "base/paths/product_paths.h"
#include "base/report/event_sink.h"
#include "report/flow_events.h"
#include "report/installer_events.h"
#include "report/report_setup.h"
#include "report/reporter.h"
#include "tests/support/analytics/test_collector.h"
#include "tests/support/config/install_files.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/time_limit.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

using namespace std::chrono_literals;

TEST(InstallerEventsUpload, StageResultAndMonitorEventsReachTheCollector) {
  testing_support::TestCollector collector;
  collector.UseForUploads();
  base::ProductPaths::Instance().Init("Kestrim");
  kestrim_report::InitReport();

  kestrim_report::ReportInstallerStage(0, true, 0, 0);
  base::ReportEvent("cgi_monitor", {{"method", "Post"}});
  kestrim_report::ReportDownloadComplete(5);
  kestrim_report::ReportInstallerStage(0, false, 0, 77);
  ASSERT_TRUE(collector.WaitForEvents(4, testing_support::TimeLeft())) << collector.events().size();
  kestrim_report::StopStartupProbe();
  kestrim_report::Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();

  std::map<std::string, std::vector<std::map<std::string, std::string>>> by_code;
  for (const auto& e : collector.events()) {
    EXPECT_EQ(e.app_key, "7QKR2TXH8BLYE4PD");
    by_code[e.event_code].push_back(e.params);
  }
  ASSERT_EQ(by_code["installer_stage"].size(), 2u);
  ASSERT_EQ(by_code["cgi_monitor"].size(), 1u);
  ASSERT_EQ(by_code["installer_download_complete"].size(), 1u);
  const auto& monitor = by_code["cgi_monitor"][0];
  EXPECT_EQ(monitor.at("method"), "Post");
  EXPECT_EQ(monitor.at("biz_id"), "Kestrim");
  EXPECT_EQ(monitor.at("A3"), VantorClient::VantorDeviceId());
  EXPECT_EQ(monitor.at("region"), "CN");
  const auto& download = by_code["installer_download_complete"][0];
  EXPECT_EQ(download.at("result"), "0");
  EXPECT_EQ(download.at("duration"), "5");
  EXPECT_EQ(download.at("channel_id"), "2000");
  std::set<std::string> begins, seqs, logids;
  for (const auto& [code, list] : by_code) {
    for (const auto& p : list) {
      seqs.insert(p.at("seq"));
      logids.insert(p.at("A100"));
      if (code == "installer_stage") begins.insert(p.at("begin"));
    }
  }
  EXPECT_EQ(begins, (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(seqs, (std::set<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(logids, (std::set<std::string>{"1", "2", "3", "4"}));
}

}  // namespace

namespace {

// The installer program itself: its start-up and shut-down stages reach the collector that
// the settings name, through the reporter it makes the process's event sink.
TEST(InstallerEventsUpload, TheInstallerProgramSendsItsStagesToTheConfiguredCollector) {
  testing_support::TestCollector collector;
  collector.UseForUploads();
  // Nothing to download: start-up and shut-down only, no service asked.
  const auto run = testing_support::RunProgram(testing_support::BinPath("KestrimInstaller.exe").string(),
                                               testing_support::NothingToDownload(2000), testing_support::TimeLeft());
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_TRUE(collector.WaitForEvents(2, testing_support::TimeLeft())) << collector.events().size();
  std::set<std::string> stages;
  for (const auto& e : collector.events()) {
    if (e.event_code == "installer_stage") stages.insert(e.params.at("begin"));
    EXPECT_EQ(e.params.at("A67"), "KestrimInstaller.exe");
  }
  EXPECT_EQ(stages, (std::set<std::string>{"0", "1"}));
}

}  // namespace
