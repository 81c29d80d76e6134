// The IPC layer against real peer processes (build/bin/kestrim-ipc-peer).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/query.h"
#include "base/registry/registry_access.h"
#include "kits/ipc/socket_channel.h"
#include "kits/ipc/presence.h"
#include "platform/identity.h"
#include "platform/named/namespace_folder.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::RunProgram;
using testing_support::WaitUntil;

const bool kOwnNamespace = platform::IsElevated();

std::string Peer() { return testing_support::BinPath("kestrim-ipc-peer").string(); }

// A listener that is ready once its presence shows.
std::unique_ptr<ChildProcess> StartListener(const std::string& type, const std::string& ns, int count) {
  auto child = std::make_unique<ChildProcess>(
      Peer(), std::vector<std::string>{"listen", "--as", type, ns, "--count", std::to_string(count), "--timeout-ms",
                                       "20000"});
  const bool global = ns == "--global";
  EXPECT_TRUE(WaitUntil([&] { return kits::ipc::PresenceHeld("kestrim_ipc_inited_" + type, global); }));
  return child;
}

json NextPacket(ChildProcess& child, std::chrono::milliseconds timeout = testing_support::TimeLeft()) {
  auto line = child.ReadLine(timeout);
  return line ? json::parse(*line) : json();
}

TEST(IpcPeers, BothNamespaces) {
  auto global = StartListener("RuzidEzo", "--global", 1);
  auto local = StartListener("RuzidEzo", "--local", 1);
  auto to_global = MakeIpcPacket(20001, 80001, json{{"where", "global"}});
  auto to_local = MakeIpcPacket(20001, 80005, json{{"where", "local"}});
  EXPECT_TRUE(IpcSend(to_global, true));
  EXPECT_TRUE(IpcSend(to_local, false));
  const json g = NextPacket(*global);
  const json l = NextPacket(*local);
  EXPECT_EQ(g["data"]["where"], "global");
  EXPECT_EQ(g["msg_id"], 80001);
  EXPECT_EQ(g["send_time_us"], *to_global->send_time_us);
  EXPECT_EQ(l["data"]["where"], "local");
  EXPECT_EQ(global->Wait(testing_support::TimeLeft()), 0);
  EXPECT_EQ(local->Wait(testing_support::TimeLeft()), 0);

  // A probed type goes to the namespace where its presence shows.
  auto store = StartListener("AppStore", "--local", 1);
  EXPECT_TRUE(IpcSend(MakeIpcPacket(10001, 10003, json{{"content", "kestrim://x"}})));
  EXPECT_EQ(NextPacket(*store)["data"]["content"], "kestrim://x");
}

TEST(IpcPeers, BroadcastToEveryReceiverAndToOneByProcessId) {
  auto first = StartListener("RuzidEzo", "--local", 2);
  auto second = StartListener("RuzidEzo", "--local", 2);
  // Both listeners hold the presence; wait until both sockets listen under their own names (a
  // socket still being made has a name that starts with a dot).
  ASSERT_TRUE(WaitUntil([&] {
    int listening = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kits::ipc::ChannelFolder("RuzidEzo", false))) {
      listening += entry.path().filename().string()[0] != '.';
    }
    return listening == 2;
  }));
  EXPECT_TRUE(IpcSend(MakeIpcPacket(20001, 1, json("all")), false));
  EXPECT_EQ(NextPacket(*first)["data"], "all");
  EXPECT_EQ(NextPacket(*second)["data"], "all");

  auto only_second = MakeIpcPacket(20001, 2, json("second"));
  only_second->to_process_id = static_cast<uint64_t>(second->pid());
  EXPECT_TRUE(IpcSend(only_second, false));  // delivered to both, accepted by one
  EXPECT_EQ(NextPacket(*second)["data"], "second");
  EXPECT_EQ(first->ReadLine(300ms), std::nullopt);

  // The send tool addresses one process as well.
  const auto sent = RunProgram(Peer(), {"send", "--from", "Installer", "--to", "RuzidEzo", "--msg", "3", "--data",
                                        "\"tool\"", "--local", "--to-pid", std::to_string(first->pid())});
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(NextPacket(*first)["data"], "tool");
  EXPECT_EQ(first->Wait(testing_support::TimeLeft()), 0);
  EXPECT_EQ(second->Wait(testing_support::TimeLeft()), 0);
}

