// State records (80001), installer states (80005) and the flow base's notifications, seen by a
// real SDK peer.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/client_type.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "installer/flow/install_impl.h"
#include "installer/flow/install_state.h"
#include "installer/services/cancel_install.h"
#include "installer/services/installer_state.h"
#include "tests/support/config/install_files.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

using nlohmann::json;
using testing_support::RecordingFrontEnd;
using testing_support::StateListener;

// Serialises a record through its JSON conversion and the IPC layer's compact form, so a whole
// record can be checked against one literal. The expected literal below lists the keys in
// alphabetical order.
std::string Compact(const PackageStateRecord& record) { return ipc::CompactJson(json(record)); }

// The saver override takes the place of the stored path and keeps every record it is handed, in
// call order. Each call passes the same source, app id, recommend id and lengths, so the cases
// differ only in state, downloader flag and progress.
TEST(InstallState, RecordFromAStepHasTheFixedKeysAndPercentText) {
  std::vector<PackageStateRecord> stored;
  // Returning true reports the save as done. Reset to the empty function at the end so that later
  // tests use the default store again.
  SetInstallStateSaver([&](const PackageStateRecord& r) {
    stored.push_back(r);
    return true;
  });
  struct Case {
    const char* state;
    bool downloader;
    float progress;
    const char* pkgname;
    const char* percent;
  } cases[] = {
      {"active", true, 0.453125f, "com.ruzidezo.install.Tollvex", "0.453125"},
      {"active", false, 100, "app.one", "100.000000"},
      {"paused", false, 1.0f, "app.one", "1.000000"},
      {"Installed", false, 0, "app.one", ""},
  };
  for (const auto& c : cases) {
    PublishInstallState(c.state, c.downloader, "Tollvex", "app.one", "r7", c.progress, "5", "10");
  }
  // All four published states have a stored form, so each one reaches the saver.
  ASSERT_EQ(stored.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(stored[i].pkgname, cases[i].pkgname);
    EXPECT_EQ(stored[i].percent, cases[i].percent);
  }
  // The saver receives the stored form, not the published one. The second case was published as
  // "active", yet its record reads "paused", with notify_source and installing_market filled in by
  // the publisher.
  EXPECT_EQ(Compact(stored[1]),
            R"({"actualPkgname":"","completedLength":"5","downloadSpeed":"","engineProgress":false,"gameType":0,)"
            R"("installing_market":true,"notify_source":2,"percent":"100.000000","pkgname":"app.one",)"
            R"("recommend_id":"r7","source":"Tollvex","status":"paused","totalLength":"10"})");
  EXPECT_EQ(stored[3].status, "Installed");
  SetInstallStateSaver({});
}

// No saver override is set, so records go to the install_states table under the user data db
// folder. "InstallError" is stored as "paused". "removed" has no stored form, and exactly one row
// is expected afterwards.
TEST(InstallState, WithoutAnOverrideTheStateTableGetsTheStoredForm) {
  base::ProductPaths::Instance().Init("Kestrim");
  PublishInstallState("InstallError", false, "Tollvex", "app.one", "", 0, "", "");
  PublishInstallState("removed", false, "Tollvex", "app.one", "", 0, "", "");
  // Opens the same database file the default saver writes. Its path comes from ProductPaths, which
  // must be initialised first.
  SQLite::Database db(base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, false) /
                      "install_states.db");
  SQLite::Statement query(db, "SELECT package_name, install_state FROM install_states");
  ASSERT_TRUE(query.executeStep());
  EXPECT_EQ(query.getColumn(0).getString(), "app.one");
  // The install_state column holds the record as JSON text, so it is parsed before its status is
  // read.
  EXPECT_EQ(json::parse(query.getColumn(1).getString()).at("status"), "paused");
  EXPECT_FALSE(query.executeStep());
}

