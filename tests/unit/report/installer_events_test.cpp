// The installer's events: each function's event codes and parameters, the common parameters,
// the page id, the "installing_card" end keys, the dialogs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "report/card_events.h"
#include "report/flow_events.h"
#include "report/installer_events.h"
#include "tests/support/events/recording_sink.h"

namespace {

using namespace kestrim_report;
using Params = base::EventParams;

// Sets run facts to values that are easy to trace into the event parameters, such as the duration
// ticks and the four detail codes.
RunFacts Facts() {
  RunFacts f;
  f.app_id = "com.example.app";
  f.app_type = -1;  // written unsigned
  f.channel_id = 2001;
  f.build_id = 55;
  f.version = "2.3.4.5";
  f.merged_install_source = R"({"from":"x"})";
  f.rjf_installed = false;
  f.experiment_id = "exp";
  f.sdk_product = "Tollvex";
  f.engine_type = 2;
  f.flags = 1 | 4;
  f.from = 9;
  f.agreement_accepted = true;
  f.create_desktop_link = 0;
  f.current_component = "Kestrim";
  f.error_code = 12;
  // These four codes are expected as detail_code_0 to detail_code_3, with the negative one kept as
  // written.
  f.detail_codes = {1, -2, 3, 4};
  f.error_message = "m0";
  f.error_message_1 = "m1";
  f.error_message_2 = "m2";
  f.duration_ticks = 123'456'789;  // 12345 ms
  return f;
}

// SetUp points the run-facts source at a lambda that captures this and returns facts by value at
// each call. A test that changes facts afterwards therefore changes what the reports see. TearDown
// clears the source so that nothing later calls into a destroyed fixture.
class InstallerEvents : public ::testing::Test {
 protected:
  void SetUp() override { SetRunFactsSource([this] { return facts; }); }
  void TearDown() override { SetRunFactsSource({}); }
  RunFacts facts = Facts();
  testing_support::RecordingSink sink;
};

// These are the common parameters that Facts() yields. apptype -1 appears as 4294967295 because it
// is written as an unsigned 32-bit value.
const Params kCommon = {{"appid", "com.example.app"},   {"apptype", "4294967295"}, {"channel_id", "2001"},
                        {"build_id", "55"},              {"installer_version", "2.3.4.5"},
                        {"from_source", R"({"from":"x"})"}, {"new_install", "1"},     {"exp_id", "exp"},
                        {"sdk_product", "Tollvex"},      {"engine_type", "2"},      {"brand_code", "0"},
                        {"disk_strategy", "-1"},         {"is_relate_engine", "0"}, {"is_request_envtest", "1"},
                        {"is_show_progress", "1"},       {"from", "9"}};

// Adds the common parameters over an event's own. A key present in both ends with the common
// value, as the "from" key shows in the dt_error row.
Params With(Params own) {
  for (const auto& [k, v] : kCommon) own[k] = v;
  return own;
}

// Each row must add exactly one event with the given code and full parameter map.
// ReportInstallFailed and ReportInstallCanceled choose their code by the stage number: 2 and 3
// give the download code, 5 and 6 give the install code. The result is -1 for a failure and -2 for
// a cancel, and error_code 12 comes from the facts even on success.
TEST_F(InstallerEvents, ResultAndStageEventsCarryTheirKeysAndTheCommonOnes) {
  const struct {
    std::function<void()> report;
    std::string code;
    Params params;
  } cases[] = {
      {[] { ReportDownloadComplete(321); }, "installer_download_complete",
       With({{"error_code", "12"}, {"result", "0"}, {"duration", "321"}})},
      {[] { ReportInstallComplete(7); }, "installer_install_complete",
       With({{"error_code", "12"}, {"result", "0"}, {"duration", "7"}})},
      {[] { ReportInstallFailed(3); }, "installer_download_complete", With({{"error_code", "12"}, {"result", "-1"}})},
      {[] { ReportInstallFailed(6); }, "installer_install_complete", With({{"error_code", "12"}, {"result", "-1"}})},
      {[] { ReportInstallCanceled(2); }, "installer_download_complete", With({{"error_code", "12"}, {"result", "-2"}})},
      {[] { ReportInstallCanceled(5); }, "installer_install_complete", With({{"error_code", "12"}, {"result", "-2"}})},
      {[] { ReportLaunchStore(true, "kestrim://run"); }, "installer_launch_store",
       With({{"result", "1"}, {"protocol", "kestrim://run"}})},
      {[] { ReportEngineInstallFailed("extract error"); }, "engine_install_failed", With({{"msg", "extract error"}})},
      {[] { ReportInstallerStage(1, true, 3, 0); }, "installer_stage",
       With({{"state", "1"}, {"begin", "1"}, {"type", "3"}, {"duration", "0"}})},
      {[] { ReportInstallerStage(0, false, 0, 999); }, "installer_stage",
       With({{"state", "0"}, {"begin", "0"}, {"type", "0"}, {"duration", "999"}})},
      {[] { ReportInstallerUpdate(1, false); }, "installer_update", With({{"update_step", "1"}, {"result", "0"}})},
      {[] { ReportFlowEvent("installer_request_start"); }, "installer_request_start", With({})},
      {[] {
         // The caller's "from" is overwritten by the common value 9. duration_time is 12345
         // because the facts hold 123456789 ticks.
         Params p{{"from", "caller"}};
         ReportInstallError(p);
       },
       "dt_error",
       With({{"page_id", "popup_install"},
             {"card_id", "installing_card"},
             {"current_component", "Kestrim"},
             {"error_code", "12"},
             {"detail_code_0", "1"},
             {"detail_code_1", "-2"},
             {"detail_code_2", "3"},
             {"detail_code_3", "4"},
             {"error_message", "m0"},
             {"error_message_1", "m1"},
             {"error_message_2", "m2"},
             {"duration_time", "12345"}})},
  };
  for (const auto& c : cases) {
    // Counting from the size before the call, rather than from zero, lets all rows share one sink.
    const std::size_t before = sink.events().size();
    c.report();
    const auto events = sink.events();
    ASSERT_EQ(events.size(), before + 1) << c.code;
    EXPECT_EQ(events.back().code, c.code);
    EXPECT_EQ(events.back().params, c.params) << c.code;
  }
}

TEST_F(InstallerEvents, CommonParametersLeaveOutUnsetSettings) {
  // This works because the source lambda reads facts at call time. With default facts only 12 of
  // the 16 common keys remain: appid is left out, channel_id falls back to 2000, and disk_strategy
  // stays -1.
  facts = RunFacts{};
  Params p;
  AddCommonEventParams(p);
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(p.at("channel_id"), "2000");
  EXPECT_EQ(p.at("disk_strategy"), "-1");
  EXPECT_FALSE(p.contains("appid"));
}

// The elements of each event of a card report, in order, as "code element".
std::vector<std::string> Elements(const testing_support::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.code + " " + e.params.at("element_id"));
  return out;
}

