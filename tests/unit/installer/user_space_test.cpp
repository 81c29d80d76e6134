// What the installer does below the interactive user's home: every writer there, with a link or
// a FIFO planted at each step of its path, changes nothing outside the home folder and never
// blocks; mimeapps.list keeps the user's lines; the desktop folder never leaves home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "installer/flow/unzip_tool.h"
#include "installer/shell/desktop_files.h"
#include "installer/shell/shortcut.h"
#include "installer/auto_continue_install.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/mime_apps.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/person/person.h"
#include "platform/resources.h"
#include "sysinfo/machine_id.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "vantor_sdk/src/report/utils/ini_cache.h"
#include "vantor_sdk/src/report/utils/ini_file.h"
#include "vantor_sdk/src/report/vantor_config.h"

namespace {
namespace fs = std::filesystem;

fs::path Root() { return testing_support::SandboxRootOfTest(); }
fs::path Home() { return Root() / "home"; }

using testing_support::ReadText;
using testing_support::WriteText;

// Every entry below a folder: its kind and, for files, its content.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) {
      what += ":" + std::to_string(static_cast<int>(st.permissions())) + ":" + ReadText(it->path());
    }
    entries[it->path().lexically_relative(folder).string()] = what;
  }
  return entries;
}

struct Writer {
  const char* name;
  fs::path target;  // below home
  std::function<void()> run;
  bool writes = true;       // false: the target is only read
  bool keeps_leaf = false;  // a link, FIFO or second name at the target itself is left alone
};

std::vector<Writer> Writers() {
  platform::desktop::DesktopEntry entry;
  entry.name = "Kestrim";
  entry.exec = {"/opt/Quorvix/KestrimLauncher.exe"};
  return {
      {"log", ".cache/Quorvix/Kestrim/kestrim_install.log",
       [] {
         base::Logger logger;
         logger.Start("kestrim_install");
         logger.Write("line");
         logger.Stop();
       }},
      {"desktop shortcut", "Desktop/Kestrim.desktop",
       [] {
         installer::shell::ShortcutInfo info;
         info.target = "/opt/Quorvix/KestrimLauncher.exe";
         info.link_path = "Kestrim.desktop";
         installer::shell::PlaceShortcutOnDesktop(info);
       }},
      {"menu entry", ".local/share/applications/kestrim-apk-handler.desktop",
       [entry] {
         platform::desktop::WriteDesktopEntry(
             platform::FolderPath(platform::Folder::kUserStartMenu) / "kestrim-apk-handler.desktop", entry, 0644);
       }},
      {"mimeapps.list", ".config/mimeapps.list",
       [] {
         installer::shell::MakeDefaultHandler(base::Hive::kCurrentUser, installer::shell::kApkMimeType,
                                              installer::shell::kApkHandlerId);
       }},
      {"autostart entry", ".config/autostart/KestrimInstaller.desktop", [] { SetInstallerAutoStart(); }},
      {"INI file", ".local/share/Quorvix/vantor_cfg/key.ini",
       [] {
         const fs::path dir = platform::FolderPath(platform::Folder::kUserAppData) / "Quorvix" / "vantor_cfg";
         platform::EnsureUserFolder(dir);
         Vantor::utils::IniWriteValues(dir / "key.ini", {{"section", {{"key", "value"}}}});
       },
       true, true},
      {"log id INI", ".local/share/Quorvix/VantorConfig/key.ini",
       [] {
         VantorConfig config;
         config.app_key = "key";
         Vantor::SetConfigInForce(config);
         platform::EnsureUserFolder(platform::FolderPath(platform::Folder::kUserAppData) / "Quorvix" / "VantorConfig");
         Vantor::NextLogId();
       },
       true, true},
      {"machine-id profile", ".local/share/Quorvix/vantor/GlobalMgr.db",
       [] {
         ZVMacID::HardwareFacts facts;
         facts.cpu_brand = "cpu";
         ZVMacID::MachineId id{};
         ZVMacID::CSeqIDGenerator().Generate(facts, ZVMacID::DefaultProfilePath(), id);
       },
       true, true},
      // Through the person's process (root's run for another person) it is written into memory.
      {"archive plugin", ".cache/Quorvix/Kestrim/install-resources/7za.dll",
       [] {
         static installer::UnzipTool tool;  // kept past the checks: the tool removes its file at its end
         tool.Release(platform::ProductTempFolder() / "install-resources" / "7za.dll");
       },
       platform::person::RouteToPersonsSpace() == platform::person::Route::kDirect},
      {"desktop folder lookup", ".config/user-dirs.dirs",
       [] { platform::FolderPath(platform::Folder::kDesktop); }, false},
  };
}