// Each pair maps a published status to its stored status. nullptr means ParseInstallStatus yields
// nothing, so nothing is stored. Matching is case-sensitive: "Installed" is kept but "installed"
// is not.
TEST(InstallState, StatusNormalisationForTheTable) {
  const std::pair<const char*, const char*> table[] = {
      {"Installed", "Installed"}, {"paused", "paused"},       {"NeedUpdate", "Installed"},
      {"LaunchError", "Installed"}, {"BeginInstall", "paused"}, {"InstallError", "paused"},
      {"active", "paused"},       {"error", "paused"},        {"complete", "paused"},
      {"INIT", nullptr},          {"removed", nullptr},       {"installed", nullptr},
  };
  for (const auto& [status, stored] : table) {
    PackageStateRecord record;
    record.status = status;
    auto result = ParseInstallStatus(record);
    if (!stored) {
      EXPECT_FALSE(result) << status;
    } else {
      ASSERT_TRUE(result) << status;
      EXPECT_EQ(result->status, stored);
    }
  }
  // The optional sub-objects are serialised only when set. The value 2, the third initializer,
  // comes out as total_length.
  PackageStateRecord full;
  full.progress_info = InstallProgress{0.5f, 1, 2, 3};
  full.applet_report_info = AppletReportInfo{};
  full.applet_report_info->is_zmgamead = 1;
  const json j = full;
  EXPECT_EQ(j.at("progress_info").at("total_length"), 2);
  // A default AppletReportInfo with only is_zmgamead set compacts to a one-key object.
  EXPECT_EQ(ipc::CompactJson(j.at("applet_report_info")), R"({"is_zmgamead":1})");
}

// Two listeners, one for the global namespace and one for the local one, must each see both
// published states.
TEST(InstallState, BroadcastGoesToBothNamespacesAndTheTableBeforeIt) {
  IpcInit(ipc::kInstaller);
  StateListener global(true);
  StateListener local(false);
  std::vector<std::string> order;
  // Guards `order` in case the saver is called off the test thread.
  std::mutex mutex;
  SetInstallStateSaver([&](const PackageStateRecord& r) {
    std::lock_guard lock(mutex);
    order.push_back("saved " + r.status);
    return true;
  });
  // "INIT" has no stored form. It is broadcast but never saved, which is why `order` ends with a
  // single entry.
  PublishInstallState("INIT", false, "Tollvex", "app.one", "", 0, "", "");
  PublishInstallState("InstallError", false, "Tollvex", "app.one", "", 0, "", "");
  for (StateListener* listener : {&global, &local}) {
    // Waits up to two seconds for the broadcasts to arrive.
    auto states = listener->States(std::chrono::seconds(2));
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].at("status"), "INIT");
    // The broadcast carries the record as published, not the stored form.
    EXPECT_EQ(states[1].at("status"), "InstallError");
    EXPECT_EQ(states[1].at("pkgname"), "app.one");
  }
  EXPECT_EQ(order, std::vector<std::string>{"saved paused"});
  SetInstallStateSaver({});
}

// The packet data holds product_id and state, and gains hwnd only when one is given, as with 1234
// here.
TEST(InstallerState, MessageIsAStringValueSentTwice) {
  EXPECT_EQ(InstallerStatePacketData({"start_install", "Tollvex", std::nullopt}),
            json(R"({"product_id":"Tollvex","state":"start_install"})"));
  EXPECT_EQ(InstallerStatePacketData({"end_install", "Tollvex", 1234}),
            json(R"({"hwnd":1234,"product_id":"Tollvex","state":"end_install"})"));

  // Nobody listens: both sends fail, the call returns.
  SendInstallerState("cancel_install", "Tollvex", std::nullopt);

  // Only the global listener exists here, and it receives exactly one packet.
  IpcInit(ipc::kInstaller);
  StateListener global(true);
  SendInstallerState("start_install", "Tollvex", std::nullopt);
  auto packets = global.Packets(std::chrono::seconds(2));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].at("msg_id"), 80005);
  EXPECT_EQ(packets[0].at("handle_self_ipc"), true);
  // data is JSON text inside the packet, a string value, not a nested object.
  EXPECT_EQ(packets[0].at("data"), R"({"product_id":"Tollvex","state":"start_install"})");
}

