// The fresh-install flow's download stage against the test servers: cache, MD5, retries with the
// fallback download, the caller's stop and pause, and the speed watchdog.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/ipc/ipc_layer.h"
#include "base/log/logger.h"
#include "base/ipc/client_type.h"
#include "base/paths/product_paths.h"
#include "base/process/held_mutexes.h"
#include "base/text/md5.h"
#include "installer/db/oem_table.h"
#include "installer/global_config.h"
#include "installer/flow/install.h"
#include "installer/flow/install_state.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/http/test_server.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/mount_table.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Fault;
using testing_support::RecordingFrontEnd;
using testing_support::TestServer;
using testing_support::WaitUntil;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

base::HttpResponse Response(int32_t http_code, int32_t error_code) {
  base::HttpResponse r;
  r.http_code = http_code;
  r.error_code = error_code;
  return r;
}

using testing_support::ReadInstallLog;
using testing_support::ReadText;
using testing_support::WriteText;

class DownloadFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& config = GetGlobalConfig();
    config.component_dir.Set(testing_support::SandboxRootOfTest() / "var/lib/KestrimData/Component");
    config.download_directory.clear();
    config.install_action = 1;
    config.sdk_product = "";
    config.install_config.app_id = "app.one";
    config.error_code = 0;
    info.version = "9.1.0";
    front_end = std::make_shared<RecordingFrontEnd>();
    SetInstallStateSaver([this](const PackageStateRecord& r) {
      std::lock_guard lock(mutex);
      stored.push_back(r.status);
      return true;
    });
  }
  void TearDown() override { SetInstallStateSaver({}); }

  // A component served by the server under /<name>.7z.
  data::Component Serve(const std::string& name, const std::string& bytes, int type = 1) {
    server.ServeBytes("/" + name + ".7z", bytes);
    return {bytes.size(), static_cast<ComponentType>(type), name, server.Url("/" + name + ".7z"), base::Md5Hex(bytes), "1.0"};
  }

  std::unique_ptr<Install> MakeFlow() {
    InstallServices services;
    services.request_client_update_info = [this](const ClientUpdateHooks&) { return std::optional<data::ClientUpdateInfo>(info); };
    services.fallback_download = [this](const std::string& url, const fs::path& file,
                                        const std::function<void(double)>& progress, const std::atomic<bool>* cancel) {
      ++fallback_calls;
      return fallback(url, file, progress, cancel);
    };
    services.downloader_options.speed_interval = speed_interval;
    services.downloader_options.progress_interval = speed_interval;
    services.downloader_options.connect_timeout = 2000ms;
    auto flow = std::make_unique<Install>(front_end, services);
    flow->set_strategy_state(&strategy);
    flow->set_sleeper([this](std::chrono::milliseconds span) {
      {
        std::lock_guard lock(mutex);
        sleeps.push_back(span);
      }
      if (on_sleep) on_sleep(span);
    });
    return flow;
  }

  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  int SleepsOf(std::chrono::milliseconds span) {
    int n = 0;
    for (auto s : Sleeps()) n += s == span;
    return n;
  }

  TestServer server;
  std::chrono::milliseconds speed_interval = 10ms;
  data::ClientUpdateInfo info;
  std::shared_ptr<RecordingFrontEnd> front_end;
  testing_support::RecordingSink events;
  SpeedStrategyState strategy;
  std::mutex mutex;
  std::vector<std::string> stored;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::atomic<int> fallback_calls{0};
  FallbackDownloader fallback = [](const std::string&, const fs::path&, const std::function<void(double)>&,
                                    const std::atomic<bool>*) { return Response(404, 0); };
};

