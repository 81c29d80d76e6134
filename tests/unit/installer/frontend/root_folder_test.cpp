// The install folder chosen in the window, against a stand-in UI process: root takes only a
// folder that sits in a tree nobody else can change, says why when it does not, makes nothing
// while checking, and makes the folder when the install starts, checked again then, so a folder
// swapped after its check installs nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "installer/dialog/dialog_services.h"
#include "installer/flow/install.h"
#include "installer/flow/install_state.h"
#include "installer/frontend/ui_window_front_end.h"
#include "installer/frontend/window_records.h"
#include "platform/file/person_reach.h"
#include "installer/global_config.h"
#include "tests/support/access_acl.h"
#include "tests/support/flow/flow_fakes.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadText;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

// Every entry below `folder`, with its owner and mode: what a step made shows as a difference.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    tree[it->path().string()] = fmt::format("{}:{}:{:o}", st.st_uid, st.st_gid, st.st_mode);
  }
  return tree;
}

fs::path Folder(const fs::path& path, unsigned mode) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode));
  return path;
}

// A folder the person may pick, laid out below `base`; `passes` when root may install there.
struct Layout {
  const char* name;
  bool passes;
  bool needs_root;  // another owner
  std::function<fs::path(const fs::path& base)> make;  // returns the picked folder
  bool acl = false;  // needs a file system that keeps ACLs
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"a good root folder", true, false, [](const fs::path& base) { return Folder(base / "apps", 0755); }},
      {"missing below a root folder", true, false,
       [](const fs::path& base) { return Folder(base / "etc", 0755) / "nologin"; }},
      {"below another user's folder", false, true,
       [](const fs::path& base) {
         const fs::path home = Folder(base / "home", 0755);
         EXPECT_EQ(chown(home.c_str(), 65534, 65534), 0);
         return home / "apps";
       }},
      {"a group-writable step", false, false,
       [](const fs::path& base) {
         const fs::path shared = Folder(base / "shared", 0775);
         if (geteuid() == 0) {
           EXPECT_EQ(chown(shared.c_str(), 0, 65534), 0);  // root's own group would pass
         }
         return Folder(shared / "apps", 0755);
       }},
      {"an others-writable step", false, false,
       [](const fs::path& base) { return Folder(base / "open", 0757) / "apps"; }},
      {"sticky like /tmp", false, false, [](const fs::path& base) { return Folder(base / "tmp", 01777) / "apps"; }},
      {"a link on the way", false, false,
       [](const fs::path& base) {
         Folder(base / "real/apps", 0755);
         fs::create_directory_symlink(base / "real", base / "link");
         return base / "link/apps";
       }},
      // "drwxrwxr-x+ root root", as an ACL that lets a user write /opt shows.
      {"a user's write through the ACL", false, true,
       [](const fs::path& base) {
         const fs::path opt = Folder(base / "opt", 0755);
         EXPECT_EQ(chown(opt.c_str(), 0, 0), 0);
         EXPECT_TRUE(testing_support::SetAccessAcl(opt, {{ACL_USER, 7, 65534}}, 7));
         return opt;
       },
       true},
      // "drwxr-xr-x+ root root" with only a default ACL: what root's programs make below gets
      // the user's write.
      {"a user's write in the default ACL", false, false,
       [](const fs::path& base) {
         const fs::path opt = Folder(base / "opt", 0755);
         EXPECT_TRUE(testing_support::SetDefaultAcl(opt, {{ACL_USER, 7, testing_support::OtherUser()}}, 7));
         return opt;
       },
       true},
  };
  return layouts;
}

// Lays out `layout` in a fresh folder of its own; the picked folder.
fs::path Lay(const Layout& layout, const std::string& test) {
  const fs::path base = Folder(Root() / test / layout.name, 0755);
  Folder(base.parent_path(), 0755);
  return layout.make(base);
}

// The log's messages as they are written (the file is written by a thread of its own).
std::mutex g_log_mutex;
std::string g_log;

std::string LogText() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

using testing_support::Count;