// The component folder exists but holds no uninstaller. Uninstall must log that and start nothing.
TEST(CancelInstall, MissingUninstallerIsOnlyLogged) {
  base::ProductPaths::Instance().Init("Kestrim");
  // The client component's folder exists, its "Uninstall.exe" does not.
  std::filesystem::create_directories(
      base::ProductPaths::Instance().ComponentInstallDir(base::ComponentKind::kKestrim, false));
  // The logger runs only around the call, and the log is read after it stops.
  base::GetAppLogger().Start("kestrim_install");
  Uninstall();
  base::GetAppLogger().Stop();
  const std::string log = testing_support::ReadInstallLog();
  EXPECT_NE(log.find("uninstaller not exist."), std::string::npos) << log;
  EXPECT_EQ(log.find("start uninstaller"), std::string::npos) << log;  // nothing was started
}

// The take-back runs as root: only an uninstaller in a tree no other user can change is run,
// from the file that was checked. One another user could have put there is not run, and the log
// names it and the step that failed.
TEST(CancelInstall, OnlyAnUninstallerRootCanVouchForIsRun) {
  namespace fs = std::filesystem;
  // Each tree's path is written to the registry as InstallPath, so ComponentInstallDir points at
  // that tree. The equality check confirms this before the tree is used.
  base::ProductPaths& paths = base::ProductPaths::Instance();
  paths.Init("Kestrim");
  const fs::path root = testing_support::SandboxRootOfTest();
  // An install tree of its own for each case, named the install folder, whose uninstaller
  // writes `marker` with its arguments; the trees stay, so a wrongly started one can finish.
  struct Tree {
    fs::path install, exe, marker;
  };
  const auto fresh = [&](const std::string& name) {
    // The marker lives beside the case folder, so a refused uninstaller that still ran would leave
    // evidence outside its own tree.
    const Tree tree{root / name / "Kestrim", root / name / "Kestrim/Application/Uninstall.exe", root / (name + ".ran")};
    EXPECT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, paths.product_key, "InstallPath",
                                           tree.install.string()));
    EXPECT_EQ(paths.ComponentInstallDir(base::ComponentKind::kKestrim, false), tree.exe.parent_path());
    fs::create_directories(tree.exe.parent_path());
    // Sets 0755 on the case folder, the install folder and Application, so only the owner can
    // write. Each spoil then loosens exactly one thing.
    for (const fs::path& p : {root / name, tree.install, tree.exe.parent_path()}) fs::permissions(p, fs::perms(0755));
    // The script writes its arguments to a .tmp file and moves it into place. Once the marker
    // exists, its contents are complete, so the poll below never reads half a line.
    std::ofstream(tree.exe) << "#!/bin/sh\necho \"$@\" > '" << tree.marker.string() << ".tmp' && mv '"
                            << tree.marker.string() << ".tmp' '" << tree.marker.string() << "'\n";
    fs::permissions(tree.exe, fs::perms(0755));
    return tree;
  };
  const struct {
    const char* what;
    std::function<std::string(const Tree&)> spoil;  // returns what the log line names after the program
    // Cases that change a file's owner can only run under root and are skipped otherwise.
    bool needs_root;
  } cases[] = {
      {"others can write the install folder",
       [](const Tree& t) {
         // Opens the install folder to writes from anyone. The refusal names the folder with
         // "owned by", the same wording as the owner cases.
         fs::permissions(t.install, fs::perms(0777));
         return t.install.string() + ": owned by";
       },
       false},
      {"a link",
       [&](const Tree& t) {
         // The real script moves outside the tree and a symlink takes its place at the expected
         // path. The refusal names the link path.
         fs::rename(t.exe, root / "elsewhere.exe");
         fs::create_symlink(root / "elsewhere.exe", t.exe);
         return t.exe.string() + ": a link";
       },
       false},
      {"the install folder another user's",
       [](const Tree& t) {
         // Gives the folder to another user and group. chown needs privilege, hence needs_root.
         // The log is expected to name the new owner.
         EXPECT_EQ(chown(t.install.c_str(), 65534, 65534), 0);
         return t.install.string() + ": owned by 65534:";
       },
       true},
      {"Uninstall.exe another user's",
       [](const Tree& t) {
         EXPECT_EQ(chown(t.exe.c_str(), 65534, 65534), 0);
         return t.exe.string() + ": owned by 65534:";
       },
       true},
  };
  base::GetAppLogger().Start("kestrim_install");
  std::vector<std::pair<Tree, std::string>> refused;
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;  // other owners need root; the rest runs anyway
    // Names come from the count of cases already run, so skipped root-only cases leave no gaps.
    const Tree tree = fresh("case-" + std::to_string(refused.size()));
    refused.emplace_back(tree, c.spoil(tree));
    // Each spoiled tree gets its own Uninstall call while it is the registered install path.
    Uninstall();
  }
  // Root's own uninstaller runs, from its folder, with the take-back's options; by then one of
  // the refused ones started before it would have run too.
  const Tree good = fresh("good");
  // Registers the unspoiled tree last. Its marker is polled every 5 ms for up to ten seconds.
  Uninstall();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(good.marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  base::GetAppLogger().Stop();
  const std::string log = testing_support::ReadInstallLog();
  // The good uninstaller must have received the take-back options.
  EXPECT_NE(testing_support::ReadText(good.marker).find("--cancel-install 1 --force-uninstall 1"), std::string::npos)
      << testing_support::ReadText(good.marker);
  for (const auto& [tree, why] : refused) {
    EXPECT_FALSE(fs::exists(tree.marker)) << tree.marker;
    // For each refusal, the log line names the uninstaller path, "not run:" and the spoil's
    // reason.
    EXPECT_NE(log.find("uninstaller " + tree.exe.string() + " not run: " + why), std::string::npos) << why << "\n"
                                                                                                     << log;
  }
  // Skips only after every check has run, so non-root runs still verify the cases they could set
  // up.
  if (geteuid() != 0) GTEST_SKIP() << "the cases of another user's files need root";
}