// A link (to a copy of the rest of the path outside home) or a FIFO at each step of each
// writer's path: the writer neither follows nor waits, and nothing outside home changes. The
// user's own files (INI, profile) are left as the user made them. A second name (hard link) is
// the person's to make: the person's own rights decide what it reaches.
void PlantedLinksAndFifosNeverLeadOutOfHomeOrBlock() {
  ASSERT_TRUE(platform::FindResource("CUSTOM", 103)) << "the test program carries no archive plugin";
  base::ProductPaths::Instance().Init("Kestrim");
  const fs::path outside = Root() / "outside";
  for (const Writer& writer : Writers()) {
    std::vector<fs::path> steps;
    for (fs::path step; const fs::path& part : writer.target) steps.push_back(step /= part);
    for (std::size_t level = 0; level <= steps.size(); ++level) {
      for (const char* kind : {"link", "FIFO"}) {
        const bool fifo = kind == std::string("FIFO");
        const bool leaf = level == steps.size();
        if (level == 0 && kind != std::string("link")) continue;  // level 0: nothing planted
        SCOPED_TRACE(std::string(writer.name) +
                     (level == 0 ? "" : ": " + std::string(kind) + " at " + steps[level - 1].string()));
        fs::remove_all(Home());
        fs::remove_all(outside);
        fs::create_directories(Home());
        fs::create_directories(outside);
        if (level > 0) {
          const fs::path planted = Home() / steps[level - 1];
          fs::create_directories(planted.parent_path());
          if (fifo) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
          } else if (leaf) {
            WriteText(outside / "file", "keep");
            fs::create_symlink(outside / "file", planted);
          } else {
            // Followed, the link would lead to a ready copy of the rest of the path.
            fs::create_directories(outside / writer.target.lexically_relative(steps[level - 1]).parent_path());
            fs::create_directory_symlink(outside, planted);
          }
        }
        const auto before = Snapshot(outside);
        ::alarm(30);  // a writer stalled on a FIFO ends the test here
        writer.run();
        ::alarm(0);
        EXPECT_EQ(Snapshot(outside), before);
        if (level > 0 && leaf && writer.keeps_leaf) {
          const fs::file_status st = fs::symlink_status(Home() / writer.target);
          EXPECT_EQ(st.type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
        }
        if (level == 0 && writer.writes) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Home() / writer.target)));
        }
      }
    }
  }
}

TEST(UserSpace, PlantedLinksAndFifosNeverLeadOutOfHomeOrBlock) { PlantedLinksAndFifosNeverLeadOutOfHomeOrBlock(); }

// The same through the person's process, as root's run for another user writes there.
TEST(UserSpace, PlantedLinksAndFifosNeverLeadThePersonsProcessOutOfHomeOrBlock) {
  std::string failure;
  ASSERT_TRUE(testing_support::StartTestPersonsProcess(&failure)) << failure;
  PlantedLinksAndFifosNeverLeadOutOfHomeOrBlock();
  platform::person::End(std::chrono::seconds(1));
}