TEST_F(DownloadFlow, DownloadsTheKeptComponentsAndPublishesToARealPeer) {
  IpcInit(ipc::kInstallerDownloader);
  testing_support::StateListener sdk(true);
  const std::string client = RandomBytes(300000, 1);
  info.components = {Serve("client", client, 1), Serve("engine", "e", 2), Serve("image", "i", 3),
                     Serve("runtime", "r", 4)};
  GetGlobalConfig().sdk_product = "Tollvex";
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);

  EXPECT_EQ(ReadText(GetGlobalConfig().component_dir.Get() / "client.7z"), client);
  EXPECT_FALSE(fs::exists(GetGlobalConfig().component_dir.Get() / "engine.7z"));
  EXPECT_EQ(server.CountOf("/engine.7z"), 0u);
  EXPECT_EQ(flow->total_size(), client.size());
  EXPECT_EQ(GetGlobalConfig().install_config.kestrim_main_version, "9.1.0");
  EXPECT_EQ(GetGlobalConfig().GetExperimentId(), "Empty");
  EXPECT_EQ(front_end->codes().front(), kNoticeStarted);
  EXPECT_EQ(front_end->codes().back(), kNoticeComplete);

  auto states = sdk.States(2s);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front().at("status"), "INIT");
  EXPECT_EQ(states.front().at("pkgname"), "com.ruzidezo.install.Tollvex");
  const auto& last_active = states[states.size() - 2];
  EXPECT_EQ(last_active.at("status"), "active");
  EXPECT_EQ(last_active.at("percent"), "100.000000");
  EXPECT_EQ(last_active.at("completedLength"), std::to_string(client.size()));
  EXPECT_EQ(states.back().at("status"), "complete");
  for (const auto& s : states) EXPECT_NE(s.at("status"), "removed");

  auto stage = events.events("installer_stage");
  ASSERT_EQ(stage.size(), 2u);
  EXPECT_EQ(stage[0].params.at("begin"), "1");
  EXPECT_EQ(stage[1].params.at("begin"), "0");
  EXPECT_EQ(events.events("installer_download_complete").at(0).params.at("result"), "0");
}

TEST_F(DownloadFlow, CacheReusesGoodArchivesAndDeletesWrongOnes) {
  const std::string a = RandomBytes(5000, 2), b = RandomBytes(7000, 3);
  info.components = {Serve("a", a), Serve("b", b)};
  const fs::path dir = GetGlobalConfig().component_dir.Get();
  WriteText(dir / "a.7z", a);
  // An earlier run's unfinished download of a kept archive is not needed any more.
  WriteText(dir / "a.7z.part", std::string(a.size(), '\0'));
  WriteText(dir / "a.7z.index", "{}");
  WriteText(dir / "b.7z", "stale");
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);
  EXPECT_EQ(server.CountOf("/a.7z"), 0u);
  EXPECT_FALSE(fs::exists(dir / "a.7z.part"));
  EXPECT_FALSE(fs::exists(dir / "a.7z.index"));
  EXPECT_GE(server.CountOf("/b.7z"), 1u);
  EXPECT_EQ(ReadText(dir / "b.7z"), b);

  // All present and right: "complete" follows "INIT" with nothing downloaded.
  stored.clear();
  const std::size_t before = server.CountOf("/b.7z");
  auto again = std::make_unique<Install>(front_end, InstallServices{
                                                        .request_client_update_info = [this](const ClientUpdateHooks&) { return std::optional(info); },
                                                        .oem_get = {}, .oem_set = {}, .oem_remove = {},
                                                        .fallback_download = {}, .downloader_options = {},
                                                        .update_oem_counter = {}});
  EXPECT_EQ(again->Main(), 0);
  EXPECT_EQ(server.CountOf("/b.7z"), before);
  EXPECT_EQ(stored, std::vector<std::string>{"paused"});  // only "complete" is stored; "INIT" is not
}

TEST_F(DownloadFlow, WrongMd5FailsWithCode7AndTheNextRunRemovesTheArchive) {
  data::Component c = Serve("client", RandomBytes(4000, 4));
  c.md5 = "00000000000000000000000000000000";
  info.components = {c};
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 7);
  GlobalConfig& config = GetGlobalConfig();
  EXPECT_EQ(config.detail_code_0, 1);
  EXPECT_EQ(config.error_message.Get(), c.url);
  EXPECT_EQ(config.error_message_1.Get(), base::FileMd5Hex(Install::ArchivePath(c)));
  EXPECT_TRUE(fs::exists(Install::ArchivePath(c)));  // left in place
  EXPECT_EQ(front_end->codes().back(), kNoticeFailed);
  EXPECT_EQ(config.current_component.Get(), "client");

  auto with_list = MakeFlow();
  with_list->NotifyRequestStart();
  ASSERT_TRUE(with_list->RequestCompInfo());
  EXPECT_FALSE(with_list->CheckComponentCache());
  EXPECT_FALSE(fs::exists(Install::ArchivePath(c)));
}