// A flow that only runs the base's notifications.
class ScriptedFlow : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  // Main succeeds at once, and Stop, Pause and Resume do nothing. Only the base class's
  // notification and bookkeeping code runs.
  InstErrorCode Main() override { return kInstSuccess; }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  // Sets the base's protected component list and status directly, so notices can be computed
  // without a real install.
  void SetComponents(std::vector<data::Component> list) { components_ = std::move(list); }
  void SetStatus(int32_t status) { status_ = status; }
  // Runs `during` while the step is under way.
  void InStep(const std::string& what, const std::string& left, const std::function<void()>& during) {
    // The step lasts as long as this object. `during` runs inside it, and the step has ended by
    // the time InStep returns.
    StepUnderWay step(*this, what, left);
    during();
  }
  // Runs `during` while the program `path` runs as process `pid`.
  void WhileRunning(pid_t pid, const std::filesystem::path& path, const std::function<void()>& during) {
    // Brackets `during` between the start and end of the program record.
    activity_.ProgramStarted(pid, path);
    during();
    activity_.ProgramEnded();
  }
};

class FlowBase : public ::testing::Test {
 protected:
  // Every fixture test starts with the same app id and product, with error_code 0 and a fresh flow
  // tied to a recording front end.
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& config = GetGlobalConfig();
    config.install_config.app_id = "app.one";
    config.sdk_product = "Tollvex";
    config.error_code = 0;
    front_end = std::make_shared<RecordingFrontEnd>();
    flow = std::make_unique<ScriptedFlow>(front_end);
    // Keeps only the statuses, under the mutex, in the order the saver receives them.
    SetInstallStateSaver([this](const PackageStateRecord& r) {
      std::lock_guard lock(mutex);
      stored.push_back(r.status);
      return true;
    });
  }
  // Puts back the default saver so that records from other tests reach the table.
  void TearDown() override { SetInstallStateSaver({}); }

  std::mutex mutex;
  std::vector<std::string> stored;
  testing_support::RecordingSink events;
  std::shared_ptr<RecordingFrontEnd> front_end;
  std::unique_ptr<ScriptedFlow> flow;
};

