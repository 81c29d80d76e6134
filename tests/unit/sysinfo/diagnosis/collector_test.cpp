// The diagnosis collector on a product tree in the sandbox: every source with its label, the
// version-folder test, the filters, links and other users' files refused, the size caps, and
// the archive read back with the plugin and with 7zz.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "sysinfo/diagnosis/diagnosis_collector.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "tests/support/diagnosis/diagnosis_fixture.h"
#include "tests/support/path_look_trap.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;
using base::ComponentKind;
using testing_support::ReadArchive;
using testing_support::SandboxRootOfTest;
using testing_support::WriteText;

namespace {

std::set<std::string> Names(const std::map<std::string, std::string>& entries) {
  std::set<std::string> names;
  for (const auto& [name, content] : entries) names.insert(name);
  return names;
}

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    sysinfo::DiagnosisContext context;
    context.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    context.hardware_summary = [] {
      return std::vector<std::pair<std::string, std::string>>{{"cpu_vt", "1"}, {"memory", "16"}};
    };
    context.display_adapters = [] { return std::vector<std::string>{"Virtio GPU", "Intel UHD 630", "Virtio GPU"}; };
    sysinfo::SetDiagnosisContext(context);
    testing_support::PlaceArchivePlugin();
    temp_ = base::GetProductTempPath(base::TempFolder::kRoot);
    archive_ = temp_ / "1-KestrimDiagnosis.7z";
  }
  void TearDown() override { sysinfo::SetDiagnosisContext({}); }

  std::map<std::string, std::string> Collect(const std::vector<fs::path>& extras = {}) {
    EXPECT_TRUE(sysinfo::CollectDiagnosis(archive_, extras));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "KestrimDiagnosis")));
    return ReadArchive(archive_);
  }

  fs::path temp_;
  fs::path archive_;
};

TEST(DiagnosisNames, VersionFolderAndLogFileFilter) {
  struct Case {
    const char* name;
    bool version;
    bool log;
  };
  const Case cases[] = {
      {"5.0.1.2", true, false},  {"5.0.1", false, false},   {"cache", false, false},
      {"5.0.1.2.3", false, false}, {"10.20.30.40", true, false}, {"5.0.1.x", false, false},
      {"a.log", false, true},    {"a.xlog", false, true},   {"Error.LOG", false, false},
      {"logcatd.1", false, true}, {"tombstone_03", false, true}, {"context_menu_ext", false, true},
      {"y.txt", false, false},   {"log", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sysinfo::IsVersionDirName(c.name), c.version) << c.name;
    EXPECT_EQ(sysinfo::PassesLogFileFilter(c.name), c.log) << c.name;
  }
}