TEST(IpcPeers, KilledReceiverIsGone) {
  for (const std::string type : {"AppStore", "RuzidEzo"}) {
    const ipc::ClientType number = type == "AppStore" ? 10001 : 20001;
    auto peer = StartListener(type, "--local", 100);
    EXPECT_TRUE(ipc::PeerListening(number, false));
    EXPECT_TRUE(IpcSend(MakeIpcPacket(number, 1, json(1)), false));
    peer->Kill(SIGKILL);
    EXPECT_EQ(peer->Wait(testing_support::TimeLeft()), 128 + SIGKILL);
    EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_" + type, false)) << type;
    if (number == 10001) {
      EXPECT_FALSE(ipc::PeerListening(number, false));
    }
    EXPECT_FALSE(IpcSend(MakeIpcPacket(number, 1, json(1)), false)) << type;
    // A probed type fails without opening the channel; for any other the dead socket is removed
    // on the way.
    if (number == 20001) {
      EXPECT_TRUE(std::filesystem::is_empty(kits::ipc::ChannelFolder(type, false)));
      // Its socket's own presence went with it.
      EXPECT_FALSE(std::filesystem::exists(platform::NamespaceFolder(false) / "presence" /
                                           ("ipc-receiver." + std::to_string(peer->pid()) + ".0")));
    }
  }
  const auto sent = RunProgram(Peer(), {"send", "--from", "Installer", "--to", "AppStore", "--msg", "1", "--data", "1"});
  EXPECT_EQ(sent.exit_code, 1);
}

TEST(IpcPeers, Queries) {
  ChildProcess answer(Peer(), {"answer", "--as", "rEvUdaridazi", "--query", "70001", "--reply", "[1,\"二\",{\"x\":null}]",
                               "--count", "1", "--delay-ms", "500", "--timeout-ms", "20000"});
  ASSERT_TRUE(WaitUntil([] { return ipc::PeerListening(10015, kOwnNamespace); }));

  // Answered after half a second: the answer comes when given, long before the time-out (a
  // busy machine may take a while to run the answerer), exactly as given.
  auto start = std::chrono::steady_clock::now();
  ipc::IpcQueryResult result = IpcQuery(10015, 70001, json{{"k", 1}}, 60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.answer, json::parse("[1,\"二\",{\"x\":null}]"));
  EXPECT_EQ(answer.Wait(testing_support::TimeLeft()), 0);

  // A peer without a responder for the id: time-out.
  auto listener = StartListener("RuzidEzo", kOwnNamespace ? "--global" : "--local", 1);
  start = std::chrono::steady_clock::now();
  result = IpcQuery(20001, 1, nullptr, 200, kOwnNamespace);
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(result.answer.is_null());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // An absent probed peer: fails at once, without waiting for the time-out.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(IpcQuery(10001, 1, nullptr, 60000).status, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(ipc::IpcQuerier::Query(10001, 1, json(nullptr), 5000).get());

  // The query tool against a real answerer, through the asynchronous querier too.
  ChildProcess answer2(Peer(), {"answer", "--as", "Assistant", "--query", "9", "--reply", "\"yes\"", "--count", "2",
                                "--timeout-ms", "20000"});
  ASSERT_TRUE(WaitUntil([] { return ipc::PeerListening(10006, kOwnNamespace); }));
  auto future = ipc::IpcQuerier::Query(10006, 9, json("q"), 5000);
  const auto tool = RunProgram(Peer(), {"query", "--from", "Installer", "--to", "Assistant", "--query", "9", "--data",
                                        "{}", "--timeout-ms", "5000"});
  EXPECT_EQ(tool.exit_code, 0);
  EXPECT_EQ(json::parse(tool.output), json::parse(R"({"answer":"yes","status":0})"));
  EXPECT_EQ(future.get(), json("yes"));
  EXPECT_EQ(answer2.Wait(testing_support::TimeLeft()), 0);
}