// Each case sets a global error code and a prior status. It then checks that BadExit returns that
// code and finishes the flow, and checks the last front-end notice, SDK state and event result.
// Code 102 while downloading reads as a cancel ("removed", -2). Code 2 fails the download, and 3
// fails the install with the install event.
TEST_F(FlowBase, BadExitEndsInCancelOrErrorAndRemovesTheProductKey) {
  const std::string key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther);
  struct Case {
    int32_t error_code;
    int32_t status_before;
    int32_t notice;
    const char* state;
    const char* event;
    const char* result;
  } cases[] = {
      {102, kStatusDownloading, kNoticeCanceled, "removed", "installer_download_complete", "-2"},
      {2, kStatusDownloading, kNoticeFailed, "error", "installer_download_complete", "-1"},
      {3, kStatusInstalling, kNoticeFailed, "InstallError", "installer_install_complete", "-1"},
  };
  IpcInit(ipc::kInstaller);
  StateListener sdk(true);
  for (const auto& c : cases) {
    // Both product key values are rewritten before each case, because BadExit removes them.
    // Reading back the default "gone" proves they were deleted.
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kLocalMachine, key, "InstallPath", "/opt/x"));
    ASSERT_TRUE(base::RegWriteStringAsUser(base::Hive::kCurrentUser, key + "\\Sub", "V", "1"));
    auto front = std::make_shared<RecordingFrontEnd>();
    // A flow and front end of its own per case, so codes().back() belongs to this case alone.
    ScriptedFlow one(front);
    one.NotifyStart();
    GetGlobalConfig().error_code = c.error_code;
    one.SetStatus(c.status_before);
    EXPECT_EQ(one.BadExit("download fail"), c.error_code);
    EXPECT_TRUE(one.IsFinished());
    EXPECT_EQ(front->codes().back(), c.notice);
    auto states = sdk.States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().at("status"), c.state);
    auto results = events.events(c.event);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().params.at("result"), c.result);
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kLocalMachine, key, "InstallPath", "gone"), "gone");
    EXPECT_EQ(base::RegReadStringAsUser(base::Hive::kCurrentUser, key + "\\Sub", "V", "gone"), "gone");
  }
}

TEST_F(FlowBase, InstallingNoticesCarryPercentAndCount) {
  // Three components, one of them a type outside the named ones. It still counts toward the total.
  flow->SetComponents({{1, ComponentType::kClient, "a", "", "", ""},
                       {1, ComponentType::kEngine, "b", "", "", ""},
                       {1, static_cast<ComponentType>(3), "c", "", "", ""}});
  flow->NotifyInstallStart();
  flow->NotifyInstalling(0, ComponentType::kClient);
  flow->NotifyInstalling(2, ComponentType::kEngine);
  flow->NotifyInstallEnd();
  flow->NotifyComplete();
  const auto notices = front_end->notices();
  // Five notices produce four saved records, the last "Installed".
  ASSERT_EQ(front_end->codes(), (std::vector<int32_t>{5, 6, 6, 7, 8}));
  // Percent is (index + 1) / count × 100: index 0 of 3 gives 33.333, and index 2 gives 100.
  EXPECT_NEAR(*notices[1].percent, 33.333, 0.01);
  EXPECT_EQ(*notices[2].percent, 100.0);
  EXPECT_EQ(*notices[2].count, 3u);
  EXPECT_EQ(*notices[2].type, ComponentType::kEngine);
  // Only the engine component's installing notice raises engine_install; the client's does not.
  EXPECT_EQ(events.events("engine_install").size(), 1u);
  EXPECT_EQ(events.events("installer_install_start").size(), 1u);
  EXPECT_EQ(stored, (std::vector<std::string>{"paused", "paused", "paused", "Installed"}));
  EXPECT_TRUE(flow->IsFinished());
  EXPECT_EQ(flow->status(), kStatusComplete);
}