// The stand-in UI process: takes the window, asks root to check `picked`, writes root's answer
// to `told`, runs `between` (Python), then starts the install in `picked`/Kestrim and exits.
fs::path WriteStandIn(const fs::path& picked, const fs::path& told, const std::string& between) {
  static int count = 0;
  const fs::path script = Root() / ("stand-in-ui-" + std::to_string(++count));
  const json start = {{"kind", "start"},
                      {"install_dir", (picked / "Kestrim").string()},
                      {"create_desktop_link", 0},
                      {"create_start_menu_link", 0},
                      {"auto_start_market", 1},
                      {"desktop_link_checked", 0},
                      {"agreement_accepted", 1}};
  std::ofstream out(script);
  out << "#!/usr/bin/python3\nimport json, os, socket\n"
      << "link = socket.socket(fileno=3)\nlink.recv(1 << 20)\n"
      << "link.send(json.dumps({'kind': 'check_folder', 'path': " << json(picked.string()).dump() << "}).encode())\n"
      << "while True:\n"
      << "    told = json.loads(link.recv(1 << 20))\n"
      << "    if told.get('kind') == 'folder_checked': break\n"
      << "open(" << json(told.string()).dump() << ", 'w').write(json.dumps(told))\n"
      << between << "\n"
      << "link.send(" << json(start.dump()).dump() << ".encode())\n"
      << "link.send(b'{\"kind\":\"exit\"}')\n";
  out.close();
  chmod(script.c_str(), 0755);
  return script;
}

class RootFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GlobalConfig& c = GetGlobalConfig();
    c.install_config.app_id = "";
    c.sdk_product = "sdk_test";
    c.install_action = 2;
    c.full_install = true;
    c.install_ui = 0;
    c.flags = 0;
    c.error_code = 0;
    c.install_config.channel_id = 3001;
    c.install_config.client_type = -1;
    c.preferred_ssd_letter.clear();
    c.data_dir = Root() / "var/lib/KestrimData";
    c.component_dir.Set(c.data_dir / "Component");
    c.install_dir.Set(DefaultFolder());
    SetInstallStateSaver([](const PackageStateRecord&) { return true; });
    dialog::DialogServices dialogs;
    dialogs.send_cancel_install = [] {};
    dialog::SetDialogServices(std::move(dialogs));
    info.version = "5.1.0.2";
    base::GetAppLogger().Forward([](const std::string& message) {
      std::lock_guard lock(g_log_mutex);
      g_log += message + "\n";
    });
  }
  void TearDown() override {
    UiProcess::SetProgramForTest({});
    dialog::SetDialogServices({});
    SetInstallStateSaver({});
  }

  static fs::path DefaultFolder() { return Root() / "opt/Quorvix/Kestrim"; }
  static fs::path SetupRecord() { return Root() / "setup.args"; }
  static std::string Log() { return LogText(); }

  // One window over the stand-in: what root told it about `picked` (the folder_checked record)
  // and the folder the start asked root to install into ("" keeps the configured one).
  json Window(const fs::path& picked, const std::string& between = "") {
    const fs::path told = Root() / "told.json";
    fs::remove(told);
    UiProcess::SetProgramForTest(WriteStandIn(picked, told, between));
    std::string failure;
    std::unique_ptr<UiProcess> ui = UiProcess::Start(failure);
    EXPECT_TRUE(ui) << failure;
    if (!ui) return {};
    WindowServices s;
    s.fetch_feedback_group = [](const std::string&) { return data::PellowGroupCfg{}; };
    s.uninstall = [] {};
    s.send_installer_state = [](const std::string&, const std::string&, std::optional<int32_t>) {};
    s.has_flow = [] { return true; };
    s.end_run = [] {};
    // As the run's own start: the chosen folder goes into the configuration.
    s.start_install = [this](const WindowChoices& choices) {
      started_with = choices.install_dir;
      if (!choices.install_dir.empty()) GetGlobalConfig().install_dir.Set(choices.install_dir);
    };
    platform::volumes::Volume volume;
    volume.mount_point = Root();
    volume.fs_type = "ext4";
    volume.bus = "nvme";
    s.disk_facts = std::make_shared<platform::volumes::FixtureDiskFacts>(std::vector{volume});
    started_with = "unset";
    auto front = UiWindowFrontEnd::Create(std::move(ui), std::move(s));
    front->Exec();
    return json::parse(ReadText(told), nullptr, false);
  }

  // The install stage with one client component whose "Setup.exe" records its arguments.
  int32_t Install() {
    fs::remove(SetupRecord());
    GlobalConfig& config = GetGlobalConfig();
    config.error_code = 0;
    std::vector<testing_support::ArchiveEntry> entries = testing_support::ClientKeyFiles();
    entries.push_back(testing_support::SetupScript(SetupRecord(), 0));
    fs::create_directories(config.component_dir.Get());
    testing_support::Write7z(config.component_dir.Get() / "Kestrim.7z", entries);
    info.components = {{0, ComponentType::kClient, "Kestrim", "", "", "1.0"}};
    InstallServices services;
    services.oem_get = [this](uint64_t) { return std::optional<data::ClientUpdateInfo>(info); };
    services.update_oem_counter = [](const std::string&) { return true; };
    ::Install flow(std::make_shared<testing_support::RecordingFrontEnd>(), services);
    flow.set_sleeper([](std::chrono::milliseconds) {});
    return flow.Main();
  }

  data::ClientUpdateInfo info;
  fs::path started_with;
};

