// The installer's main job with real peers: an installer made with kestrim-trailer runs silently
// against kestrim-demo-services, while kestrim-ipc-peer listens as the calling product (80001)
// and acts as the caller (50002). The demo's "KestrimStore.exe" records how it was started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/registry/registry_access.h"
#include "tests/fixtures/dovix/dovix_control.h"
#include "tests/support/device_id/dovix_library.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::BinPath;
using testing_support::ChildProcess;

namespace {

// The app id written into every installer's settings and sent with every control message.
constexpr char kAppId[] = "com.kestrim.demo";

// A file that cannot be opened reads as empty, which the polling loops below treat as nothing
// there yet.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test calls Start (or builds its own installer first), runs the installer and then inspects
// the log, the registry, the listener's states and the demo collector's log.
class SilentInstall : public ::testing::Test {
 protected:
  // Starts the demo services (with a fault or a slow download host) and makes the installer.
  void Start(const std::vector<std::string>& service_args = {}) {
    work_ = testing_support::SandboxRootOfTest() / "e2e";
    fs::create_directories(work_);
    std::vector<std::string> args = {"--data", (work_ / "services").string()};
    args.insert(args.end(), service_args.begin(), service_args.end());
    // The services print one JSON line of their addresses, which everything below is configured
    // from.
    services_.emplace(BinPath("kestrim-demo-services").string(), args);
    const auto line = services_->ReadLine(20s);
    ASSERT_TRUE(line) << "demo services did not start";
    const json addresses = json::parse(*line);
    const std::string host = addresses.at("api_host").get<std::string>();
    setenv("KESTRIM_API_HOST", host.c_str(), 1);
    setenv("KESTRIM_API_TEST_HOST", host.c_str(), 1);
    setenv("KESTRIM_CA_BUNDLE", addresses.at("ca_bundle").get<std::string>().c_str(), 1);
    setenv("KESTRIM_COLLECTOR_HOST", "127.0.0.1", 1);
    setenv("KESTRIM_COLLECTOR_PORT", std::to_string(addresses.at("collector_port").get<int>()).c_str(), 1);
    // The variable gets the key file's contents, not its path.
    setenv("KESTRIM_UPLOAD_PUBLIC_KEY", ReadText(addresses.at("collector_public_key").get<std::string>()).c_str(), 1);
    collector_log_ = addresses.at("collector_log").get<std::string>();

    installer_ = work_ / "KestrimInstaller.exe";
    // An empty object as extra gives the demo's default settings unchanged.
    MakeInstaller(json::object(), installer_);

    // The listener takes type 20001 and stays up for 120 s.
    listener_.emplace(BinPath("kestrim-ipc-peer").string(),
                      std::vector<std::string>{"listen", "--as", "20001", "--timeout-ms", "120000"});
    std::this_thread::sleep_for(200ms);  // the listener binds its channel
  }