TEST_F(FlowBase, WaitForFileLandedGivesFiveSecondsThenNamesTheMissingFile) {
  int sleeps = 0;
  const std::filesystem::path dir = testing_support::SandboxRootOfTest() / "landed";
  std::filesystem::create_directories(dir);
  // Each wait is one second, through the injected sleeper. The file is created during the third
  // wait, so the check after it succeeds.
  flow->set_sleeper([&](std::chrono::milliseconds span) {
    EXPECT_EQ(span, std::chrono::seconds(1));
    if (++sleeps == 3) std::ofstream(dir / "late.bin") << "x";
  });
  EXPECT_TRUE(flow->WaitForFileLanded({dir, dir / "late.bin"}));
  EXPECT_EQ(sleeps, 3);
  sleeps = 0;
  // A file that never appears costs five waits. The global error message then holds the file name,
  // not its path.
  EXPECT_FALSE(flow->WaitForFileLanded({dir, dir / "Uninstall.exe"}));
  EXPECT_EQ(sleeps, 5);
  EXPECT_EQ(GetGlobalConfig().error_code, 9);
  EXPECT_EQ(GetGlobalConfig().error_message.Get(), "Uninstall.exe");
}

TEST_F(FlowBase, AGoneFrontEndStillGetsStatesPublished) {
  // Drops the fixture's reference to the front end. Both notices must still reach the saver.
  front_end.reset();
  flow->NotifyInstallStart();
  flow->NotifyInstallEnd();
  EXPECT_EQ(stored.size(), 2u);
}

TEST_F(FlowBase, ToastOnlyWithInstallTipsAndAFailedSetUpIsLogged) {
  auto log = std::make_shared<testing_support::ToastLog>();
  // The fake backend shares `log` with the test and is told its set-up succeeds.
  system_toast::SetToastBackend(std::make_unique<testing_support::FakeToastBackend>(log, true));
  GetGlobalConfig().show_install_tips = false;
  // With tips off, NotifyStart shows nothing and does not set up the backend.
  flow->NotifyStart();
  EXPECT_EQ(log->initialized, 0);
  GetGlobalConfig().show_install_tips = true;
  flow->NotifyStart();
  flow->NotifyStart();
  // Two starts with tips on set up the backend once and show two toasts. The front end gets code 1
  // on every start either way.
  EXPECT_EQ(log->initialized, 1);
  ASSERT_EQ(log->shown.size(), 2u);
  EXPECT_EQ(log->shown[0].first, "澄岚软件坊开始下载");
  EXPECT_EQ(log->shown[0].second, "澄岚软件坊将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{1, 1, 1}));
  // The global config outlives the test and SetUp does not reset this flag, so it is switched off
  // again here.
  GetGlobalConfig().show_install_tips = false;
}

TEST(Toast, BackendThatCannotInitialiseIsSetUpOnce) {
  auto log = std::make_shared<testing_support::ToastLog>();
  // A backend whose set-up fails is tried only once over two toasts, and nothing is shown.
  system_toast::SetToastBackend(std::make_unique<testing_support::FakeToastBackend>(log, false));
  ShowToast("a", "b");
  ShowToast("a", "b");
  EXPECT_EQ(log->initialized, 1);
  EXPECT_TRUE(log->shown.empty());
}

TEST(Toast, NotifySendBackendFailsWithoutTheProgram) {
  // Points the notify-send backend at a program path that does not exist.
  auto backend = system_toast::MakeNotifySendBackend("/nonexistent/notify-send");
  EXPECT_FALSE(backend->Initialize("x", "x"));
}

}  // namespace