TEST_F(InstallerEvents, CardExposures) {
  ReportInstallStartCard(true, true);
  // The start card reports six exposures in a fixed order. Each carries legacy 1, the
  // popup_install page, its card id and the common channel.
  EXPECT_EQ(Elements(sink), (std::vector<std::string>{"dt_imp close_btn", "dt_imp mini_btn", "dt_imp install_btn",
                                                      "dt_imp authorize_option", "dt_imp terms_label",
                                                      "dt_imp expand_btn"}));
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.params.at("legacy"), "1");
    EXPECT_EQ(e.params.at("page_id"), "popup_install");
    EXPECT_EQ(e.params.at("card_id"), "install_start_card");
    EXPECT_EQ(e.params.at("channel_id"), "2001");
  }
  EXPECT_EQ(sink.events()[3].params.at("setup"), "enable");

  // Each check reads the sink built just before the reports it expects. In Facts()
  // create_desktop_link is 0, which matches the third event's disable.
  testing_support::RecordingSink custom;
  ReportCustomInstallCard(false);
  const auto c = custom.events();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].params.count("setup"), 0u);
  EXPECT_EQ(c[1].params.at("setup"), "enable");   // start menu
  EXPECT_EQ(c[2].params.at("setup"), "disable");  // desktop link off
  EXPECT_EQ(c[3].params.at("element_id"), "auto_start_option");

  testing_support::RecordingSink installing;
  // Two calls give eight events. Only the dt_imp_end events carry error_code, and their
  // duration_time comes from the facts' ticks. The first event carries legacy 0, unlike the start
  // card's 1.
  ReportInstallingCard(true);
  ReportInstallingCard(false);
  const auto i = installing.events();
  ASSERT_EQ(i.size(), 8u);
  for (const auto& e : i) {
    const bool end = e.code == "dt_imp_end";
    EXPECT_EQ(e.params.count("error_code"), end ? 1u : 0u);
    if (end) {
      EXPECT_EQ(e.params.at("duration_time"), "12345");
    }
  }
  EXPECT_EQ(i[0].params.at("legacy"), "0");
}