TEST_F(DownloadFlow, KitFailureFallsBackToTheSecondClient) {
  const std::string bytes = RandomBytes(3000, 5);
  info.components = {Serve("client", bytes)};
  server.SetFault("/client.7z", Fault{.status = 404});
  struct Case {
    base::HttpResponse response;
    int32_t code;
  } cases[] = {{Response(200, 0), 0}, {Response(503, 0), 2}, {Response(0, 12029), 2}};
  for (const auto& c : cases) {
    GetGlobalConfig().error_code = 0;
    fs::remove_all(GetGlobalConfig().component_dir.Get());
    sleeps.clear();
    fallback = [&](const std::string& url, const fs::path& file, const std::function<void(double)>& progress,
                   const std::atomic<bool>* cancel) {
      EXPECT_EQ(url, info.components[0].url);
      EXPECT_FALSE(cancel->load());
      progress(50);
      if (c.response.http_code == 200) WriteText(file, bytes);
      return c.response;
    };
    auto flow = MakeFlow();
    EXPECT_EQ(flow->Main(), c.code);
    // 15 attempts with a 2 s pause after each.
    EXPECT_EQ(SleepsOf(2000ms), 15);
    GlobalConfig& config = GetGlobalConfig();
    // The kit's leftovers go once the archive is taken from elsewhere or given up.
    const std::string archive = Install::ArchivePath(info.components[0]).string();
    EXPECT_FALSE(fs::exists(archive + ".part"));
    EXPECT_FALSE(fs::exists(archive + ".index"));
    if (c.code == 0) {
      EXPECT_EQ(config.detail_code_0, 0);
      EXPECT_EQ(front_end->codes().back(), kNoticeComplete);
    } else {
      EXPECT_EQ(config.detail_code_0, teemo::HTTP_STATUS_ERROR);
      EXPECT_EQ(config.detail_code_1, c.response.error_code);
      EXPECT_EQ(config.detail_code_2, c.response.http_code);
      EXPECT_EQ(front_end->codes().back(), kNoticeFailed);
    }
  }
}

TEST_F(DownloadFlow, TheRealSecondClientFetchesWhatTheKitCouldNot) {
  const std::string bytes = RandomBytes(20000, 10);
  info.components = {Serve("client", bytes)};
  server.SetFault("/client.7z", Fault{.status = 500});
  bool installing_mark_held = false;
  on_sleep = [&](std::chrono::milliseconds) {
    installing_mark_held = base::CheckOrCreateNamedMutex(MakeInstallingMutexName(), true);
    if (SleepsOf(2000ms) == 15) server.ClearFault("/client.7z");
  };
  fallback = DefaultInstallServices().fallback_download;
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);
  EXPECT_EQ(fallback_calls, 1);
  EXPECT_EQ(ReadText(Install::ArchivePath(info.components[0])), bytes);
  EXPECT_EQ(GetGlobalConfig().detail_code_0, 0);
  EXPECT_TRUE(installing_mark_held);
  EXPECT_FALSE(base::ReleaseNamedMutex(MakeInstallingMutexName(), true));  // released by Main
}

TEST_F(DownloadFlow, StopDuringADownloadEndsWith102) {
  info.components = {Serve("client", RandomBytes(2'000'000, 6))};
  server.SetFault("/client.7z", Fault{.bytes_per_second = 50000});
  auto flow = MakeFlow();
  std::thread stopper([&] {
    WaitUntil([&] { return flow->status() == kStatusDownloading; }, 10s);
    flow->Stop();
  });
  EXPECT_EQ(flow->Main(), 102);
  stopper.join();
  EXPECT_EQ(fallback_calls, 0);
  EXPECT_EQ(front_end->codes().back(), kNoticeCanceled);
  EXPECT_EQ(SleepsOf(2000ms), 0);
}

TEST_F(DownloadFlow, StopOrPauseDuringTheRetryPauseIsHonouredBeforeTheNextAttempt) {
  info.components = {Serve("client", "x")};
  server.SetFault("/client.7z", Fault{.status = 500});
  Install* running = nullptr;
  std::atomic<int> slept{0};
  on_sleep = [&](std::chrono::milliseconds) {
    if (++slept == 1) running->Pause();
  };
  auto flow = MakeFlow();
  running = flow.get();
  std::thread main([&] { EXPECT_EQ(flow->Main(), 102); });
  ASSERT_TRUE(WaitUntil([&] { return slept == 1; }));
  const std::size_t requests = server.CountOf("/client.7z");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.CountOf("/client.7z"), requests);  // paused: no second attempt
  flow->Stop();
  main.join();
  EXPECT_EQ(slept, 1);
  EXPECT_EQ(fallback_calls, 0);
}

