/*
 * Tests IpcQualityMonitor, which counts sends (total and successes) and receives (total and mean
 * cost) per from/to/msg_id key. On save it adds its counts to what the store holds. Stores
 * implement IpcStatStore: MemoryStore keeps values in a map, and RegistryStatStore writes under
 * the current user's hive. Stored text is a JSON array of [key, counters] pairs, and a value that
 * fails anywhere is replaced as a whole, not merged.
 */
#include "base/ipc/quality_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/registry/registry_access.h"
#include "tests/support/registry_commits.h"

namespace {
using nlohmann::json;

class MemoryStore : public ipc::IpcStatStore {
 public:
  // A missing name reads as "DEFAULT_VALUE", which the invalid-values test shows is discarded like
  // any unparsable text.
  std::string Read(const std::string& name) override {
    auto it = values.find(name);
    return it == values.end() ? "DEFAULT_VALUE" : it->second;
  }
  void Write(const std::string& name, const std::string& text) override { values[name] = text; }
  void Delete(const std::string& name) override { values.erase(name); }
  std::map<std::string, std::string> values;
};

// The key is from 10008 to 20001 for message 80001; the braces take from, to, msg_id in that
// order.
const ipc::IpcStatKey kKey{10008, 20001, 80001};

TEST(IpcQualityMonitor, SendCountersAddUpAcrossRuns) {
  auto store = std::make_shared<MemoryStore>();
  // Each run counts 3 sends with 2 successes. Two runs saved to one store give 6 and 4, so a save
  // adds to what is stored.
  for (int run = 0; run < 2; ++run) {
    ipc::IpcQualityMonitor monitor(store);
    monitor.CountSend(kKey, true);
    monitor.CountSend(kKey, false);
    monitor.CountSend(kKey, true);
    monitor.SaveSendStats();
    monitor.SaveRecvStats();
  }
  const ipc::IpcSendStats stats = ipc::DecodeSendStats(store->values.at("ipc_send_analysis"));
  EXPECT_EQ(stats.at(kKey).total, 6u);
  EXPECT_EQ(stats.at(kKey).success, 4u);
  // Saving with no receives counted writes an empty array.
  EXPECT_EQ(store->values.at("ipc_recv_analysis"), "[]");
  EXPECT_EQ(store->values.at("ipc_send_analysis"),
            R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":4,"total":6}]])");
}

TEST(IpcQualityMonitor, ReceiveMeansAreWeightedByCount) {
  auto store = std::make_shared<MemoryStore>();
  // 2 stored receives averaging 100, plus one costing 400, give (100 * 2 + 400) / 3 = 200.
  store->values["ipc_recv_analysis"] = R"([[{"from":10008,"msg_id":80001,"to":20001},{"avg_cost":100,"total":2}],)"
                                       R"([{"from":1,"msg_id":2,"to":3},{"avg_cost":7,"total":0}]])";
  ipc::IpcQualityMonitor monitor(store);
  monitor.CountRecv(kKey, 400);
  monitor.SaveRecvStats();
  const ipc::IpcRecvStats stats = ipc::DecodeRecvStats(store->values.at("ipc_recv_analysis"));
  EXPECT_EQ(stats.at(kKey).total, 3u);
  EXPECT_EQ(stats.at(kKey).avg_cost, 200u);
  // A stored total of 0 divides nothing.
  const ipc::IpcRecvStat& empty = stats.at({1, 3, 2});
  EXPECT_EQ(empty.total, 0u);
  EXPECT_EQ(empty.avg_cost, 0u);
}

TEST(IpcQualityMonitor, InvalidStoredValuesAreDiscardedAsAWhole) {
  // A non-array, the missing-value text, an array with one malformed entry, and a non-numeric
  // count all cause the whole stored value to be dropped. Even the valid first entry of the third
  // case is lost, leaving only the new key with total 1.
  for (const std::string& stored : {std::string(R"({"a":1})"), std::string("DEFAULT_VALUE"),
                                   std::string(R"([[{"from":1,"msg_id":2,"to":3},{"success":1,"total":1}],[{}]])"),
                                   std::string(R"([[{"from":1,"msg_id":2,"to":3},{"success":true,"total":1}]])")}) {
    auto store = std::make_shared<MemoryStore>();
    store->values["ipc_send_analysis"] = stored;
    ipc::IpcQualityMonitor monitor(store);
    monitor.CountSend(kKey, true);
    monitor.SaveSendStats();
    const ipc::IpcSendStats stats = ipc::DecodeSendStats(store->values.at("ipc_send_analysis"));
    ASSERT_EQ(stats.size(), 1u) << stored;
    EXPECT_EQ(stats.at(kKey).total, 1u);
  }
}

TEST(IpcQualityMonitor, RegistryStoreRewritesAValueInOneCommit) {
  constexpr char kProductKey[] = "SOFTWARE\\Quorvix\\Kestrim";
  // Writing another key first gives the hive content while the product key is still absent.
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kCurrentUser, "SOFTWARE\\Other", "v", 1));
  const auto store = ipc::RegistryStatStore();
  // Nothing stored yet (no product key either), then the first run's counters.
  for (int run = 0; run < 2; ++run) {
    ipc::IpcQualityMonitor monitor(store);
    monitor.CountSend(kKey, run == 0);
    // Each save must cost exactly one hive commit, both when nothing is stored and when a value is
    // replaced.
    const uint32_t before = testing_support::HiveCommits(base::Hive::kCurrentUser);
    monitor.SaveSendStats();
    EXPECT_EQ(testing_support::HiveCommits(base::Hive::kCurrentUser) - before, 1u) << run;
  }
  const ipc::IpcSendStats stats = ipc::DecodeSendStats(
      base::RegReadStringAsUser(base::Hive::kCurrentUser, kProductKey, "ipc_send_analysis", ""));
  EXPECT_EQ(stats.at(kKey).total, 2u);
  EXPECT_EQ(stats.at(kKey).success, 1u);
}

TEST(IpcQualityMonitor, CostOfAPacketFromTheFutureIsZero) {
  // ReceiveCost takes the send time and now. An absent send time, or one after now, gives 0;
  // otherwise the cost is 1000 - 400 = 600.
  EXPECT_EQ(ipc::ReceiveCost(std::nullopt, 1000), 0u);
  EXPECT_EQ(ipc::ReceiveCost(2000, 1000), 0u);
  EXPECT_EQ(ipc::ReceiveCost(400, 1000), 600u);
  // With no store the monitor counts in memory only.
  ipc::IpcQualityMonitor monitor(nullptr);
  // Huge costs must not overflow the running mean.
  monitor.CountRecv(kKey, UINT64_MAX);
  monitor.CountRecv(kKey, UINT64_MAX);
  EXPECT_EQ(monitor.RecvStats().at(kKey).avg_cost, UINT64_MAX);
  // avg_cost is stored as a signed number, bit for bit.
  const std::string text = ipc::EncodeRecvStats(monitor.RecvStats());
  // UINT64_MAX read as int64 is -1, and it decodes back to UINT64_MAX.
  EXPECT_NE(text.find("\"avg_cost\":-1"), std::string::npos);
  EXPECT_EQ(ipc::DecodeRecvStats(text).at(kKey).avg_cost, UINT64_MAX);
}

}  // namespace
