/*
 * Checks the handlers that turn inbound IPC packets, each a message id plus JSON data, into calls
 * on an IInstallNotify front end. Each handler returns whether the data could be read, and posts
 * at most one call. Recorder keeps every notice, app state, parameter set and user control it
 * receives, and Packet builds the packets. The handlers also take a weak_ptr, and when the front
 * end is gone they drop the message yet still report true. Two shared globals are involved:
 * CheckEnvHeartbeat, which environment results update, and the GlobalConfig that the stop query
 * reads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/ipc/packet.h"
#include "installer/global_config.h"
#include "installer/flow/install_interface.h"

namespace {

using nlohmann::json;

// Only PostInstallCtrl, PostAppInstallCtrl, OnInstallerParams and OnUserInstallCtrl are recorded;
// the two other On callbacks are ignored.
class Recorder : public IInstallNotify {
 public:
  void PostInstallCtrl(const InstallNotice& n) override { notices.push_back(n); }
  void PostAppInstallCtrl(const InstallerAppInstallState& s) override { states.push_back(s); }
  void OnInstallerParams(const InstallerParams& p) override { params.push_back(p); }
  void OnInstallCtrl(InstallNotice) override {}
  void OnAppInstallCtrl(InstallerAppInstallState) override {}
  void OnUserInstallCtrl(InstallCtrl c) override { ctrls.push_back(c); }
  std::vector<InstallNotice> notices;
  std::vector<InstallerAppInstallState> states;
  std::vector<InstallerParams> params;
  std::vector<InstallCtrl> ctrls;
};

ipc::IpcPacketPtr Packet(int32_t msg, const json& data) {
  auto p = std::make_shared<ipc::IpcPacket>();
  p->msg_id = msg;
  p->data = data;
  return p;
}

TEST(InboundMessages, InstallCtrlNumbersAreTruncatedAndRangeChecked) {
  struct Case {
    json data;
    bool read;
    int32_t code;
  };
  // A floating-point code is truncated, so 1.9 reads as 1. Codes outside the int32 range are
  // refused rather than wrapped: 4294967297 is 2^32 + 1, whose low 32 bits would read as 1.
  // Strings, booleans, a null app_id, a missing code and a non-object are refused too.
  const std::vector<Case> cases = {
      {{{"code", 1}}, true, 1},
      {{{"code", 1.9}}, true, 1},
      {{{"code", 2}, {"app_id", "a"}, {"source", "s"}}, true, 2},
      {{{"code", 4294967297ULL}}, false, 0},  // no wrap into "pause"
      {{{"code", -4294967295LL}}, false, 0},
      {{{"code", 1e300}}, false, 0},
      {{{"code", "1"}}, false, 0},
      {{{"code", true}}, false, 0},
      {{{"code", 1}, {"app_id", nullptr}}, false, 0},  // a present null is a type error
      {json::object(), false, 0},
      {json::array(), false, 0},
  };
  for (const auto& c : cases) {
    // A fresh Recorder for each case keeps the control count per case.
    auto front_end = std::make_shared<Recorder>();
    EXPECT_EQ(OnInstallCtrlMessage(front_end, Packet(ipc::kMsgInstallCtrl, c.data)), c.read) << c.data.dump();
    ASSERT_EQ(front_end->ctrls.size(), c.read ? 1u : 0u) << c.data.dump();
    if (c.read) {
      EXPECT_EQ(front_end->ctrls[0].code, c.code);
    }
  }
}

TEST(InboundMessages, AppInstallStateDefaultsAndTypeErrors) {
  // The numeric state fields arrive as strings, and the missing app_type, engine name and error
  // code take 0, empty and no value. Sending progress as the number 42 is a type error that posts
  // nothing.
  json state = {{"app_id", "x"},          {"state", "downloading"}, {"progress", "42"},
                {"completed_size", "1"},  {"total_size", "2"},      {"download_speed", "3"},
                {"is_installing_engine", false}};
  auto front_end = std::make_shared<Recorder>();
  ASSERT_TRUE(OnAppInstallStateMessage(front_end, Packet(ipc::kMsgAppInstallState, state)));
  ASSERT_EQ(front_end->states.size(), 1u);
  EXPECT_EQ(front_end->states[0].app_type, 0);
  EXPECT_EQ(front_end->states[0].engine_name, "");
  EXPECT_FALSE(front_end->states[0].error_code.has_value());

  state["progress"] = 42;
  EXPECT_FALSE(OnAppInstallStateMessage(front_end, Packet(ipc::kMsgAppInstallState, state)));
  EXPECT_EQ(front_end->states.size(), 1u);
}

TEST(InboundMessages, CheckEnvironmentResults) {
  auto front_end = std::make_shared<Recorder>();
  // The heartbeat is reset first, so a value above zero shows that a result of 1 refreshed it.
  // Results 1 and 7 post no notice, results 2, 3 and 4 post codes 10, 9 and 12, and a "msg" member
  // becomes the notice's message.
  CheckEnvHeartbeat() = 0;
  EXPECT_TRUE(OnCheckEnvironmentMessage(front_end, Packet(ipc::kMsgCheckEnvironmentResult, {{"result", 1}})));
  EXPECT_GT(CheckEnvHeartbeat().load(), 0);
  EXPECT_TRUE(front_end->notices.empty());

  EXPECT_TRUE(OnCheckEnvironmentMessage(front_end, Packet(ipc::kMsgCheckEnvironmentResult, {{"result", 7}})));
  EXPECT_TRUE(front_end->notices.empty());

  for (auto [result, code] : std::vector<std::pair<int, int>>{{2, 10}, {3, 9}, {4, 12}}) {
    front_end->notices.clear();
    EXPECT_TRUE(OnCheckEnvironmentMessage(front_end, Packet(ipc::kMsgCheckEnvironmentResult, {{"result", result}})));
    ASSERT_EQ(front_end->notices.size(), 1u);
    EXPECT_EQ(front_end->notices[0].code, code);
    EXPECT_FALSE(front_end->notices[0].message.has_value());
  }
  front_end->notices.clear();
  OnCheckEnvironmentMessage(front_end, Packet(ipc::kMsgCheckEnvironmentResult, {{"result", 4}, {"msg", "no vt"}}));
  ASSERT_EQ(front_end->notices.size(), 1u);
  EXPECT_EQ(front_end->notices[0].message, "no vt");
}

TEST(InboundMessages, StopQueryMatchesTheConfiguredChannel) {
  // The stop query reads app_id, sdk_product and channel_id from the shared global config, so each
  // case sets channel_id before it runs.
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.app_id = "app";
  config.sdk_product = "prod";
  struct Case {
    std::optional<uint64_t> configured;
    json data;
    bool stops;
  };
  // With a channel configured, only an unsigned numeric channel_id equal to it stops the download;
  // a string, a negative number or a missing member does not. With no channel configured, any data
  // stops it, even a plain string.
  const std::vector<Case> cases = {
      {2000, {{"channel_id", 2000}}, true},   {2000, {{"channel_id", 2001}}, false},
      {2000, json::object(), false},          {std::nullopt, json::object(), true},
      {std::nullopt, "text", true},           {2000, {{"channel_id", "2000"}}, false},
      {2000, {{"channel_id", -1}}, false},
  };
  for (const auto& c : cases) {
    config.install_config.channel_id = c.configured;
    auto front_end = std::make_shared<Recorder>();
    EXPECT_TRUE(OnStopDownloadQuery(front_end, c.data).is_null());
    ASSERT_EQ(front_end->ctrls.size(), c.stops ? 1u : 0u) << c.data.dump();
    if (c.stops) {
      // The stop arrives as control code 2, with app_id and source taken from the config.
      EXPECT_EQ(front_end->ctrls[0].code, 2);
      EXPECT_EQ(front_end->ctrls[0].app_id, "app");
      EXPECT_EQ(front_end->ctrls[0].source, "prod");
    }
  }
}

TEST(InboundMessages, HandlersDropWhatArrivesAfterTheFrontEndIsGone) {
  std::weak_ptr<IInstallNotify> gone;
  {
    auto front_end = std::make_shared<Recorder>();
    gone = front_end;
  }
  // The front end is already destroyed, yet each handler still reports the data as read, and the
  // query still answers null.
  EXPECT_TRUE(OnInstallCtrlMessage(gone, Packet(ipc::kMsgInstallCtrl, {{"code", 2}})));
  EXPECT_TRUE(OnCheckEnvironmentMessage(gone, Packet(ipc::kMsgCheckEnvironmentResult, {{"result", 3}})));
  EXPECT_TRUE(OnInstallerParamsMessage(gone, Packet(ipc::kMsgInstallerParams, {{"app_id", "a"}, {"pseudo_protocol", ""}})));
  EXPECT_TRUE(OnStopDownloadQuery(gone, json::object()).is_null());
}

TEST(InboundMessages, InstallerParamsAreReadAndHandedOn) {
  auto front_end = std::make_shared<Recorder>();
  EXPECT_TRUE(OnInstallerParamsMessage(front_end,
                                       Packet(ipc::kMsgInstallerParams, {{"app_id", "a"}, {"pseudo_protocol", "p"}, {"show", true}})));
  ASSERT_EQ(front_end->params.size(), 1u);
  EXPECT_EQ(front_end->params[0].show, true);
  // Without pseudo_protocol the parameters are refused and nothing more is handed on.
  EXPECT_FALSE(OnInstallerParamsMessage(front_end, Packet(ipc::kMsgInstallerParams, {{"app_id", "a"}})));
}

}  // namespace