TEST_F(DownloadFlow, AStalledTransferIsResumedThenRestartedByTheWatchdog) {
  const std::string bytes = RandomBytes(400000, 7);
  info.components = {Serve("client", bytes)};
  server.SetFault("/client.7z", Fault{.stall_after = 1000});
  on_sleep = [&](std::chrono::milliseconds span) {
    if (span == 2000ms) {  // the retry after the restart: the server recovers
      server.ClearFault("/client.7z");
      server.ReleaseStalls();
    }
  };
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);
  EXPECT_EQ(ReadText(Install::ArchivePath(info.components[0])), bytes);
  EXPECT_EQ(SleepsOf(1000ms), 3);  // three pause-and-resume actions, then the restart
  EXPECT_EQ(SleepsOf(2000ms), 1);
  EXPECT_EQ(GetGlobalConfig().error_code, 0);
  EXPECT_EQ(fallback_calls, 0);
}

TEST_F(DownloadFlow, ARestartOnTheLastAttemptIsAFailureNotAStop) {
  info.components = {Serve("client", RandomBytes(400000, 9))};
  // Each stall outlasts the watchdog's patience even on a loaded machine (31 reports due 1 ms
  // apart), and frees the server's thread once the client has long moved on.
  server.SetFault("/client.7z", Fault{.stall_after = 1000, .stall_for = 1500ms});
  fallback = [](const std::string&, const fs::path&, const std::function<void(double)>&, const std::atomic<bool>*) {
    return Response(500, 0);
  };
  speed_interval = 1ms;  // 15 attempts of four stalls each
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 2);
  EXPECT_EQ(SleepsOf(2000ms), 15);
  EXPECT_EQ(fallback_calls, 1);
  // The stalled transfers left a part file of the full size and an index: both are gone.
  const std::string archive = Install::ArchivePath(info.components[0]).string();
  EXPECT_FALSE(fs::exists(archive + ".part"));
  EXPECT_FALSE(fs::exists(archive + ".index"));
  EXPECT_NE(GetGlobalConfig().detail_code_0, teemo::CANCELED);
  EXPECT_EQ(front_end->codes().back(), kNoticeFailed);
}

TEST_F(DownloadFlow, AStopDuringTheFallbackDownloadEndsIt) {
  info.components = {Serve("client", "x")};
  server.SetFault("/client.7z", Fault{.status = 404});
  Install* running = nullptr;
  bool aborted = false;
  fallback = [&](const std::string&, const fs::path& file, const std::function<void(double)>&,
                 const std::atomic<bool>* cancel) {
    WriteText(file, "part");
    running->Stop();
    aborted = cancel->load();
    return Response(0, 12017);
  };
  auto flow = MakeFlow();
  running = flow.get();
  EXPECT_EQ(flow->Main(), 102);
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(fs::exists(Install::ArchivePath(info.components[0])));
  EXPECT_EQ(front_end->codes().back(), kNoticeCanceled);
}

TEST_F(DownloadFlow, TheCallersPauseOutlastsTheWatchdogsResume) {
  const std::string bytes = RandomBytes(400000, 8);
  info.components = {Serve("client", bytes)};
  server.SetFault("/client.7z", Fault{.stall_after = 1000});
  IpcInit(ipc::kInstaller);
  testing_support::StateListener sdk(true);
  Install* running = nullptr;
  on_sleep = [&](std::chrono::milliseconds span) {
    if (span == 1000ms) running->Pause();  // the caller pauses while the watchdog waits
  };
  auto flow = MakeFlow();
  running = flow.get();
  std::thread main([&] { EXPECT_EQ(flow->Main(), 0); });
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& s : sdk.States(10ms)) {
      if (s.at("status") == "paused") return true;
    }
    return false;
  }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(SleepsOf(1000ms), 1);  // no stalls counted while paused
  EXPECT_EQ(strategy.stall_count, 0);
  server.ClearFault("/client.7z");
  server.ReleaseStalls();
  flow->Resume();
  main.join();
  EXPECT_EQ(ReadText(Install::ArchivePath(info.components[0])), bytes);
  int published = 0;
  for (const auto& state : sdk.States()) published += state.at("status") == "paused";
  EXPECT_EQ(published, 1);  // the caller's pause is published once
}