// install_ui selects the page: 1 gives popup_sdk_install, and 0 gives popup_install. In these rows
// each card has a fixed list of end elements, and other_card and custom_install_card report none.
TEST_F(InstallerEvents, WindowCloseReportsTheVisibleCardByPage) {
  const struct {
    int32_t install_ui;
    std::string card;
    std::vector<std::string> elements;
  } cases[] = {
      {0, "install_complete_card", {"dt_imp_end close_btn", "dt_imp_end mini_btn", "dt_imp_end complete_btn"}},
      {0, "other_card", {}},
      {1, "custom_install_card", {}},
      {1, "install_start_card",
       {"dt_imp_end install_btn", "dt_imp_end cancel_btn", "dt_imp_end authorize_option", "dt_imp_end terms_label",
        "dt_imp_end close_btn"}},
      {1, "installing_card", {"dt_imp_end none_element", "dt_imp_end close_btn"}},
  };
  for (const auto& c : cases) {
    // Setting facts here reaches the reports through the source installed in SetUp.
    facts.install_ui = c.install_ui;
    testing_support::RecordingSink events;
    ReportCardExposureEnd(c.card, false);
    EXPECT_EQ(Elements(events), c.elements) << c.card;
    for (const auto& e : events.events()) {
      EXPECT_EQ(e.params.at("page_id"), c.install_ui == 1 ? "popup_sdk_install" : "popup_install");
    }
  }
}

TEST_F(InstallerEvents, ClicksAndDialogs) {
  Params p{{"from", "caller"}};
  ReportElementClickLegacy("install_start_card", "install_btn", true, p);
  auto e = sink.events().back();
  EXPECT_EQ(e.code, "dt_clck");
  EXPECT_EQ(e.params.at("legacy"), "1");
  EXPECT_EQ(e.params.at("from"), "9");  // the common value replaces the caller's

  // Confirming the quit dialog adds duration_time, the source card and the error code. The cancel
  // that follows leaves duration_time out.
  ReportQuitInstallCard("quit_install_card", "install_start_card", "confirm_btn", {});
  e = sink.events().back();
  EXPECT_EQ(e.params.at("duration_time"), "12345");
  EXPECT_EQ(e.params.at("source_card_id"), "install_start_card");
  EXPECT_EQ(e.params.at("error_code"), "12");
  ReportQuitInstallCard("quit_install_card", "install_start_card", "cancel_btn", {});
  EXPECT_EQ(sink.events().back().params.count("duration_time"), 0u);

  testing_support::RecordingSink tips;
  // With true, the tip card reports three dt_imp exposures. With false, it reports five dt_imp_end
  // events. The first event also carries the source card, the error code and sdk_product from the
  // facts.
  ReportFeedbackTipCard(true, "install_feedback_tip_card", "installing_card");
  ReportFeedbackTipCard(false, "removeable_tip_card", "install_start_card");
  EXPECT_EQ(Elements(tips), (std::vector<std::string>{"dt_imp close_btn", "dt_imp joinpellow_btn", "dt_imp forum_btn",
                                                      "dt_imp_end close_btn", "dt_imp_end confirm_btn",
                                                      "dt_imp_end cancel_btn", "dt_imp_end feedback_label",
                                                      "dt_imp_end feedback_icon"}));
  EXPECT_EQ(tips.events()[0].params.at("source_card_id"), "installing_card");
  EXPECT_EQ(tips.events()[0].params.at("error_code"), "12");
  EXPECT_EQ(tips.events()[0].params.at("sdk_product"), "Tollvex");
}

}  // namespace
