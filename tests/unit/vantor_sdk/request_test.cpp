// The request record: packet building with its three attempts and the choice of uploader.
#include <gtest/gtest.h>

#include <atomic>

#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/vantor_config.h"
#include "vantor_sdk/src/report/vantor_request.h"

namespace {

// g_calls counts encoder calls within one case, and g_fail_first is how many of the first calls
// fail; the loop resets both before each case.
std::atomic<int> g_calls{0};
std::atomic<int> g_fail_first{0};

// Fails while the call index is below g_fail_first, then writes "packet". For example, with
// g_fail_first 2, calls 0 and 1 fail, call 2 succeeds and g_calls ends at 3.
bool FlakyEncoder(const std::string&, const Vantor::ParamMap&, std::string& out) {
  if (g_calls.fetch_add(1) < g_fail_first.load()) return false;
  out = "packet";
  return true;
}

TEST(AnalyticsRequest, PacketNeedsACodeAndAtMostThreeAttempts) {
  EXPECT_TRUE(MakeVantorRequest("", {{"a", "b"}})->packet.empty());
  EXPECT_FALSE(MakeVantorRequest("event", {})->packet.empty());
  Vantor::SetPacketEncoderForTest(FlakyEncoder);
  for (int failures : {0, 1, 2, 3}) {
    g_calls = 0;
    g_fail_first = failures;
    auto request = MakeVantorRequest("event", {});
    // With three failures every attempt fails, so the packet stays empty and the call count stops
    // at 3 instead of reaching 4.
    EXPECT_EQ(request->packet, failures < 3 ? "packet" : "") << failures;
    EXPECT_EQ(g_calls.load(), failures < 3 ? failures + 1 : 3);
  }
  Vantor::SetPacketEncoderForTest(nullptr);
}

TEST(AnalyticsRequest, UploaderFollowsTheConfiguration) {
  EXPECT_EQ(Vantor::ConfigInForce().uploader_type, 1);  // the default
  // Only type 1 yields the TCP uploader; 0 and 2 both yield HTTP.
  for (int type : {1, 0, 2}) {
    VantorConfig config;
    config.uploader_type = type;
    Vantor::SetConfigInForce(config);
    auto request = MakeVantorRequest("event", {});
    const bool tcp = std::dynamic_pointer_cast<Vantor::TcpUploader>(request->uploader) != nullptr;
    const bool http = std::dynamic_pointer_cast<Vantor::HttpUploader>(request->uploader) != nullptr;
    EXPECT_EQ(tcp, type == 1) << type;
    EXPECT_EQ(http, type != 1) << type;
    EXPECT_EQ(request->id, 0);
    EXPECT_EQ(request->report_count.load(), 0u);
  }
}

TEST(AnalyticsRequest, NetworkThreadsAreClampedToTwoToFour) {
  // Pairs of processor count and expected threads: below 2 rises to 2, above 4 falls to 4, so 8
  // gives 4.
  const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}};
  for (auto [processors, threads] : cases) EXPECT_EQ(TransportMgr::ClampNetworkThreads(processors), threads);
}

}  // namespace