TEST_F(Collector, EverySourceUnderItsLabel) {
  base::ProductPaths& paths = base::ProductPaths::Instance();
  const fs::path data = paths.DataRoot();
  WriteText(data / "Component/Engine/logs/setup.log", "s");
  WriteText(data / "Component/Engine/sub/Deep/logs/deep.log", "d");
  const fs::path client = paths.ComponentInstallDir(ComponentKind::kKestrim, true);
  for (const char* version : {"5.0.1.2", "5.0.1", "cache"}) {
    WriteText(client / version / "logs" / (std::string(version) + "-app.log"), "k");
    WriteText(client / version / "render" / (std::string(version) + "-render.log"), "r");
    WriteText(client / version / (std::string("ordek_") + version + ".log"), "o");
  }
  WriteText(client / "5.0.1.2/kestrim_drv.log", "drv");
  WriteText(client / "5.0.1.2/other.log", "not an engine log");
  WriteText(client / "5.0.1.2/ordek_notes.txt", "not a log");
  const fs::path app = paths.AppDataDir();
  WriteText(app / "logcatd.1", "lc");
  WriteText(app / "main.log", "not logcatd");
  WriteText(app / "logs/ordek.log", "ol");
  WriteText(paths.ComponentPath(ComponentKind::kKestrimBox, true) / "logs/box.log", "b");
  WriteText(paths.ComponentPath(ComponentKind::kImage, true) / "logs/image.log", "i");
  WriteText(temp_ / "kestrim_install.log", "installer log");
  WriteText(temp_ / "CEF_KestrimStore.log", "cef");
  WriteText(temp_ / "unlisted.log", "not in the table");
  const fs::path user_temp = platform::FolderPath(platform::Folder::kUserTemp);
  WriteText(user_temp / "AndroidEmulator/emu.log", "e");
  WriteText(user_temp / "AndroidEmulator/tombstone_03", "t");
  WriteText(user_temp / "AndroidEmulator/Error.LOG", "case");
  WriteText(data / "orvane_data/log/orvane.log", "v");
  WriteText(user_temp / "qerd_cgsdk/cloud.xlog", "c");
  WriteText(paths.UserDataPath(base::UserDataFolder::kContextMenu, true) / "context_menu_ext", "cm");
  const fs::path extra = SandboxRootOfTest() / "extra/report.bin";
  WriteText(extra, "extra");

  const auto entries = Collect({extra, SandboxRootOfTest() / "missing.bin"});
  const std::set<std::string> expected = {
      "diagnosis.log", "system-journal.log", "user-journal.log",
      "[setup-Engine]setup.log", "[setup-Deep]deep.log",
      "[kestrim-5.0.1.2]5.0.1.2-app.log",
      "[ordek-5.0.1.2]5.0.1.2-render.log", "[ordek-5.0.1.2]ordek_5.0.1.2.log", "[ordek-5.0.1.2]kestrim_drv.log",
      "[ordek_android]logcatd.1", "[kelbox]box.log", "[image]image.log", "[ordek]ordek.log",
      "[temp-install]kestrim_install.log", "[temp-cef]CEF_KestrimStore.log",
      "[render]emu.log", "[render]tombstone_03", "[orvane]orvane.log", "[cloud_sdk]cloud.xlog",
      "[context_menu]context_menu_ext", "report.bin"};
  EXPECT_EQ(Names(entries), expected);
  EXPECT_EQ(entries.at("[temp-install]kestrim_install.log"), "installer log");
  EXPECT_EQ(entries.at("report.bin"), "extra");
}

TEST_F(Collector, FirstOfEqualNamesWins) {
  const fs::path logs = base::ProductPaths::Instance().ComponentPath(ComponentKind::kKestrimBox, true) / "logs";
  WriteText(logs / "a/x.log", "a");
  WriteText(logs / "b/x.log", "b");
  WriteText(logs / "b/y.txt", "y");
  const auto entries = Collect();
  ASSERT_EQ(entries.count("[kelbox]x.log"), 1u);
  EXPECT_TRUE(entries.at("[kelbox]x.log") == "a" || entries.at("[kelbox]x.log") == "b");
  EXPECT_EQ(entries.count("[kelbox]y.txt"), 0u);
}