// Many senders find the channel while its receiver starts: none may take the half-made socket for
// a dead one, so every packet sent once the receiver's presence shows reaches it.
TEST(IpcPeers, StartingReceiverHearsEveryPacketSentOnceItsPresenceShows) {
  constexpr int kSenders = 8;
  constexpr int kRounds = 6;
  const std::vector<std::string> flood = {"flood", "--from", "Installer", "--to", "RuzidEzo", "--for-ms", "1000",
                                          "--local"};
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    std::vector<std::unique_ptr<ChildProcess>> senders;
    for (int i = 0; i < kSenders; ++i) senders.push_back(std::make_unique<ChildProcess>(Peer(), flood));
    for (auto& sender : senders) ASSERT_EQ(sender->ReadLine(testing_support::TimeLeft()), R"({"flooding":true})");

    ChildProcess listener(Peer(), {"listen", "--as", "RuzidEzo", "--local", "--timeout-ms", "60000"});
    std::map<uint64_t, std::set<long long>> received;  // sender pid to the numbers it got through
    auto take = [&](std::chrono::milliseconds wait) {
      const auto line = listener.ReadLine(wait);
      if (!line) return;
      const json packet = json::parse(*line);
      received[packet["from_process_id"].get<uint64_t>()].insert(packet["data"]["seq"].get<long long>());
    };
    // Read while they send, so that the listener never waits on a full pipe.
    auto sending = [&] {
      return std::any_of(senders.begin(), senders.end(), [](auto& s) { return !s->Wait(0ms); });
    };
    while (sending()) take(10ms);

    std::map<uint64_t, std::pair<long long, long long>> expected;
    for (auto& sender : senders) {
      EXPECT_EQ(sender->Wait(0ms), 0) << "round " << round << ": a packet was never delivered";
      const auto summary = sender->ReadLine(testing_support::TimeLeft());
      ASSERT_TRUE(summary) << "round " << round;
      const json range = json::parse(*summary);
      ASSERT_LE(range["first"], range["last"]) << "the presence never showed while it sent";
      expected[static_cast<uint64_t>(sender->pid())] = {range["first"], range["last"]};
    }
    auto missing = [&] {
      long long count = 0;
      for (const auto& [pid, range] : expected) {
        for (long long seq = range.first; seq <= range.second; ++seq) count += received[pid].count(seq) == 0;
      }
      return count;
    };
    for (const auto end = std::chrono::steady_clock::now() + testing_support::TimeLeft();
         missing() > 0 && std::chrono::steady_clock::now() < end;) {
      take(100ms);
    }
    EXPECT_EQ(missing(), 0) << "round " << round;
    listener.Kill(SIGKILL);  // its socket is left for the next round's senders to clear
  }
}

// Each run of the send tool stores its counters at IpcUninit; the second adds to the first.
TEST(IpcPeers, StatisticsMergeAcrossRuns) {
  auto listener = StartListener("RuzidEzo", "--local", 4);
  const std::vector<std::string> send = {"send", "--from", "Installer", "--to", "RuzidEzo", "--msg", "80001",
                                         "--data", "{}", "--local"};
  std::vector<std::string> nobody = send;
  nobody[4] = "Service";  // probed and absent: not counted
  std::vector<std::string> refused = send;
  refused.back() = "--global";  // nobody listens there: counted as a failure
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(RunProgram(Peer(), send).exit_code, 0);
    EXPECT_EQ(RunProgram(Peer(), send).exit_code, 0);
    EXPECT_EQ(RunProgram(Peer(), refused).exit_code, 1);
    EXPECT_EQ(RunProgram(Peer(), nobody).exit_code, 1);
  }
  const std::string text = base::RegReadStringAsUser(base::Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim",
                                                     "ipc_send_analysis", "DEFAULT_VALUE");
  const ipc::IpcSendStats stats = ipc::DecodeSendStats(text);
  ASSERT_EQ(stats.size(), 1u) << text;
  EXPECT_EQ(stats.at({10008, 20001, 80001}).total, 6u);
  EXPECT_EQ(stats.at({10008, 20001, 80001}).success, 4u);
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "ipc_recv_analysis",
                                      "DEFAULT_VALUE"),
            "[]");
  EXPECT_EQ(listener->Wait(testing_support::TimeLeft()), 0);
}

}  // namespace