  // An installer with the demo's install settings (plus `extra`), made with kestrim-trailer.
  static void MakeInstaller(const json& extra, const fs::path& output) {
    json settings = {{"app_id", kAppId}, {"channel_id", 2000}, {"install_mode", 2}, {"pullup_type", 1},
                     {"create_desktop_link", 0}, {"create_start_menu_link", 0}};
    settings.update(extra);
    fs::create_directories(output.parent_path());
    // E.g. ".../newer/KestrimInstaller.exe" gets its settings in
    // ".../newer/KestrimInstaller.exe.json".
    const fs::path settings_file = output.parent_path() / (output.filename().string() + ".json");
    // The temporary stream is flushed and closed at the end of this statement, before the trailer
    // reads the file.
    std::ofstream(settings_file) << settings.dump();
    const auto made = testing_support::RunProgram(
        BinPath("kestrim-trailer").string(),
        {BinPath("KestrimInstaller.exe").string(), settings_file.string(), output.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  // Self-update is off, which FromStartToEnd checks by finding no policy request.
  void RunInstaller() { installer_process_.emplace(installer_.string(), std::vector<std::string>{"--disable-self-update", "1"}); }

  std::optional<int> WaitInstaller(std::chrono::seconds limit = 100s) { return installer_process_->Wait(limit); }

  // Reads the listener's packets until `until` returns true for a state, or the time passed.
  template <typename F>
  bool ReadStates(F until, std::chrono::milliseconds limit) {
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
      // Only status packets (80001) count.
      if (packet.value("msg_id", 0) != 80001) continue;
      json data = packet["data"];
      // data may arrive as an object or as a JSON string holding one; both end as an object here.
      if (data.is_string()) data = json::parse(data.get<std::string>());
      const std::string state = data.value("status", "");
      // Consecutive repeats collapse, e.g. "Installing", "Installing" is kept once, yet until
      // still sees every packet.
      if (states_.empty() || states_.back() != state) states_.push_back(state);
      if (until(state)) return true;
    }
    return false;
  }

  // 50002 from the calling product to the installer.
  int SendControl(int code) {
    // The exit code is the sending peer's; the tests send 1, 0 and 2, then look for pause, resume
    // and stop in the log.
    return testing_support::RunProgram(BinPath("kestrim-ipc-peer").string(),
                                       {"send", "--from", "20001", "--to", "10008", "--msg", "50002", "--data",
                                        json{{"code", code}, {"app_id", kAppId}}.dump()})
        .exit_code;
  }

  fs::path InstallRoot() const {
    // A missing InstallPath gives an empty path, so the existence checks built on it fail.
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
      // Each non-empty line must be a JSON record with an "event" field; a malformed line throws.
      if (!line.empty()) codes.push_back(json::parse(line).at("event").get<std::string>());
    }
    return codes;
  }

  // The body of the client-update request the services received.
  json ClientUpdateRequest() const {
    std::istringstream lines(ReadText(work_ / "services" / "requests.log"));
    const std::string prefix = "POST /v3/devav_client_update ";
    for (std::string line; std::getline(lines, line);) {
      // The first matching request wins; with none a null json comes back, which the tests reject
      // through is_object.
      if (line.rfind(prefix, 0) == 0) return json::parse(line.substr(prefix.size()));
    }
    return json();
  }

  fs::path work_;
  fs::path collector_log_;
  fs::path installer_;
  std::optional<ChildProcess> services_;
  std::optional<ChildProcess> listener_;
  std::optional<ChildProcess> installer_process_;
  // The states seen so far, without consecutive repeats, kept across ReadStates calls.
  std::vector<std::string> states_;
};

TEST_F(SilentInstall, FromStartToEnd) {
  Start();
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  // Its result is not asserted; the collected states are compared whole right after.
  ReadStates([](const std::string& s) { return s == "Installed"; }, 5s);
  // Repeated states collapse: INIT -> active... -> complete -> BeginInstall -> Installing... -> Installed.
  EXPECT_EQ(states_, (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall", "Installing", "Installed"}));

  // The client is installed in a folder named after its version.
  const fs::path client = InstallRoot() / "Application" / "1.0.1.0";
  EXPECT_TRUE(fs::exists(client / "product" / "README.txt"));
  EXPECT_TRUE(fs::exists(client / "KestrimLauncher.exe"));
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim\\Kestrim", "Version", ""),
            "1.0.1.0");
  EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim", "Version", ""), "1.0.1.0");

  // The store was started with its command (it did not run before).
  const std::string launches = ReadText(client / "store-launches.txt");
  // The store's deep link carries the channel id 2000 and the app id from the installer's
  // settings.
  EXPECT_NE(launches.find("[kestrim://app/callAppAutoAdaptiveEnv?rjf_downloader_channel_id=2000&pkgname=" +
                          std::string(kAppId) + "&"),
            std::string::npos)
      << launches;

  // The installer's analytics events reached the collector and were decoded there.
  std::vector<std::string> events;
  // Up to 50 polls 100 ms apart (about 5 s) for two stage events and one completion; the checks
  // below run whether or not that was reached.
  for (int i = 0; i < 50; ++i) {
    events = CollectedEvents();
    if (std::count(events.begin(), events.end(), "installer_stage") >= 2 &&
        std::count(events.begin(), events.end(), "installer_install_complete") >= 1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const char* code : {"installer_stage", "installer_download_complete", "installer_install_complete", "cgi_monitor"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), code), events.end()) << code;
  }
  // Self-update was switched off: the policy service was not asked.
  EXPECT_EQ(std::find(events.begin(), events.end(), "installer_update"), events.end());
  EXPECT_EQ(ReadText(work_ / "services" / "requests.log").find("devav_get_downloader_policy"), std::string::npos);
}

TEST_F(SilentInstall, ANewerInstallerTakesOverAndInstalls) {
  // The newer installer is made first because the services are started with its path.
  const fs::path newer = testing_support::SandboxRootOfTest() / "newer" / "KestrimInstaller.exe";
  MakeInstaller({{"version", "9.9.9.9"}}, newer);
  Start({"--self-update", newer.string()});
  // Started without --disable-self-update, unlike RunInstaller, so the update path runs.
  installer_process_.emplace(installer_.string(), std::vector<std::string>{});
  // The old installer starts the new one and ends at once.
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("self update, exit..."), std::string::npos);