TEST_F(DownloadFlow, TheListIsCachedInTheOemTableForAnSdkProduct) {
  info.components = {Serve("client", RandomBytes(1000, 11))};
  info.exp_id = "exp-3";
  GetGlobalConfig().sdk_product = "Tollvex";
  GetGlobalConfig().install_config.channel_id = 2345;
  InstallServices services = DefaultInstallServices();
  int requests = 0;
  services.request_client_update_info = [&](const ClientUpdateHooks&) {
    ++requests;
    return std::optional(info);
  };
  {
    Install first(front_end, services);
    first.NotifyRequestStart();
    ASSERT_TRUE(first.RequestCompInfo());
  }
  {
    Install second(front_end, services);
    second.NotifyRequestStart();
    ASSERT_TRUE(second.RequestCompInfo());
    EXPECT_EQ(second.components().at(0).url, info.components[0].url);
    EXPECT_FALSE(second.from_oem_cache());  // only the install stage marks that
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(GetGlobalConfig().GetExperimentId(), "exp-3");
  auto cached = oem::OemTable().GetClientUpdateInfo(2345);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->components.at(0).md5, info.components[0].md5);
}

// A root run never takes its list from the user's "OTable.db": a row planted there would name
// what root downloads and runs. It asks the service and keeps its own copy, which the install-only
// run then reads; with no service it fails without fetching the planted archive.
TEST_F(DownloadFlow, ARootRunTakesNoListFromTheUsersOemCache) {
  info.components = {Serve("client", RandomBytes(1000, 12))};
  data::ClientUpdateInfo planted;
  planted.version = "6.6.6";
  planted.components = {Serve("planted", "the user's own Setup.exe")};
  GetGlobalConfig().sdk_product = "Tollvex";
  GetGlobalConfig().install_config.channel_id = 2346;
  oem::OemTable(oem::OemCacheFile(false)).SetClientUpdateInfo(2346, planted);

  InstallServices services = DefaultInstallServices(true);
  int requests = 0;
  services.request_client_update_info = [&](const ClientUpdateHooks&) {
    ++requests;
    return std::optional(info);
  };
  {
    Install download(front_end, services);
    download.NotifyRequestStart();
    ASSERT_TRUE(download.RequestCompInfo());
    EXPECT_EQ(download.components().at(0).name, "client");
  }
  EXPECT_EQ(requests, 1);
  {
    Install install_only(front_end, services);
    install_only.NotifyInstallStart();
    ASSERT_TRUE(install_only.RequestCompInfo());
    EXPECT_EQ(install_only.components().at(0).name, "client");
    EXPECT_TRUE(install_only.from_oem_cache());
  }
  EXPECT_EQ(requests, 1);
  // The user's row is neither read nor replaced.
  EXPECT_EQ(oem::OemTable(oem::OemCacheFile(false)).GetClientUpdateInfo(2346)->version, "6.6.6");

  oem::OemTable(oem::OemCacheFile(true)).Remove(oem::ClientUpdateInfoKey(2346));
  InstallServices no_service = DefaultInstallServices(true);
  no_service.request_client_update_info = {};
  Install no_list(front_end, no_service);
  EXPECT_EQ(no_list.Main(), kInstClientUpdateFailed);
  EXPECT_EQ(server.CountOf("/planted.7z"), 0u);
  EXPECT_FALSE(fs::exists(GetGlobalConfig().component_dir.Get() / "planted.7z"));
}

TEST_F(DownloadFlow, OtherInstallActionsAndAFailedListRequest) {
  GetGlobalConfig().install_action = 3;
  auto flow = MakeFlow();
  EXPECT_EQ(flow->Main(), 0);
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{kNoticeStarted, kNoticeComplete}));

  GetGlobalConfig().install_action = 1;
  InstallServices none;
  Install no_list(front_end, none);
  EXPECT_EQ(no_list.Main(), 1);
  EXPECT_EQ(front_end->codes().back(), kNoticeFailed);
}

TEST_F(DownloadFlow, ProgressWithoutATotalSizeDividesNothing) {
  info.components = {Serve("empty", "")};
  auto flow = MakeFlow();
  flow->NotifyRequestStart();
  ASSERT_TRUE(flow->RequestCompInfo());
  EXPECT_EQ(flow->total_size(), 0u);
  flow->OnDownloadProgress(50, 0, ComponentType::kClient);
  std::this_thread::sleep_for(600ms);
  flow->OnDownloadProgress(50, 0, ComponentType::kClient);
  const auto notices = front_end->notices();
  ASSERT_EQ(notices.back().code, kNoticeDownloading);
  EXPECT_EQ(*notices.back().percent, 0.0);
}