// Each folder through check_folder and start: what the window is told, that the check made
// nothing, where the start installs and how the run ends.
TEST_F(RootFolderTest, OnlyAFolderInARootTreeIsTakenAndTheCheckMakesNothing) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    if (layout.needs_root && geteuid() != 0) {
      std::cout << "skipped \"" << layout.name << "\": another owner needs root\n";
      continue;
    }
    if (layout.acl && !testing_support::AclsKept(layout.name)) continue;
    GetGlobalConfig().install_dir.Set(DefaultFolder());
    const fs::path picked = Lay(layout, "window");
    const fs::path install_dir = picked / "Kestrim";
    const fs::path base = Root() / "window" / layout.name;
    const auto before = Tree(base);
    const std::size_t refusals_before = Count(Log(), "install folder " + install_dir.string() + " refused: ");

    const json told = Window(picked);
    ASSERT_TRUE(told.is_object());
    EXPECT_EQ(told.value("usable", false), true) << told.dump();
    EXPECT_EQ(told.value("install_dir", "?"), layout.passes ? install_dir.string() : "") << told.dump();
    EXPECT_EQ(told.value("advice", -1), static_cast<int>(layout.passes ? FolderCheck::Advice::kNone
                                                                       : FolderCheck::Advice::kChangeable));
    EXPECT_EQ(Tree(base), before) << "the check made something";
    EXPECT_EQ(Count(Log(), "install folder " + install_dir.string() + " refused: ") - refusals_before,
              layout.passes ? 0u : 1u)
        << Log();
    // A refused folder is not set: the start keeps the configured one.
    EXPECT_EQ(started_with, layout.passes ? install_dir : fs::path());

    EXPECT_EQ(Install(), 0) << GetGlobalConfig().error_message.Get();
    const fs::path installed = layout.passes ? install_dir : DefaultFolder();
    EXPECT_EQ(GetGlobalConfig().install_dir.Get(), installed);
    struct stat st {};
    ASSERT_EQ(lstat(installed.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (!layout.passes) {
      EXPECT_EQ(Tree(base), before) << "root made something in a refused folder";
    }
  }
}