TEST_F(Collector, DiagnosisLogLines) {
  const auto entries = Collect();
  const std::string log = entries.at("diagnosis.log");
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(log.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 17u);
  EXPECT_EQ(lines[0].rfind("CPU: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("windows version: ", 0), 0u);
  EXPECT_EQ(lines[2], "GPU: ");
  EXPECT_EQ(lines[3], "Intel UHD 630");  // distinct, in ascending byte order
  EXPECT_EQ(lines[4], "Virtio GPU");
  EXPECT_EQ(lines[5], "MainVersion: 1.0.0.0");
  EXPECT_EQ(lines[6], "KestrimVersion: 1.0.0.0");
  EXPECT_EQ(lines[7], "ImageVersion: 1.0.0.0");
  EXPECT_EQ(lines[8], "KelboxVersion: 1.0.0.0");
  EXPECT_EQ(lines[9], "GUID: 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(lines[10].rfind("ChannelId: ", 0), 0u);
  EXPECT_EQ(lines[11], "env detect desc: ");
  EXPECT_EQ(lines[12], "cpu_vt: 1");
  EXPECT_EQ(lines[13], "memory: 16");
  EXPECT_EQ(lines[14], "KelBoxHeadless.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[15], "Kestrim.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[16], "KestrimStore.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines.back().rfind("system cpu usage:", 0), 0u);
}

// A link or a hard link planted anywhere in the user's log folders, or in place of a source,
// must not bring a file from outside the sources into the archive; a FIFO must not stall the
// collection.
TEST_F(Collector, PlantedLinksAreRefused) {
  const fs::path secret_dir = SandboxRootOfTest() / "outside";
  WriteText(secret_dir / "shadow.log", "SECRET");
  WriteText(secret_dir / "logs/inner.log", "SECRET");
  const fs::path user_temp = platform::FolderPath(platform::Folder::kUserTemp);
  const fs::path box_logs = base::ProductPaths::Instance().ComponentPath(ComponentKind::kKestrimBox, true) / "logs";
  fs::create_directories(box_logs);
  fs::create_symlink(secret_dir / "shadow.log", box_logs / "shadow.log");
  fs::create_symlink(secret_dir, box_logs / "linked");
  ASSERT_EQ(::mkfifo((box_logs / "pipe.log").c_str(), 0600), 0);
  fs::create_symlink(secret_dir, user_temp / "AndroidEmulator");
  fs::create_symlink(secret_dir / "shadow.log", temp_ / "uninstall.log");
  const fs::path client = base::ProductPaths::Instance().ComponentInstallDir(ComponentKind::kKestrim, true);
  fs::create_symlink(secret_dir, client / "5.0.1.3");
  fs::create_directories(client / "5.0.1.4");
  fs::create_symlink(secret_dir / "logs", client / "5.0.1.4/logs");
  fs::create_symlink(secret_dir / "shadow.log", SandboxRootOfTest() / "extra.log");
  WriteText(box_logs / "real.log", "real");
  // A second name of a file outside (a hard link the user may make to root's files where the
  // kernel lets them), of another mode: the owner is the same, the link count tells it.
  fs::permissions(secret_dir / "shadow.log", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_hard_link(secret_dir / "shadow.log", box_logs / "hard.log");
  fs::create_hard_link(secret_dir / "shadow.log", temp_ / "launcher.log");
  fs::create_hard_link(secret_dir / "shadow.log", SandboxRootOfTest() / "hard_extra.log");

  const auto entries = Collect({SandboxRootOfTest() / "extra.log", SandboxRootOfTest() / "hard_extra.log"});
  for (const auto& [name, content] : entries) EXPECT_EQ(content.find("SECRET"), std::string::npos) << name;
  EXPECT_EQ(entries.count("[kelbox]real.log"), 1u);
  EXPECT_EQ(entries.count("[kelbox]pipe.log"), 0u);
  EXPECT_TRUE(fs::exists(secret_dir / "shadow.log"));
}

// A folder or link planted under the diagnosis folder's name is replaced, never followed; the
// old archive is replaced by the new one.
TEST_F(Collector, PlantedDiagnosisFolderAndOldArchive) {
  const fs::path victim = SandboxRootOfTest() / "victim";
  WriteText(victim / "keep.txt", "keep");
  fs::create_symlink(victim, temp_ / "KestrimDiagnosis");
  WriteText(archive_, "old archive");
  const auto entries = Collect();
  EXPECT_EQ(entries.count("diagnosis.log"), 1u);
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_EQ(fs::status(archive_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Every entry below `folder` (relative path -> a short file's content, else its size): what a
// collection must leave as it was.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (!entry.is_regular_file()) {
      tree[name] = "(folder)";
    } else if (entry.file_size() <= 64) {
      tree[name] = testing_support::ReadText(entry.path());
    } else {
      tree[name] = "(" + std::to_string(entry.file_size()) + " bytes)";
    }
  }
  return tree;
}

// ~/.cache or ~/.local/share swapped for a link to a folder of root's is walked from the home
// like any step and never followed: nothing there is removed, made or copied, the log says so,
// and the collection goes on without it (without ~/.cache there is no archive folder, so no
// archive).
TEST_F(Collector, LinkedUserFoldersAreLeftAlone) {
  static std::mutex mutex;  // lines may come from any thread
  static std::vector<std::string> log;
  base::GetAppLogger().Forward([](const std::string& message) {
    std::lock_guard lock(mutex);
    log.push_back(message);
  });
  const fs::path cache = platform::FolderPath(platform::Folder::kUserTemp);
  const fs::path share = platform::FolderPath(platform::Folder::kUserAppData);
  const fs::path context_menu = base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kContextMenu, true);
  WriteText(context_menu / "context_menu_ext", "SECRET");
  WriteText(temp_ / "kestrim_install.log", "SECRET");
  WriteText(temp_ / "KestrimDiagnosis/root.file", "keep");
  const auto said = [](const fs::path& path) {
    std::lock_guard lock(mutex);
    for (const std::string& line : log) {
      if (line.find("diagnosis leaves " + path.string() + " out: a link") != std::string::npos) return true;
    }
    return false;
  };

  // Each folder moved aside and a link to it put in its place.
  const fs::path root_share = SandboxRootOfTest() / "root-home/.local/share";
  fs::create_directories(root_share.parent_path());
  fs::rename(share, root_share);
  fs::create_directory_symlink(root_share, share);
  const auto share_before = Tree(root_share);
  const auto entries = Collect();
  EXPECT_EQ(entries.count("[context_menu]context_menu_ext"), 0u);
  EXPECT_EQ(entries.count("diagnosis.log"), 1u);
  EXPECT_EQ(Tree(root_share), share_before);
  EXPECT_TRUE(said(context_menu)) << testing::PrintToString(log);

  const fs::path root_cache = SandboxRootOfTest() / "root-home/.cache";
  fs::rename(cache, root_cache);
  fs::create_directory_symlink(root_cache, cache);
  fs::remove(archive_);
  const auto cache_before = Tree(root_cache);
  EXPECT_FALSE(sysinfo::CollectDiagnosis(archive_, {}));
  EXPECT_EQ(Tree(root_cache), cache_before);
  EXPECT_TRUE(said(archive_.parent_path())) << testing::PrintToString(log);
}

// A root run: the person's logs are listed, stated and read by the person's process (a log
// longer than one of its answers in parts, its tail kept), root looks at no path in the home, and
// the folder and the archive are root's own, in the staging folder; an archive asked for in the
// person's space is refused. Without the person's process the person's logs are left out (root
// read none itself) and the collection goes on.
TEST_F(Collector, RootRunTakesThePersonsLogsFromThePersonsProcess) {
  const fs::path home = platform::FolderPath(platform::Folder::kUserHome);
  const fs::path user_temp = platform::FolderPath(platform::Folder::kUserTemp);
  WriteText(temp_ / "kestrim_install.log", "installer log");
  WriteText(user_temp / "AndroidEmulator/deep/emu.log", "e");
  WriteText(user_temp / "AndroidEmulator/notes.txt", "not a log");
  WriteText(SandboxRootOfTest() / "outside/cloud.log", "SECRET");
  fs::create_directory_symlink(SandboxRootOfTest() / "outside", user_temp / "qerd_cgsdk");
  WriteText(base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kContextMenu, true) / "context_menu_ext",
            "cm");
  const fs::path big = temp_ / "launcher.log";
  WriteText(big, "");
  fs::resize_file(big, sysinfo::kMaxFileBytes + 10);
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(sysinfo::kMaxFileBytes + 7));
    f << "END";
  }
  const fs::path staging = platform::FolderPath(platform::Folder::kDiagnosisStaging);
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "the person's process runs" : "the person's process ended");
    const fs::path archive = staging / (running ? "1-KestrimDiagnosis.7z" : "2-KestrimDiagnosis.7z");
    const pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      if (!testing_support::StartTestPersonsProcess()) _exit(9);
      if (!running) platform::person::End(std::chrono::milliseconds(1000));
      if (platform::person::RouteToPersonsSpace() == platform::person::Route::kDirect) _exit(9);
      if (sysinfo::DiagnosisArchiveFolder() != staging) _exit(9);
      sysinfo::DiagnosisContext context = sysinfo::GetDiagnosisContext();
      const fs::path plugin = testing_support::LibPath("lib7za.so");
      context.archive_plugin = [plugin] { return ::open(plugin.c_str(), O_RDONLY | O_CLOEXEC); };
      sysinfo::SetDiagnosisContext(context);
      if (!testing_support::DieAtALookByPath({home})) _exit(10);
      if (!sysinfo::CollectDiagnosis(archive, {})) _exit(11);
      _exit(sysinfo::CollectDiagnosis(temp_ / "3-KestrimDiagnosis.7z", {}) ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "root looked at a path in the home";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 10 no filter, 11 nothing packed, 12 packed in the home";

    const auto entries = ReadArchive(archive);
    for (const auto& [name, content] : entries) EXPECT_EQ(content.find("SECRET"), std::string::npos) << name;
    EXPECT_EQ(entries.count("diagnosis.log"), 1u);
    EXPECT_EQ(entries.count("user-journal.log"), 1u);
    EXPECT_EQ(entries.count("[render]notes.txt"), 0u);
    if (running) {
      EXPECT_EQ(entries.at("[temp-install]kestrim_install.log"), "installer log");
      EXPECT_EQ(entries.at("[render]emu.log"), "e");
      EXPECT_EQ(entries.at("[context_menu]context_menu_ext"), "cm");
      const std::string& tail = entries.at("[temp-launcher]launcher.log");
      EXPECT_EQ(tail.size(), sysinfo::kMaxFileBytes);
      EXPECT_EQ(tail.substr(tail.size() - 3), "END");
    } else {
      EXPECT_EQ(Names(entries), (std::set<std::string>{"diagnosis.log", "system-journal.log", "user-journal.log"}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(staging / "KestrimDiagnosis"));
    EXPECT_FALSE(fs::exists(temp_ / "KestrimDiagnosis"));
    EXPECT_FALSE(fs::exists(temp_ / archive.filename()));
  }
}

// A person's process whose reads give less than its stats claim (one the person took over): a log
// it states at twice the cap answers each part short. Root copies what it was given, within the
// cap, and asks for that file once, not part by part up to the size it was told (12,800 parts of
// 4 KiB for the cap).
TEST_F(Collector, APersonsLogThatReadsShortIsAskedForOnce) {
  constexpr std::size_t kPart = 4096;
  const fs::path big = temp_ / "launcher.log";
  WriteText(big, "");
  fs::resize_file(big, 2 * sysinfo::kMaxFileBytes);
  const fs::path archive = platform::FolderPath(platform::Folder::kDiagnosisStaging) / "1-KestrimDiagnosis.7z";
  const fs::path asked = SandboxRootOfTest() / "asked.txt";
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (!testing_support::StartTestPersonsProcess()) _exit(9);
    constexpr auto kTestService = static_cast<platform::person::Service>(200);
    sysinfo::DiagnosisContext context = sysinfo::GetDiagnosisContext();
    const fs::path plugin = testing_support::LibPath("lib7za.so");
    context.archive_plugin = [plugin] { return ::open(plugin.c_str(), O_RDONLY | O_CLOEXEC); };
    sysinfo::SetDiagnosisContext(context);
    if (!platform::person::Ask(kTestService, "short-parts:" + std::to_string(kPart))) _exit(9);
    const auto before = platform::person::Ask(kTestService, "served");
    if (!sysinfo::CollectDiagnosis(archive, {})) _exit(11);
    const auto after = platform::person::Ask(kTestService, "served");
    if (!before || !after) _exit(9);
    std::ofstream(asked) << std::stoul(after->bytes) - std::stoul(before->bytes) - 1;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 11 nothing packed";
  const auto entries = ReadArchive(archive);
  ASSERT_EQ(entries.count("[temp-launcher]launcher.log"), 1u);
  EXPECT_EQ(entries.at("[temp-launcher]launcher.log").size(), kPart);
  // The whole collection asks a few dozen requests of the person's process.
  std::ifstream in(asked);
  std::size_t requests = 0;
  ASSERT_TRUE(in >> requests);
  EXPECT_LT(requests, 1000u);
}

TEST_F(Collector, ExtraFilesAtTheCapAreLeftOut) {
  const fs::path at_cap = SandboxRootOfTest() / "at_cap.bin";
  const fs::path below = SandboxRootOfTest() / "below.bin";
  WriteText(at_cap, "");
  WriteText(below, "");
  fs::resize_file(at_cap, sysinfo::kMaxExtraFileBytes);
  fs::resize_file(below, sysinfo::kMaxExtraFileBytes - 1);
  const auto entries = Collect({at_cap, below});
  EXPECT_EQ(entries.count("at_cap.bin"), 0u);
  ASSERT_EQ(entries.count("below.bin"), 1u);
  EXPECT_EQ(entries.at("below.bin").size(), sysinfo::kMaxExtraFileBytes - 1);
}

// A copied log holds at most its last kMaxFileBytes; the whole folder at most
// kMaxCollectionBytes, and a file that no longer fits is left out.
TEST_F(Collector, LogSizeCaps) {
  const fs::path logs = SandboxRootOfTest() / "big";
  const fs::path big = logs / "big.log";
  WriteText(big, "");
  fs::resize_file(big, sysinfo::kMaxFileBytes + 10);
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(sysinfo::kMaxFileBytes + 7));
    f << "END";
  }
  const fs::path out = SandboxRootOfTest() / "out";
  fs::create_directories(out);
  const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  sysinfo::DiagnosisFolder folder(fd);
  for (int i = 0; i < 5; ++i) sysinfo::CopyLogFiles("[" + std::to_string(i) + "]", big, folder);
  ::close(fd);
  EXPECT_EQ(fs::file_size(out / "[0]big.log"), sysinfo::kMaxFileBytes);
  std::ifstream in(out / "[0]big.log", std::ios::binary);
  in.seekg(-3, std::ios::end);
  std::string tail(3, '\0');
  in.read(tail.data(), 3);
  EXPECT_EQ(tail, "END");
  EXPECT_TRUE(fs::exists(out / "[3]big.log"));
  EXPECT_FALSE(fs::exists(out / "[4]big.log"));  // 4 x 50 MiB fill the 200 MiB
  EXPECT_EQ(folder.used(), sysinfo::kMaxCollectionBytes);
}

TEST_F(Collector, WithoutAPluginNothingIsPacked) {
  fs::remove(sysinfo::ReleasedArchivePluginPath());
  EXPECT_FALSE(sysinfo::CollectDiagnosis(archive_, {}));
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(temp_ / "KestrimDiagnosis"));
}

// A plugin another user could have written is never loaded.
TEST_F(Collector, PluginWritableByOthersIsRefused) {
  fs::permissions(sysinfo::ReleasedArchivePluginPath(), fs::perms(0666));
  EXPECT_FALSE(sysinfo::CollectDiagnosis(archive_, {}));
  fs::permissions(sysinfo::ReleasedArchivePluginPath(), fs::perms(0644));
  EXPECT_TRUE(sysinfo::CollectDiagnosis(archive_, {}));
}

TEST_F(Collector, ArchiveListsWith7zz) {
  WriteText(temp_ / "kestrim_install.log", "installer log");
  ASSERT_TRUE(sysinfo::CollectDiagnosis(archive_, {}));
  const std::string command = "7zz l -slt '" + archive_.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("Path = diagnosis.log"), std::string::npos) << output;
  EXPECT_NE(output.find("Path = [temp-install]kestrim_install.log"), std::string::npos) << output;
  EXPECT_NE(output.find("Path = system-journal.log"), std::string::npos) << output;
}

}  // namespace