using testing_support::Count;

// Every entry below `folder` with its owner, mode and content (a link's target): what a run
// made, replaced or removed there shows as a difference.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) what += base::Md5Hex(ReadText(it->path()));
    tree[it->path().string()] = what;
  }
  return tree;
}

fs::path Folder(const fs::path& path, unsigned mode) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode));
  return path;
}

// A folder the person names for the downloads acts only on this run: root makes no chain of
// folders for it and takes only one that stands by the root-only rule; there it downloads into a
// fresh folder of its own, which the run's checks walk in place of the named folder, and which
// goes as the run ends, whatever the end. A folder it does not take leaves the default one.
TEST_F(DownloadFlow, ANamedDownloadFolderActsOnlyOnThisRun) {
  GlobalConfig& config = GetGlobalConfig();
  const fs::path root = testing_support::SandboxRootOfTest();
  config.install_action = 0;
  config.data_dir = root / "var/lib/KestrimData";
  config.component_dir.Set(config.data_dir / "Component");
  config.install_dir.Set(root / "opt/Quorvix/Kestrim");
  std::vector<testing_support::ArchiveEntry> entries = testing_support::ClientKeyFiles();
  entries.push_back(testing_support::SetupScript(root / "setup.args", 0));
  testing_support::Write7z(root / "served.7z", entries);
  const data::Component product = Serve("Kestrim", ReadText(root / "served.7z"));
  const data::Component slow = Serve("KestrimSlow", RandomBytes(2'000'000, 13));
  server.SetFault("/KestrimSlow.7z", Fault{.bytes_per_second = 50000});
  const auto deep = [](fs::path folder, int depth) {
    for (int i = 0; i < depth; ++i) folder /= "d";
    return folder;
  };
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& base)> lay;  // lays the named folder out below `base`
    int32_t code;
    bool own;  // the run downloads into a folder of its own in the named folder
    std::function<void()> spoil = [] {};
    bool stop = false;
  } cases[] = {
      // As /etc: a file of root's under the archive's name, and a link.
      {"a root folder holding a foreign Kestrim.7z", [](const fs::path& base) {
         const fs::path named = Folder(base / "etc", 0755);
         WriteText(named / "Kestrim.7z", "root's own file, not the product's");
         fs::create_symlink("/", named / "link");
         return named;
       }, 0, true},
      {"a missing chain deep below the data folder", [&](const fs::path&) { return deep(config.data_dir, 50); },
       0, false},
      {"a folder failing the rule", [](const fs::path& base) { return Folder(base / "open", 0757); }, 0, false},
      {"a link", [](const fs::path& base) {
         fs::create_directory_symlink(Folder(base / "real", 0755), base / "link");
         return base / "link";
       }, 0, false},
      {"relative", [](const fs::path&) { return fs::path("srv/downloads"); }, 0, false},
      {"a failed run", [](const fs::path& base) { return Folder(base / "srv", 0755); }, kInstDownloadFailed, true,
       [&] { server.SetFault("/Kestrim.7z", Fault{.status = 404}); }},
      // The downloader keeps its part and index files for a later resume: they go with the folder.
      {"a stopped run", [](const fs::path& base) { return Folder(base / "srv", 0755); }, kInstDownloadStopped, true,
       [&] { info.components = {slow}; }, true},
      // What the checks cannot walk in the product's own tree fails the run and says what to
      // remove; the run's own folder goes all the same.
      {"the data folder too deep to be checked", [](const fs::path& base) { return Folder(base / "srv", 0755); },
       kInstExtractFailed, true, [&] { fs::create_directories(deep(config.data_dir / "x", 60)); }},
  };
  std::vector<std::string> named;  // the value each case passed
  base::GetAppLogger().Start("kestrim_install");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config.data_dir);
    fs::remove_all(root / "opt");
    server.ClearFault("/Kestrim.7z");
    info.components = {product};
    config.error_code = 0;
    const fs::path base = Folder(root / "named" / c.name, 0755);
    config.download_directory = c.lay(base);
    named.push_back(config.download_directory.string());
    c.spoil();
    const auto before = Snapshot(base);
    const std::size_t requests = server.CountOf("/" + info.components[0].name + ".7z");

    auto flow = MakeFlow();
    std::thread stopper;
    bool resumable = false;  // the stop came once the downloader had saved its index
    if (c.stop) {
      stopper = std::thread([&] {
        const fs::path folder = config.download_directory;
        resumable = WaitUntil([&] {
          std::error_code ec;
          for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".index") return true;
          }
          return false;
        }, 20s);
        flow->Stop();
      });
    }
    EXPECT_EQ(flow->Main(), c.code) << config.error_message.Get();
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(resumable, c.stop);

    EXPECT_EQ(Snapshot(base), before) << "root left, replaced or made something in the named folder";
    EXPECT_EQ(config.component_dir.Get(), config.data_dir / "Component");
    EXPECT_FALSE(fs::exists(config.data_dir / "d")) << "root made the named chain";
    // The archive came from the server, into the run's own folder or the default one.
    EXPECT_GT(server.CountOf("/" + info.components[0].name + ".7z"), requests);
    EXPECT_EQ(fs::exists(config.component_dir.Get() / "Kestrim.7z"), c.code == 0 && !c.own);
    if (c.code == 0) {
      EXPECT_TRUE(fs::exists(config.data_dir / "Component/Kestrim/Setup.exe"));
      EXPECT_TRUE(fs::exists(root / "setup.args"));
    }
    fs::remove(root / "setup.args");
  }
  base::GetAppLogger().Stop();
  const std::string log = ReadInstallLog();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool refused = log.find("download directory " + named[i] + " not used: ") != std::string::npos;
    EXPECT_EQ(refused, !cases[i].own) << log;
    // Made, then removed.
    EXPECT_EQ(Count(log, "download folder " + named[i] + "/kestrim-download-"), cases[i].own ? 2u : 0u) << log;
  }
  EXPECT_NE(log.find("more than 48 folders deep, not checked (remove " + (config.data_dir / "x").string() + ")"),
            std::string::npos)
      << log;
}