// mimeapps.list: ours goes into its group, every line of the user's stays; a list that cannot be
// read whole is left exactly as it is.
TEST(UserSpace, MimeAppsListKeepsTheUsersLines) {
  const fs::path list = Home() / ".config/mimeapps.list";
  const std::string type = "application/vnd.android.package-archive";
  const std::string ours = "kestrim-apk-handler.desktop";
  using Result = platform::desktop::DefaultsResult;
  const struct {
    const char* what;
    std::function<void()> plant;
    Result result;
    std::vector<std::string> user_lines;  // present before, kept after
  } cases[] = {
      {"missing file", [] {}, Result::kSet, {}},
      {"no groups of ours",
       [&] { WriteText(list, "# mine\n[Other]\nkey=value"); },
       Result::kSet,
       {"# mine", "[Other]", "key=value"}},
      {"only the defaults group",
       [&] { WriteText(list, "[Default Applications]\ntext/html=firefox.desktop;"); },
       Result::kSet,
       {"[Default Applications]", "text/html=firefox.desktop;"}},
      {"both groups",
       [&] {
         WriteText(list, "[Added Associations]\n" + type + "=other.desktop;\nimage/png=gimp.desktop;\n\n"
                         "[Default Applications]\n" + type + "=other.desktop;\ntext/html=firefox.desktop;\r\n");
       },
       Result::kSet,
       {"[Added Associations]", "image/png=gimp.desktop;", "[Default Applications]", "text/html=firefox.desktop;\r"}},
      {"a link",
       [&] {
         WriteText(Root() / "elsewhere.list", "[Default Applications]\ntext/html=firefox.desktop;\n");
         fs::create_directories(list.parent_path());
         fs::create_symlink(Root() / "elsewhere.list", list);
       },
       Result::kListUnreadable,
       {}},
      {"oversized",
       [&] { WriteText(list, "[Default Applications]\n" + std::string(300 * 1024, '#') + "\n"); },
       Result::kListUnreadable,
       {}},
      {"a FIFO",
       [&] {
         fs::create_directories(list.parent_path());
         ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
       },
       Result::kListUnreadable,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Home());
    fs::remove(Root() / "elsewhere.list");
    c.plant();
    const auto before = Snapshot(Root());
    EXPECT_EQ(platform::desktop::SetDefaultApplication(list, {type}, ours), c.result);
    if (c.result != Result::kSet) {
      EXPECT_EQ(Snapshot(Root()), before) << "left alone";
      continue;
    }
    std::set<std::pair<std::string, std::string>> in_group;  // (group, line)
    std::string group;
    std::vector<std::string> lines;
    std::istringstream in(ReadText(list));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') group = line;
      in_group.emplace(group, line);
      lines.push_back(line);
    }
    for (const std::string& line : c.user_lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_TRUE(in_group.count({"[Default Applications]", type + "=" + ours + ";"}));
    const std::string added = c.user_lines.empty() || c.what != std::string("both groups")
                                  ? type + "=" + ours + ";"
                                  : type + "=" + ours + ";other.desktop;";
    EXPECT_TRUE(in_group.count({"[Added Associations]", added})) << added;
    EXPECT_EQ(platform::desktop::DefaultApplication(list, type), ours);
  }
}

// The desktop folder named in user-dirs.dirs is used only while it lies inside home.
TEST(UserSpace, DesktopFolderNeverLeavesHome) {
  const fs::path dirs = Home() / ".config/user-dirs.dirs";
  const std::pair<const char*, fs::path> cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", Home() / "Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOME/../outside\"", Home() / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/a/../../outside\"", Home() / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", Home() / "Desktop"},
      {"XDG_DESKTOP_DIR=\"/etc\"", Home() / "Desktop"},
  };
  for (const auto& [line, desktop] : cases) {
    SCOPED_TRACE(line);
    fs::remove_all(Home());
    WriteText(dirs, std::string("# written by xdg-user-dirs-update\n") + line + "\n");
    EXPECT_EQ(platform::FolderPath(platform::Folder::kDesktop).lexically_normal(), desktop.lexically_normal());
  }
}

}  // namespace
