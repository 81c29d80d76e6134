// The hand-off to a store that runs: the command goes as message 10003 to client type 10001 and
// no second store is started. The store is kestrim-ipc-peer under the name "KestrimStore.exe".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/ipc/ipc_layer.h"
#include "base/paths/product_paths.h"
#include "installer/global_config.h"
#include "installer/services/launch_market.h"
#include "platform/identity.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StoreHandoff, RunningStoreGetsTheCommandOverIpc) {
  base::ProductPaths::Instance().Init("Kestrim");
  GetGlobalConfig().install_config.app_id = "com.demo.app";
  const fs::path store = testing_support::SandboxRootOfTest() / "bin" / "KestrimStore.exe";
  fs::create_directories(store.parent_path());
  fs::copy_file(testing_support::BinPath("kestrim-ipc-peer"), store);
  testing_support::ChildProcess peer(store.string(), {"listen", "--as", "10001", "--count", "1", "--timeout-ms", "20000"});
  // Listening once its presence shows (slow to start under a sanitizer).
  ASSERT_TRUE(testing_support::WaitUntil([] { return ipc::PeerListening(10001, platform::IsElevated()); }, 20s));
  IpcInit(ipc::kInstaller);

  std::string command;
  EXPECT_TRUE(LaunchMarketWindowActive(command));
  const auto line = peer.ReadLine(testing_support::TimeLeft());
  ASSERT_TRUE(line);
  const auto packet = nlohmann::json::parse(*line);
  EXPECT_EQ(packet.at("msg_id"), 10003);
  EXPECT_EQ(packet.at("to"), 10001);
  EXPECT_EQ(packet.at("data").at("content"), command);
  IpcUninit();
}