// A folder given straight to the install (a start whose check is long past, a configured
// folder): the install stage makes it only in a tree that passes then. A refusal ends the run
// with the code of a failed install, logs the folder and the step once, makes and runs nothing
// and removes nothing already there.
TEST_F(RootFolderTest, TheInstallMakesTheInstallFolderOnlyInARootTree) {
  Folder(DefaultFolder() / "Application", 0755);
  std::ofstream(DefaultFolder() / "Application/installed.txt") << "an earlier install";
  for (const Layout& layout : Layouts()) {
    if (layout.passes || (layout.needs_root && geteuid() != 0)) continue;
    if (layout.acl && !testing_support::AclsKept(layout.name)) continue;
    SCOPED_TRACE(layout.name);
    const fs::path install_dir = Lay(layout, "start") / "Kestrim";
    const fs::path base = Root() / "start" / layout.name;
    const auto before = Tree(base);
    GetGlobalConfig().install_dir.Set(install_dir);
    const std::size_t refusals_before = Count(Log(), "folder " + install_dir.string() + " refused: ");

    EXPECT_EQ(Install(), kInstSetupFailed);
    EXPECT_EQ(Tree(base), before);
    EXPECT_FALSE(fs::exists(SetupRecord())) << "a program ran";
    const std::string log = Log();
    EXPECT_EQ(Count(log, "folder " + install_dir.string() + " refused: ") - refusals_before, 1u) << log;
    // The line names the step that failed, the picked folder or one above it.
    const std::string line = log.substr(log.rfind("folder " + install_dir.string() + " refused: "));
    const std::string why = line.substr(0, line.find('\n'));
    EXPECT_NE(why.find(base.string() + "/"), std::string::npos) << why;
    EXPECT_TRUE(fs::exists(DefaultFolder() / "Application/installed.txt"));
  }

  // The data folder below a folder others can write: the archive is neither extracted nor run,
  // and an earlier extraction stays.
  GlobalConfig& config = GetGlobalConfig();
  config.install_dir.Set(DefaultFolder());
  config.data_dir = Folder(Root() / "start/open-data", 0777) / "KestrimData";
  config.component_dir.Set(config.data_dir / "Component");
  Folder(config.component_dir.Get() / "Kestrim", 0755);
  std::ofstream(config.component_dir.Get() / "Kestrim/earlier.txt") << "x";
  EXPECT_EQ(Install(), kInstExtractFailed);
  EXPECT_FALSE(fs::exists(SetupRecord()));
  EXPECT_TRUE(fs::exists(config.component_dir.Get() / "Kestrim/earlier.txt"));
  EXPECT_EQ(Count(Log(), "folder " + config.component_dir.Get().string() + " refused: "), 1u) << Log();
}

// The folder passed its check, then the person swaps it before the start: for a link to a folder
// of root's, or for a folder of another user. The start takes it (it was checked), the install
// refuses it on its descriptors, and nothing is made or run below what now stands there.
TEST_F(RootFolderTest, AFolderSwappedAfterItsCheckInstallsNothing) {
  const struct {
    const char* name;
    bool needs_root;
  } swaps[] = {{"link", false}, {"foreign", true}};
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    if (swap.needs_root && geteuid() != 0) {
      std::cout << "skipped the swap for a folder of another user: needs root\n";
      continue;
    }
    GetGlobalConfig().install_dir.Set(DefaultFolder());
    const fs::path base = Folder(Root() / "swap" / swap.name, 0755);
    const fs::path picked = Folder(base / "apps", 0755);
    const fs::path target = Folder(base / "target", 0755);
    const std::string between =
        std::string("os.rename(") + json(picked.string()).dump() + ", " + json((base / "checked").string()).dump() +
        ")\n" +
        (std::string(swap.name) == "link"
             ? "os.symlink(" + json(target.string()).dump() + ", " + json(picked.string()).dump() + ")"
             : "os.mkdir(" + json(picked.string()).dump() + ")\nos.chown(" + json(picked.string()).dump() +
                   ", 65534, 65534)");

    const json told = Window(picked, between);
    EXPECT_EQ(told.value("install_dir", ""), (picked / "Kestrim").string()) << told.dump();
    EXPECT_EQ(started_with, picked / "Kestrim");
    const auto before = Tree(base);

    EXPECT_EQ(Install(), kInstSetupFailed);
    EXPECT_EQ(Tree(base), before) << "root made something after the swap";
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(SetupRecord())) << "a program ran";
    EXPECT_EQ(Count(Log(), "folder " + (picked / "Kestrim").string() + " refused: " + picked.string()), 1u) << Log();
  }
}

}  // namespace