// A task the stop gives up on leaves a line that says what it was doing and what may be left,
// in whichever step it was given up: the component list request, a download, an extraction, a
// "Setup.exe" that runs on (with its process), the registration, or on its way between steps
// (a step that ended is not named). The task's later records are dropped, and the line comes
// once.
TEST_F(FlowBase, AGivenUpTaskSaysWhatItWasDoingAndWhatMayBeLeft) {
  // kStep gives up inside a step, and kProgram while a program runs. kStepEnded gives up after a
  // step has finished, and kNothing without any step.
  enum class Doing { kStep, kProgram, kStepEnded, kNothing };
  // The line names both: the step and what it may leave, or the program and its process.
  struct Case {
    Doing doing;
    std::string what = "";  // the step, or the program's path
    std::string left = "";  // what the step may leave; for the program its process
  };
  const std::vector<Case> cases = {
      {.doing = Doing::kStep,
       .what = "the component list request",
       .left = "nothing on the machine"},
      {.doing = Doing::kStep,
       .what = "downloading /d/Kestrim.7z",
       .left = "its partial download beside /d/Kestrim.7z"},
      {.doing = Doing::kStep,
       .what = "extracting /d/Kestrim.7z into /d/Kestrim",
       .left = "what it extracted so far in /d/Kestrim"},
      {.doing = Doing::kProgram,
       .what = "/d/Kestrim/Setup.exe",
       .left = "987654"},
      {.doing = Doing::kStep,
       .what = "the registration",
       .left = "the product key as the stop found it, its pending mark included"},
      {.doing = Doing::kStepEnded,
       .what = "downloading /d/Ended.7z",
       .left = "its partial download beside /d/Ended.7z"},
      {.doing = Doing::kNothing},
  };
  base::GetAppLogger().Start("kestrim_install");
  for (const Case& c : cases) {
    // A new flow per case, since a flow already given up on stays that way and would log nothing
    // new.
    flow = std::make_unique<ScriptedFlow>(front_end);
    const auto give_up = [&] {
      // Both calls return true, but only the first writes a line.
      EXPECT_TRUE(flow->Abandon());
      EXPECT_TRUE(flow->Abandon());  // given up on already: nothing more said
    };
    switch (c.doing) {
      case Doing::kStep:
        flow->InStep(c.what, c.left, give_up);
        break;
      case Doing::kProgram:
        // `left` holds the process id as text. It is parsed for WhileRunning and searched for in
        // the log as written.
        flow->WhileRunning(std::stoi(c.left), c.what, give_up);
        break;
      case Doing::kStepEnded:
        // The step starts and ends with nothing done inside it, and only then is the flow given
        // up.
        flow->InStep(c.what, c.left, [] {});
        give_up();
        break;
      case Doing::kNothing:
        give_up();
        break;
    }
  }
  base::GetAppLogger().Stop();
  std::vector<std::string> lines;
  std::istringstream log(testing_support::ReadInstallLog());
  for (std::string line; std::getline(log, line);) {
    // Keeps only the given-up lines. Cases run in order, so the line at each index belongs to the
    // case at the same index.
    if (line.find("install task left running") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), cases.size()) << "one line for each task given up on";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.doing == Doing::kStep || c.doing == Doing::kProgram) {
      EXPECT_NE(lines[i].find(c.what), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(c.left), std::string::npos) << lines[i];
    } else {
      // Between steps, what may be left is the product key as the stop found it.
      EXPECT_NE(lines[i].find("the product key"), std::string::npos) << lines[i];
      // An empty `what` would always be found at position 0, so the kNothing case skips this
      // check.
      if (!c.what.empty()) {
        EXPECT_EQ(lines[i].find(c.what), std::string::npos) << "a step that ended is named";
      }
    }
  }
}
