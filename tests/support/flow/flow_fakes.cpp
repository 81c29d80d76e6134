/*
 * StateListener starts the peer binary in listen mode and waits in its constructor until the named
 * presence marker is held in the scope picked by `global`. Packets then collects one JSON packet
 * per output line until `wait` runs out or no line comes, and States keeps only the "data" of
 * packets whose msg_id is 80001.
 */
#include "tests/support/flow/flow_fakes.h"

#include "kits/ipc/presence.h"
#include "tests/support/sandbox.h"

namespace testing_support {

StateListener::StateListener(bool global)
    : child_(BinPath("kestrim-ipc-peer").string(), {"listen", "--as", "20001", global ? "--global" : "--local"}) {
  WaitUntil([&] { return kits::ipc::PresenceHeld("kestrim_ipc_inited_RuzidEzo", global); });
}

std::vector<nlohmann::json> StateListener::Packets(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = child_.ReadLine(left);
    if (!line) break;
    // packets_ is kept across calls, so each call returns every packet seen so far; a line that is
    // not valid JSON makes parse throw.
    packets_.push_back(nlohmann::json::parse(*line));
  }
  return packets_;
}

std::vector<nlohmann::json> StateListener::States(std::chrono::milliseconds wait) {
  std::vector<nlohmann::json> out;
  for (const auto& p : Packets(wait)) {
    if (p.value("msg_id", 0) == 80001) out.push_back(p.at("data"));
  }
  return out;
}

}  // namespace testing_support