// A named download folder the run cannot use is refused before anything is made there, with one
// line, and the run downloads into the default folder: beyond the person's reach (inside a
// root-only 0700 folder, as /root or a closed folder below the data folder) every kind of entry
// gets the same line, which names no owner, mode, kind or existence; a folder on the kernel's
// own file systems is no disk folder, one on the person's FUSE mount not one root trusts; a folder this run's own steps empty or replace (the install
// folder, an extraction folder) is not the run's to fill.
TEST_F(DownloadFlow, ANamedDownloadFolderItCannotUseIsRefusedBeforeAnythingIsMade) {
  GlobalConfig& config = GetGlobalConfig();
  const fs::path root = testing_support::SandboxRootOfTest();
  config.install_action = 1;
  config.data_dir = root / "var/lib/KestrimData";
  config.component_dir.Set(config.data_dir / "Component");
  config.install_dir.Set(root / "opt/Quorvix/Kestrim");
  info.components = {Serve("Kestrim", "the archive")};
  const platform::Person person{65534, 65534, {}};
  // Root's closed folders and what stands in them.
  const fs::path roots_home = Folder(root / "root", 0700);
  const fs::path closed = Folder(config.data_dir / "closed", 0700);
  for (const fs::path& in : {roots_home, closed}) {
    WriteText(in / "secret.txt", "root's secret");
    Folder(in / "sub", 0755);
    fs::create_directory_symlink(in / "sub", in / "link");
    ASSERT_EQ(mkfifo((in / "fifo").c_str(), 0600), 0);
    // The person's own folder, where the test may give it away.
    Folder(in / "other700", 0700);
    if (geteuid() == 0) {
      ASSERT_EQ(chown((in / "other700").c_str(), 65534, 65534), 0);
    }
  }
  const fs::path cgroup = Folder(root / "sys/fs/cgroup/cpu", 0755);
  const fs::path tracing = Folder(root / "sys/kernel/tracing/instances", 0755);
  const fs::path extraction = Folder(config.data_dir / "Component/Kestrim", 0755);
  Folder(config.install_dir.Get() / "Application", 0755);
  // A folder the person may reach and mounted their own FUSE file system on; its server would
  // answer root's owner and mode.
  const fs::path persons_mount = Folder(root / "srv/shared", 0755);
  // The kernel's file systems and the person's FUSE mount, as the mount table would name them.
  auto mounts = testing_support::FakeMounts({{cgroup, "cgroup2"},
                                             {tracing, "tracefs"},
                                             {persons_mount, "fuse.person", "rw,user_id=65534,group_id=65534"}});
  const std::string beyond = "not used: the person cannot reach it; downloading into " + config.component_dir.Get().string();
  const struct {
    fs::path named;
    std::string says;  // what follows the named folder in its line
  } cases[] = {
      {roots_home / "nothere", beyond},
      {roots_home / "secret.txt", beyond},
      {roots_home / "link", beyond},
      {roots_home / "fifo", beyond},
      {roots_home / "other700", beyond},
      {roots_home / "sub", beyond},
      {closed / "nothere", beyond},
      {closed / "secret.txt", beyond},
      {closed / "link", beyond},
      {closed / "fifo", beyond},
      {closed / "other700", beyond},
      {closed / "sub", beyond},
      {cgroup, "not used: " + cgroup.string() + ": on the kernel's file system cgroup2, not a disk folder"},
      {tracing, "not used: " + tracing.string() + ": on the kernel's file system tracefs, not a disk folder"},
      {persons_mount, "not used: " + persons_mount.string() +
                          ": on a FUSE mount of user 65534 (fuse.person), not a file system root trusts"},
      {extraction, "not used: in " + extraction.string() + ", which this run empties or replaces"},
      {config.install_dir.Get() / "Application",
       "not used: in " + config.install_dir.Get().string() + ", which this run empties or replaces"},
  };
  const std::vector<fs::path> named_in = {roots_home,     closed, root / "sys", extraction, config.install_dir.Get(),
                                          persons_mount};
  std::vector<std::map<std::string, std::string>> before;
  for (const fs::path& folder : named_in) before.push_back(Snapshot(folder));
  base::GetAppLogger().Start("kestrim_install");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named.string());
    const std::size_t seen = ReadInstallLog().size();
    config.download_directory = c.named;
    config.error_code = 0;
    auto flow = MakeFlow();
    flow->set_person(person);
    EXPECT_EQ(flow->Main(), 0) << config.error_message.Get();
    const std::string log = ReadInstallLog().substr(seen);
    EXPECT_EQ(Count(log, "download directory "), 1u) << log;
    EXPECT_NE(log.find("download directory " + c.named.string() + " " + c.says), std::string::npos) << log;
    EXPECT_EQ(log.find("download folder "), std::string::npos) << log;
    EXPECT_EQ(config.component_dir.Get(), config.data_dir / "Component");
    EXPECT_TRUE(fs::exists(config.component_dir.Get() / "Kestrim.7z"));
    fs::remove(config.component_dir.Get() / "Kestrim.7z");
  }
  base::GetAppLogger().Stop();
  mounts.reset();
  for (std::size_t i = 0; i < named_in.size(); ++i) {
    EXPECT_EQ(Snapshot(named_in[i]), before[i]) << "root made or changed something in " << named_in[i].string();
  }
}