namespace {

// The folder check answers for the person, not for root: beyond a folder the person cannot
// search, a file, a link, a FIFO, a folder and a missing name get one answer and one log text,
// with nothing of what stands there; where the person can search, the answers are the rule's.
TEST_F(RootFolderTest, BeyondAFolderThePersonCannotSearchEveryNameAnswersAlike) {
  const platform::Person stranger{testing_support::OtherUser(), testing_support::OtherUser(), {}};
  const platform::Person member{testing_support::OtherUser(), testing_support::OtherUser(), {::getegid()}};
  const bool acls = testing_support::AclsKept("the ACL cases");
  struct Case {
    const char* name;
    unsigned mode;
    const platform::Person& person;
    bool reaches;
    std::vector<testing_support::AclEntry> acl = {};  // set with mask 7 when not empty
  };
  const std::vector<Case> cases = {
      {"others may not search", 0700, stranger, false},
      {"others may search", 0701, stranger, true},
      {"the person's group may search", 0710, member, true},
      {"a group the person is not in may search", 0710, stranger, false},
      {"the ACL lets the person search", 0700, stranger, true,
       {{ACL_USER, ACL_EXECUTE, stranger.uid}, {ACL_GROUP_OBJ, 0, 0}, {ACL_OTHER, 0, 0}}},
      {"the ACL keeps the person out", 0705, stranger, false, {{ACL_USER, 0, stranger.uid}}},
  };
  const json unusable = window_records::FolderCheckRecord(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.acl.empty() && !acls) continue;
    const fs::path folder = Folder(Root() / "reach" / c.name, 0755);
    Folder(folder / "elsewhere", 0755);
    std::ofstream(folder / "secret.txt") << "x";
    fs::create_directory_symlink(folder / "elsewhere", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    Folder(folder / "sub", 0755);
    fs::permissions(folder, fs::perms(c.mode));
    if (!c.acl.empty()) {
      ASSERT_TRUE(testing_support::SetAccessAcl(folder, c.acl, 7));
    }

    WindowServices s;
    platform::volumes::Volume volume;
    volume.mount_point = Root();
    volume.fs_type = "ext4";
    volume.bus = "nvme";
    s.disk_facts = std::make_shared<platform::volumes::FixtureDiskFacts>(std::vector{volume});
    s.person = std::make_shared<const platform::Person>(c.person);
    s = CompleteWindowServices(std::move(s), {}, {});
    // What the rule answers where the person sees: nothing to advise for a file or a FIFO, a
    // link refused as changeable, a folder and a missing name taken.
    const std::pair<const char*, std::optional<FolderCheck::Advice>> names[] = {
        {"secret.txt", std::nullopt}, {"fifo", std::nullopt}, {"link", FolderCheck::Advice::kChangeable},
        {"sub", FolderCheck::Advice::kNone}, {"nothere", FolderCheck::Advice::kNone}};
    for (const auto& [name, advice] : names) {
      SCOPED_TRACE(name);
      const std::size_t seen = Log().size();
      const json told = window_records::FolderCheckRecord(s.check_folder(folder / name));
      const std::string log = Log().substr(seen);
      const std::string install_dir = (folder / name / "Kestrim").string();
      if (!c.reaches) {
        EXPECT_EQ(told, unusable);
        EXPECT_EQ(log, "install folder chosen: " + (folder / name).string() + "\ninstall folder " + install_dir +
                           " refused: the person cannot reach it\n");
        continue;
      }
      EXPECT_EQ(told.value("usable", false), advice.has_value()) << told.dump();
      if (advice) {
        EXPECT_EQ(told.value("advice", -1), static_cast<int>(*advice)) << told.dump();
      }
      EXPECT_EQ(log.find("cannot reach"), std::string::npos) << log;
    }
    fs::permissions(folder, fs::perms(0755));
  }
}

}  // namespace
