// The installer run end to end against real peers: kestrim-demo-services as the maker's
// services and collector, an installer made with kestrim-trailer, and kestrim-ipc-peer listening
// as the calling product (80001) and acting as the caller (50002).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ipc/client_type.h"
#include "base/registry/registry_access.h"
#include "kits/ipc/presence.h"
#include "platform/identity.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/time_limit.h"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::BinPath;
using testing_support::ChildProcess;

inline constexpr char kAppId[] = "com.kestrim.demo";

// How long a wait for something a peer does gives it: the rest of the test's time
// (tests/support/time_limit.h), only a bound against a hang, as the tests share the machine with
// other work.
inline std::chrono::milliseconds Patience() { return testing_support::TimeLeft(); }
// The time a peer the test starts keeps going: the whole of the test's (it ends with the test).
inline std::string PeersTimeout() {
  return std::to_string(std::chrono::milliseconds(testing_support::TestLimit()).count());
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DemoInstall : public ::testing::Test {
 protected:
  // Starts the demo services (with a fault or a slow download host) and makes the installer.
  // install_mode 2 runs silently, 0 with the window; `settings` adds install settings.
  void Start(const std::vector<std::string>& service_args = {}, int install_mode = 2, json settings = {}) {
    work_ = testing_support::SandboxRootOfTest() / "e2e";
    fs::create_directories(work_);
    StartServices(service_args);
    if (HasFatalFailure()) return;

    installer_ = work_ / "KestrimInstaller.exe";
    settings["install_mode"] = install_mode;
    MakeInstaller(settings, installer_);

    listener_.emplace(BinPath("kestrim-ipc-peer").string(),
                      std::vector<std::string>{"listen", "--as", "20001", "--timeout-ms", PeersTimeout()});
    WaitForPeer(20001, platform::IsElevated());
  }

  // (Re)starts the demo services and points the installer's environment at them.
  void StartServices(const std::vector<std::string>& service_args) {
    services_.reset();
    std::vector<std::string> args = {"--data", (work_ / "services").string()};
    args.insert(args.end(), service_args.begin(), service_args.end());
    services_.emplace(BinPath("kestrim-demo-services").string(), args);
    const auto line = services_->ReadLine(Patience());
    ASSERT_TRUE(line) << "demo services did not start";
    const json addresses = json::parse(*line);
    addresses_ = addresses;
    const std::string host = addresses.at("api_host").get<std::string>();
    setenv("KESTRIM_API_HOST", host.c_str(), 1);
    setenv("KESTRIM_API_TEST_HOST", host.c_str(), 1);
    setenv("KESTRIM_CA_BUNDLE", addresses.at("ca_bundle").get<std::string>().c_str(), 1);
    setenv("KESTRIM_COLLECTOR_HOST", "127.0.0.1", 1);
    setenv("KESTRIM_COLLECTOR_PORT", std::to_string(addresses.at("collector_port").get<int>()).c_str(), 1);
    setenv("KESTRIM_UPLOAD_PUBLIC_KEY", ReadText(addresses.at("collector_public_key").get<std::string>()).c_str(), 1);
    collector_log_ = addresses.at("collector_log").get<std::string>();
  }

  // A peer is ready once its presence shows: it is taken after the peer's channel is bound.
  static void WaitForPeer(int type, bool global) {
    const std::string presence = "kestrim_ipc_inited_" + ClientTypeName(static_cast<ipc::ClientType>(type));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return kits::ipc::PresenceHeld(presence, global); }, Patience()))
        << presence;
  }

  // An installer with the demo's install settings (plus `extra`), made with kestrim-trailer.
  static void MakeInstaller(const json& extra, const fs::path& output) {
    json settings = {{"app_id", kAppId}, {"channel_id", 2000}, {"install_mode", 2}, {"pullup_type", 1},
                     {"create_desktop_link", 0}, {"create_start_menu_link", 0}};
    settings.update(extra);
    fs::create_directories(output.parent_path());
    const fs::path settings_file = output.parent_path() / (output.filename().string() + ".json");
    std::ofstream(settings_file) << settings.dump();
    // A copy of the whole installer image: on a machine busy writing to its disk that can take
    // long; the bound only guards against a hang.
    const auto made = testing_support::RunProgram(
        BinPath("kestrim-trailer").string(),
        {BinPath("KestrimInstaller.exe").string(), settings_file.string(), output.string()}, Patience());
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  void RunInstaller(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> args{"--disable-self-update", "1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    installer_process_.emplace(installer_.string(), args);
  }

  std::optional<int> WaitInstaller(std::chrono::milliseconds limit = Patience()) {
    return installer_process_->Wait(limit);
  }

  // Reads the listener's packets until `until` returns true for a packet, or the time passed.
  template <typename F>
  bool ReadPackets(F until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = listener_->ReadLine(200ms);
      if (!line) continue;
      json packet;
      try {
        packet = json::parse(*line);
      } catch (const json::exception&) {
        continue;
      }
      packets_.push_back(packet);
      if (packet.value("msg_id", 0) == 80001) {
        json data = packet["data"];
        if (data.is_string()) data = json::parse(data.get<std::string>());
        const std::string state = data.value("status", "");
        if (states_.empty() || states_.back() != state) states_.push_back(state);
      }
      if (until(packet)) return true;
    }
    return false;
  }

  // Reads the listener's packets until `until` returns true for a state, or the time passed.
  template <typename F>
  bool ReadStates(F until, std::chrono::milliseconds limit) {
    return ReadPackets([&](const json& packet) { return packet.value("msg_id", 0) == 80001 && until(states_.back()); },
                       limit);
  }

  // 50002 from the calling product to the installer.
  int SendControl(int code) {
    return testing_support::RunProgram(BinPath("kestrim-ipc-peer").string(),
                                       {"send", "--from", "20001", "--to", "10008", "--msg", "50002", "--data",
                                        json{{"code", code}, {"app_id", kAppId}}.dump()},
                                       Patience())
        .exit_code;
  }

  // Puts the demo product into the sandbox root as an earlier install left it.
  json Preinstall(const std::string& product) {
    const auto made = testing_support::RunProgram(
        BinPath("kestrim-demo-services").string(),
        {"--preinstall", testing_support::SandboxRootOfTest().string(), "--product", product}, Patience());
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return json::parse(made.output);
  }

  // The store is started without waiting for it: its stand-in records the start a moment later.
  bool StoreLaunchesReach(const fs::path& client, int count) const {
    return testing_support::WaitUntil([&] { return StoreLaunches(client) >= count; }, Patience()) &&
           StoreLaunches(client) == count;
  }

  int StoreLaunches(const fs::path& client) const {
    const std::string launches = ReadText(client / "store-launches.txt");
    int count = 0;
    for (std::size_t at = 0; (at = launches.find("[--pseudo-protocol]", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // The peers that switching a product back to normal mode talks to: the AI assistant answers
  // query 70001 once, the store hears message 10011 once.
  void StartReinstallPeers() {
    assistant_.emplace(BinPath("kestrim-ipc-peer").string(),
                       std::vector<std::string>{"answer", "--as", "10015", "--query", "70001", "--reply", "{}",
                                                "--count", "1", "--timeout-ms", PeersTimeout()});
    store_.emplace(BinPath("kestrim-ipc-peer").string(),
                   std::vector<std::string>{"listen", "--as", "10001", "--global", "--count", "1", "--timeout-ms",
                                            PeersTimeout()});
    WaitForPeer(10015, platform::IsElevated());
    WaitForPeer(10001, true);
  }

  fs::path InstallRoot() const {
    return fs::path(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim", "InstallPath", ""));
  }
  std::string Log() const {
    return ReadText(testing_support::SandboxRootOfTest() / "home/.cache/Quorvix/Kestrim/kestrim_install.log");
  }

  // The event codes the demo collector decoded so far, one per upload.
  std::vector<std::string> CollectedEvents() const {
    std::vector<std::string> codes;
    std::istringstream lines(ReadText(collector_log_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) codes.push_back(json::parse(line).at("event").get<std::string>());
    }
    return codes;
  }

  // The body of the client-update request the services received.
  json ClientUpdateRequest() const {
    std::istringstream lines(ReadText(work_ / "services" / "requests.log"));
    const std::string prefix = "POST /v3/devav_client_update ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) return json::parse(line.substr(prefix.size()));
    }
    return json();
  }

  // The parameters of every decoded event with the given code.
  std::vector<json> CollectedParams(const std::string& code) const {
    std::vector<json> params;
    std::istringstream lines(ReadText(collector_log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const json event = json::parse(line);
      if (event.at("event") == code) params.push_back(event.at("params"));
    }
    return params;
  }

  fs::path work_;
  json addresses_;  // what the demo services printed
  fs::path collector_log_;
  fs::path installer_;
  std::optional<ChildProcess> services_;
  std::optional<ChildProcess> listener_;
  std::optional<ChildProcess> installer_process_;
  std::optional<ChildProcess> assistant_;
  std::optional<ChildProcess> store_;
  std::vector<std::string> states_;
  std::vector<json> packets_;  // every packet the listener printed, as read by ReadStates
};

}  // namespace e2e