TEST(SpeedStrategy, StallsGrowTheBonusAndLeadToResumesThenARestart) {
  SpeedStrategyState state;
  std::atomic<double> bonus{0};
  std::vector<std::string> actions;
  SpeedStrategyActions act;
  act.downloading = [] { return true; };
  act.pause = [&] { actions.push_back("pause"); };
  act.resume = [&] { actions.push_back("resume"); };
  act.restart = [&] { actions.push_back("restart"); };
  act.sleep = [&](std::chrono::milliseconds) { actions.push_back("sleep"); };

  EXPECT_FALSE(SpeedBasedRetryStrategy(500, bonus, state, act));
  for (int i = 1; i <= 40; ++i) {
    EXPECT_FALSE(SpeedBasedRetryStrategy(0, bonus, state, act));
    if (i == 31) {
      EXPECT_TRUE(actions.empty());
    }
    if (i == 32) {
      EXPECT_EQ(actions, (std::vector<std::string>{"pause", "sleep", "resume"}));
    }
  }
  EXPECT_EQ(bonus.load(), 7.0);
  EXPECT_EQ(state.resume_count, 1);

  // Progress between stalls keeps resume_count: the fourth action overall is the restart.
  actions.clear();
  int restarts = 0;
  for (int round = 0; round < 3; ++round) {
    SpeedBasedRetryStrategy(100, bonus, state, act);
    for (int i = 0; i < 32; ++i) restarts += SpeedBasedRetryStrategy(0, bonus, state, act);
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(actions.back(), "restart");
  EXPECT_EQ(state.resume_count, 0);
}

}  // namespace