  // The new one (its own version in the log) installs the product; both ran to their log end.
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    // The search restarts one character after each hit, so overlapping matches each count.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Both runs write to the same log, so two " log end" lines mean both finished.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return count(Log(), " log end") >= 2; }, 100s)) << Log();
  EXPECT_NE(Log().find("install version: 9.9.9.9"), std::string::npos);
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
  EXPECT_NE(base::RegReadStringAsUser(base::Hive::kLocalMachine, "SOFTWARE\\Quorvix\\Kestrim", "InstallSource", "")
                .find("\"version\":\"9.9.9.9\""),
            std::string::npos);

  // The old run's "installer_update" steps 0 and 1 reached the collector.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    const auto events = CollectedEvents();
    return std::count(events.begin(), events.end(), "installer_update") >= 2;
  }, 20s));
  // Across both runs the policy is requested exactly once.
  EXPECT_EQ(count(ReadText(work_ / "services" / "requests.log"), "POST /pc_rjf/devav_get_downloader_policy"), 1);
}

// E.g. 32 characters from 0-9 and a-f pass; any uppercase letter or another length fails.
bool IsLowerHex32(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(SilentInstall, DeviceIdsGoOutWithTheClientUpdateRequest) {
  Start();
  // The work folder is opened for reading and traversal by group and others (0755) before the
  // library is placed in it.
  fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  testing_support::DovixLibrary::Place(work_);
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const json request = ClientUpdateRequest();
  ASSERT_TRUE(request.is_object()) << ReadText(work_ / "services" / "requests.log");
  const std::string guid = request.at("guid").get<std::string>();
  EXPECT_TRUE(IsLowerHex32(guid)) << guid;
  EXPECT_EQ(request.at("env_info").at("guid"), guid);
  // The device id the library fixture gives first.
  EXPECT_EQ(request.at("env_info").at("dovix"), DOVIX_FIXTURE_FIRST_ID);
}

TEST_F(SilentInstall, WithoutTheDeviceIdLibraryTheRunGoesOn) {
  Start();
  RunInstaller();
  ASSERT_EQ(WaitInstaller(), 0) << Log();
  const json request = ClientUpdateRequest();
  ASSERT_TRUE(request.is_object());
  const std::string guid = request.at("guid").get<std::string>();
  EXPECT_TRUE(IsLowerHex32(guid)) << guid;
  EXPECT_EQ(request.at("env_info").at("guid"), guid);
  // Without the library the id is sent empty while the guid still goes out.
  EXPECT_EQ(request.at("env_info").at("dovix"), "");
}

TEST_F(SilentInstall, PauseAndResumeFromTheCallerDuringTheDownload) {
  // A slowed download host keeps the download running when the controls arrive.
  Start({"--throttle", "150"});
  RunInstaller();
  ASSERT_TRUE(ReadStates([](const std::string& s) { return s == "active"; }, 30s)) << Log();
  EXPECT_EQ(SendControl(1), 0);
  ASSERT_TRUE(testing_support::WaitUntil([this] { return Log().find("[user-ctrl] pause") != std::string::npos; }, 10s));
  // The pause is held 300 ms before the resume is sent.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(SendControl(0), 0);
  ASSERT_TRUE(testing_support::WaitUntil([this] { return Log().find("[user-ctrl] resume") != std::string::npos; }, 10s));
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_TRUE(fs::exists(InstallRoot() / "Application" / "1.0.1.0" / "product" / "README.txt"));
}

TEST_F(SilentInstall, StopFromTheCallerEndsWith102) {
  Start({"--throttle", "50"});
  RunInstaller();
  ASSERT_TRUE(ReadStates([](const std::string& s) { return s == "active"; }, 30s)) << Log();
  EXPECT_EQ(SendControl(2), 0);
  // A stop from the caller ends the installer with 102 within 30 s.
  EXPECT_EQ(WaitInstaller(30s), 102) << Log();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos);
}

TEST_F(SilentInstall, FaultsGiveTheirExitCodes) {
  struct Case {
    const char* fault;
    int exit_code;
  };
  // The failing client-update service costs its 15 attempts 2 s apart.
  for (const Case& c : {Case{"wrong-md5", 7}, Case{"setup-fails", 3}, Case{"client-update-500", 1}}) {
    SCOPED_TRACE(c.fault);
    // The previous case's install is wiped from the sandbox so each case starts on a fresh
    // machine.
    fs::remove_all(testing_support::SandboxRootOfTest() / "var");
    fs::remove_all(testing_support::SandboxRootOfTest() / "opt");
    fs::remove_all(testing_support::SandboxRootOfTest() / "home");
    Start({"--fault", c.fault});
    RunInstaller();
    EXPECT_EQ(WaitInstaller(), c.exit_code) << Log();
    // The children are dropped so the next Start can emplace fresh ones, and the states start
    // empty again.
    services_.reset();
    listener_.reset();
    installer_process_.reset();
    states_.clear();
    fs::remove_all(work_);
  }
}

}  // namespace
