// Shell integration: the firewall rule store, the URL scheme, the ".apk" association and the
// store shortcuts, as the registry (kestrim-reg export) and the desktop files show them.
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/registry_mark.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/shell/apk_association.h"
#include "installer/shell/desktop_files.h"
#include "installer/shell/firewall_rule.h"
#include "installer/shell/shortcut.h"
#include "installer/shell/url_protocol.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/mime_apps.h"
#include "platform/folders.h"
#include "tests/support/access_acl.h"
#include "tests/support/install/registry_export.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;
using base::Hive;
using testing_support::ExportedValue;
using testing_support::ExportRegistry;

using testing_support::ReadText;
using testing_support::WriteText;

// Each test starts from an install folder recorded in the machine hive and a launcher script
// written under it; later cases call WriteLauncher again to undo what an earlier case spoiled.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init comes first: the product key written below is read from the paths object it fills.
    base::ProductPaths::Instance().Init("Kestrim");
    // An install folder with a blank shows which commands quote the launcher.
    const fs::path install = testing_support::SandboxRootOfTest() / "opt/My Apps/Kestrim";
    // LauncherPath is taken after this write, and the assertion below checks that it picked up the
    // folder with the blank, so tests that look for a quoted launcher really exercise quoting.
    ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                                           "InstallPath", install.string()));
    launcher_ = installer::shell::LauncherPath().string();
    ASSERT_NE(launcher_.find("My Apps"), std::string::npos);
    // The launcher as "Setup.exe" leaves it: what starts it is written only for it.
    WriteLauncher();
  }
  // Puts back a launcher that passes the root-only rule: a plain script, mode 0755, in a folder of
  // mode 0755.
  void WriteLauncher() const {
    // Removing first drops a link, ACL or mode left by an earlier case; remove deletes a link
    // itself, not the file it points to.
    fs::remove(launcher_);
    WriteText(launcher_, "#!/bin/sh\nexit 0\n");
    fs::permissions(launcher_, fs::perms(0755));
    // The folder is reset too, since one case opens it to everyone.
    fs::permissions(fs::path(launcher_).parent_path(), fs::perms(0755));
  }
  // Kept as a string because the registry values and Exec lines are compared as text.
  std::string launcher_;
};

// --- firewall rule ---------------------------------------------------------------------------

TEST_F(ShellTest, FirewallRuleIsAddedRepairedReplacedAndRemoved) {
  // Every case below reads and writes this one key, derived from the rule's display name.
  const std::string key = installer::shell::FirewallRuleKey("Kestrim Installer");
  const std::string full = "HKEY_LOCAL_MACHINE\\" + key;
  // Exports the key afresh on each call so it sees what the last step left; a missing key or value
  // gives nullopt.
  const auto value = [&](const char* name) {
    const auto tree = ExportRegistry("HKLM\\" + key);
    return tree ? ExportedValue(*tree, full, name) : std::nullopt;
  };
  const struct {
    const char* what;
    // Runs after the key is wiped and before EnsureFirewallRule, to leave the state the case
    // names.
    std::function<void()> before;
  } cases[] = {
      {"missing rule", [] {}},
      {"rule for another program, disabled",
       [&] {
         // Wrong program and a QWORD Enabled of 0: both must end up overwritten with the
         // installer's path and 1.
         base::RegWriteStringAsUser(Hive::kLocalMachine, key, "ApplicationName", "/usr/bin/other");
         base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "Enabled", 0);
       }},
      // An application name that cannot be read fails the repair: the rule is made anew.
      {"unreadable rule",
       [&] {
         // Raw DWORDs where a string is read, plus an extra value; Stale being gone afterwards
         // shows the key was made anew rather than patched.
         platform::registry::Key k;
         platform::registry::Key::Create(Hive::kLocalMachine, key, &k);
         const uint8_t dword[4] = {1, 0, 0, 0};
         k.SetValue("ApplicationName", platform::registry::kRegDword, dword, 4);
         k.SetValue("Stale", platform::registry::kRegDword, dword, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing but what before() writes.
    base::RegDeleteKeyTreeAsUser(Hive::kLocalMachine, key);
    c.before();
    installer::shell::EnsureFirewallRule("Kestrim Installer", "/opt/kestrim/KestrimInstaller.exe");
    EXPECT_EQ(value("ApplicationName"), nlohmann::json("/opt/kestrim/KestrimInstaller.exe"));
    EXPECT_EQ(value("Enabled"), nlohmann::json(1));
    // No value outside the rule's own survives any case.
    EXPECT_EQ(value("Stale"), std::nullopt);
  }
  // Checked once, on the rule the last case left, which was made from scratch.
  EXPECT_EQ(value("Action"), nlohmann::json(1));
  EXPECT_EQ(value("Profiles"), nlohmann::json(0x7FFFFFFF));

  installer::shell::RemoveFirewallRule("Kestrim Installer");
  // Removal takes the whole key, not just its values.
  EXPECT_EQ(ExportRegistry("HKLM\\" + key), std::nullopt);
}

// --- URL scheme ------------------------------------------------------------------------------

TEST_F(ShellTest, UrlSchemeRegistryValuesAndDefaultHandler) {
  // Another handler and unrelated lines in the machine's list stay.
  const fs::path list = installer::shell::MimeAppsList(Hive::kLocalMachine);
  // The machine list already names a default for another type and an older handler for this scheme
  // under Added Associations.
  WriteText(list, "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\n"
                  "x-scheme-handler/kestrim=old.desktop;\n");

  EXPECT_TRUE(installer::shell::RegisterUrlProtocol("Kestrim", "Kestrim class", launcher_));

  const auto tree = ExportRegistry("HKCR\\Kestrim");
  ASSERT_TRUE(tree);
  const std::string k = "HKEY_CLASSES_ROOT\\Kestrim";
  EXPECT_EQ(ExportedValue(*tree, k, ""), nlohmann::json("Kestrim class"));
  // URL Protocol holds the launcher path itself, unquoted.
  EXPECT_EQ(ExportedValue(*tree, k, "URL Protocol"), nlohmann::json(launcher_));
  // The icon is the launcher with ",1" after it.
  EXPECT_EQ(ExportedValue(*tree, k + "\\DefaultIcon", "DefaultIcon"), nlohmann::json(launcher_ + ",1"));
  EXPECT_TRUE(ExportRegistry("HKCR\\Kestrim\\shell\\open"));  // a key without values
  // Here the launcher is quoted because its path has a blank, and "%1" is quoted as well.
  EXPECT_EQ(ExportedValue(*tree, k + "\\shell\\open\\command", ""), nlohmann::json("\"" + launcher_ + "\" \"%1\""));

  const fs::path entry = installer::shell::ApplicationsFolder(Hive::kLocalMachine) / installer::shell::kUrlHandlerId;
  const std::string text = ReadText(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/kestrim;\n"), std::string::npos) << text;
  // The desktop entry quotes the launcher too and passes the link as %u.
  EXPECT_NE(text.find("Exec=\"" + launcher_ + "\" %u\n"), std::string::npos) << text;
  EXPECT_EQ(platform::desktop::DefaultApplication(list, "x-scheme-handler/kestrim"), installer::shell::kUrlHandlerId);
  const std::string list_text = ReadText(list);
  EXPECT_NE(list_text.find("text/html=firefox.desktop;"), std::string::npos) << list_text;
  // The new handler goes ahead of old.desktop on the same line; the older one is kept behind it.
  EXPECT_NE(list_text.find("x-scheme-handler/kestrim=kestrim-url-handler.desktop;old.desktop;"), std::string::npos)
      << list_text;
}

// The URL handler, the ".apk" handlers and the store's shortcuts start the launcher, for every
// user of the machine or for the person: each is written only while the launcher passes the
// root-only rule, else left out with a log line; the registry values stay, and a shortcut or
// handler left out fails nothing by itself.
TEST_F(ShellTest, EntriesAreWrittenOnlyForALauncherThatPassesTheRule) {
  // A path copy that the spoil lambdas capture by reference.
  const fs::path launcher = launcher_;
  // spoil runs after a fresh launcher is written; passes says whether the entries should then be
  // written; acl marks the case that needs a file system keeping ACLs.
  const struct {
    const char* what;
    std::function<void()> spoil;
    bool passes;
    bool acl = false;
  } cases[] = {
      {"sound", [] {}, true},
      {"missing", [&] { fs::remove(launcher); }, false},
      {"writable by others", [&] { fs::permissions(launcher, fs::perms(0757)); }, false},
      {"a link to a sound program elsewhere", [&] {
         // The link's target is sound, yet a link standing at the launcher's place must still fail
         // the rule.
         const fs::path elsewhere = testing_support::SandboxRootOfTest() / "elsewhere.exe";
         WriteText(elsewhere, "#!/bin/sh\n");
         fs::permissions(elsewhere, fs::perms(0755));
         fs::remove(launcher);
         fs::create_symlink(elsewhere, launcher);
       }, false},
      {"in a folder others may write", [&] { fs::permissions(launcher.parent_path(), fs::perms(0777)); }, false},
      {"writable by a user through its ACL", [&] {
         // An ACL entry granting another user read and write (6), with a mask of 7 so the grant
         // takes effect, while the mode bits still read 0755.
         ASSERT_TRUE(testing_support::SetAccessAcl(launcher, {{ACL_USER, 6, testing_support::OtherUser()}}, 7));
       }, false, true},
  };
  // Client type 0 is one for which the .apk association is written at all (see the tests below).
  ASSERT_TRUE(base::SetClientType(0));
  // Five entries in all: the URL handler, the menu and desktop shortcuts, and the .apk handler in
  // each hive.
  const fs::path url_entry = installer::shell::ApplicationsFolder(Hive::kLocalMachine) / installer::shell::kUrlHandlerId;
  const fs::path menu_entry =
      platform::FolderPath(platform::Folder::kCommonStartMenu) / (std::string(installer::shell::kDefaultShortcutTitle) + ".desktop");
  const fs::path desktop_entry =
      platform::FolderPath(platform::Folder::kDesktop) / (std::string(installer::shell::kDefaultShortcutTitle) + ".desktop");
  std::vector<fs::path> entries = {url_entry, menu_entry, desktop_entry};
  for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    entries.push_back(installer::shell::ApplicationsFolder(hive) / installer::shell::kApkHandlerId);
  }
  // The log is kept so the refusals can be counted once all cases have run.
  base::GetAppLogger().Start("kestrim_install");
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Skipped before refused is counted, so the line count below stays right where ACLs are not
    // kept.
    if (c.acl && !testing_support::AclsKept(c.what)) continue;
    // Cleared so that an entry left by an earlier case cannot pass for one written now.
    for (const fs::path& entry : entries) fs::remove(entry);
    WriteLauncher();
    c.spoil();
    if (!c.passes) ++refused;

    // Registration reports success and keeps the registry value even when its desktop entry is
    // left out.
    EXPECT_TRUE(installer::shell::RegisterUrlProtocol("Kestrim", "Kestrim class", launcher_));
    EXPECT_EQ(ExportedValue(*ExportRegistry("HKCR\\Kestrim"), "HKEY_CLASSES_ROOT\\Kestrim", "URL Protocol"),
              nlohmann::json(launcher_));
    EXPECT_TRUE(installer::shell::RegisterApkAssociation());
    // Of the calls here, only the menu shortcut's result follows the rule; the others still return
    // true.
    EXPECT_EQ(installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutInCommonPrograms, 4), c.passes);
    EXPECT_TRUE(installer::shell::CreateDesktopShortcutAndMark());
    for (const fs::path& entry : entries) {
      // symlink_status counts a link at the entry's place as present without following it.
      EXPECT_EQ(fs::exists(fs::symlink_status(entry)), c.passes) << entry;
    }
  }
  base::GetAppLogger().Stop();
  const std::string log = ReadText(base::GetAppLogger().path());
  std::size_t lines = 0;
  // One such line is expected per refused case, for the URL handler alone; the search restarts one
  // past each hit so each line counts once.
  const std::string line = std::string(installer::shell::kUrlHandlerId) + " not written, its program fails the root-only rule: ";
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, refused) << log;
}

// --- ".apk" association ----------------------------------------------------------------------

TEST_F(ShellTest, ApkAssociationOnlyForClientTypesZeroAndTwo) {
  // Types 1 and 4 get no association: nothing in either hive, and no user list file is made.
  for (int32_t type : {1, 4}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(base::SetClientType(type));
    EXPECT_FALSE(installer::shell::RegisterApkAssociation());
    EXPECT_EQ(ExportRegistry("HKCU\\Software\\Classes"), std::nullopt);
    EXPECT_EQ(ExportRegistry("HKLM\\Software\\Classes\\.apk"), std::nullopt);
    EXPECT_FALSE(fs::exists(installer::shell::MimeAppsList(Hive::kCurrentUser)));
  }
}

TEST_F(ShellTest, ApkAssociationInBothHivesWithDesktopDefaults) {
  ASSERT_TRUE(base::SetClientType(0));
  EXPECT_TRUE(installer::shell::RegisterApkAssociation());

  // The open command leaves the launcher unquoted, as the Windows build writes it.
  const std::string command =
      launcher_ + " --from \"13\" --launch-proc-name \"KestrimStore.exe\" --local-install \"%1\" ";
  // Only the launcher is unquoted; each argument is quoted and the line ends with a space.
  EXPECT_EQ(installer::shell::BuildApkOpenCommand(), command);
  // The icon sits in the component folder, not beside the launcher.
  const fs::path icon = base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, false) / "apk.ico";
  for (const char* hive : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
    SCOPED_TRACE(hive);
    const auto tree = ExportRegistry(std::string(hive) + "\\Software\\Classes");
    ASSERT_TRUE(tree);
    const std::string k = std::string(hive) + "\\Software\\Classes";
    EXPECT_EQ(ExportedValue(*tree, k + "\\.apk", ""), nlohmann::json("Kestrim.apk"));
    EXPECT_EQ(ExportedValue(*tree, k + "\\Kestrim.apk\\DefaultIcon", ""), nlohmann::json(icon.string()));
    EXPECT_EQ(ExportedValue(*tree, k + "\\Kestrim.apk\\shell\\open\\command", ""), nlohmann::json(command));
    // A second verb, under a non-ASCII name, carries the same command.
    EXPECT_EQ(ExportedValue(*tree, k + "\\Kestrim.apk\\shell\\使用澄岚软件坊打开\\command", ""), nlohmann::json(command));
  }
  for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    const fs::path entry = installer::shell::ApplicationsFolder(hive) / installer::shell::kApkHandlerId;
    // Read back, the launcher is one argument despite its blank, and the file placeholder is not
    // among the arguments.
    EXPECT_EQ(platform::desktop::ReadExecArguments(entry),
              (std::vector<std::string>{launcher_, "--from", "13", "--launch-proc-name", "KestrimStore.exe",
                                        "--local-install"}));
    EXPECT_NE(ReadText(entry).find("MimeType=application/vnd.android.package-archive;\n"), std::string::npos);
    EXPECT_EQ(platform::desktop::DefaultApplication(installer::shell::MimeAppsList(hive),
                                                    "application/vnd.android.package-archive"),
              installer::shell::kApkHandlerId);
  }
  // The user's list lives directly in the user config folder.
  EXPECT_EQ(installer::shell::MimeAppsList(Hive::kCurrentUser),
            platform::FolderPath(platform::Folder::kUserConfig) / "mimeapps.list");
  // A second run finds the ProgID in place and still succeeds.
  EXPECT_TRUE(installer::shell::RegisterApkAssociation());
}

// A user's list that cannot be read whole is never replaced: the association then rests on the
// handler entry's MimeType line, and the registration still counts as done.
TEST_F(ShellTest, ApkAssociationLeavesAnUnreadableUserListAlone) {
  ASSERT_TRUE(base::SetClientType(0));
  const fs::path list = installer::shell::MimeAppsList(Hive::kCurrentUser);
  const fs::path elsewhere = testing_support::SandboxRootOfTest() / "elsewhere.list";
  WriteText(elsewhere, "[Default Applications]\ntext/html=firefox.desktop;\n");
  fs::create_directories(list.parent_path());
  // The user's list is a link to another file, so rewriting it would write through to that file.
  fs::create_symlink(elsewhere, list);
  EXPECT_TRUE(installer::shell::RegisterApkAssociation());
  // The link stays in place and its target is unchanged byte for byte.
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(ReadText(elsewhere), "[Default Applications]\ntext/html=firefox.desktop;\n");
  const fs::path entry = installer::shell::ApplicationsFolder(Hive::kCurrentUser) / installer::shell::kApkHandlerId;
  EXPECT_NE(ReadText(entry).find("MimeType=application/vnd.android.package-archive;\n"), std::string::npos);
}

// --- Exec lines ------------------------------------------------------------------------------

TEST(DesktopEntry, ExecArgumentsAreQuotedAndReadBack) {
  // Each argument is quoted, even plain ones; the field code goes last, unquoted.
  EXPECT_EQ(platform::desktop::BuildExecLine({"/opt/a b/KestrimLauncher.exe", "--from", "2"}, "%u"),
            "\"/opt/a b/KestrimLauncher.exe\" \"--from\" \"2\" %u");
  // Traced: the double quote, backquote, dollar sign and backslash each get a backslash before
  // them, the percent sign is doubled, and the whole is wrapped in quotes.
  EXPECT_EQ(platform::desktop::QuoteExecArgument("a\"b`c$d\\e%f"), "\"a\\\"b\\`c\\$d\\\\e%%f\"");

  // Shell syntax, quotes, a percent sign, a line break, a leading blank and an empty argument must
  // each come back as the same single argument.
  const std::vector<std::string> hostile = {"/opt/Kestrim $(touch x)/KestrimLauncher.exe", "--x", "a;b|c&d",
                                            "quote\"back`slash\\", "100%", "two\nlines", " lead", ""};
  platform::desktop::DesktopEntry entry;
  // A line break in the name must not start a key of its own in the file.
  entry.name = "name\nExec=/bin/evil";
  entry.exec = hostile;
  const fs::path file = testing_support::SandboxRootOfTest() / "apps/x.desktop";
  ASSERT_TRUE(platform::desktop::WriteDesktopEntry(file, entry, 0644));
  // The round trip shows that quoting and reading agree for every argument above.
  EXPECT_EQ(platform::desktop::ReadExecArguments(file), hostile);
  // The line break in the name does not make a second key.
  const std::string text = ReadText(file);
  EXPECT_EQ(text.find("\nExec=/bin/evil"), std::string::npos) << text;
}

// --- shortcuts -------------------------------------------------------------------------------

TEST_F(ShellTest, DesktopShortcutNamesLastLnkAndMark) {
  const fs::path desktop = platform::FolderPath(platform::Folder::kDesktop);
  const std::string title = installer::shell::kDefaultShortcutTitle;
  const fs::path own = desktop / (title + ".desktop");

  // Writes the desktop shortcut with source 2, sets the mark and records the title as the last
  // link.
  installer::shell::CreateDesktopShortcutAndMark();
  EXPECT_EQ(platform::desktop::ReadExecArguments(own),
            (std::vector<std::string>{launcher_, "--from", "2", "--launch-proc-name", "KestrimStore.exe"}));
  EXPECT_TRUE(installer::shell::IsOwnShortcut(own));
  // A desktop shortcut is made executable by its owner, unlike the menu entry checked at the end.
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(base::RegistryMark("devav.sdk.desktop_link.mark").IsSet());
  const std::string values_key = base::ProductPaths::Instance().EnvRegistryKey() + "\\Values";
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, values_key, "LastLnk", ""), title);

  // Our own shortcut is simply replaced.
  installer::shell::ShortcutInfo again;
  // A bare file name is resolved against the desktop folder and the full path is written back into
  // link_path.
  again.target = launcher_;
  again.link_path = title + ".desktop";
  // The file already there is our own, so it is replaced rather than placed under another name.
  ASSERT_TRUE(installer::shell::PlaceShortcutOnDesktop(again));
  EXPECT_EQ(again.link_path, own);

  // Client type 4 names the desktop shortcut after the game box; the menu keeps the default.
  ASSERT_TRUE(base::SetClientType(4));
  EXPECT_TRUE(installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutOnDesktop, 2));
  EXPECT_TRUE(fs::exists(desktop / "软件坊：小游戏盒子.desktop"));
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, values_key, "LastLnk", ""), "软件坊：小游戏盒子");
  // The menu entry keeps the default title and carries source 4.
  EXPECT_TRUE(installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutInCommonPrograms, 4));
  const fs::path menu_entry = platform::FolderPath(platform::Folder::kCommonStartMenu) / (title + ".desktop");
  EXPECT_EQ(platform::desktop::ReadExecArguments(menu_entry),
            (std::vector<std::string>{launcher_, "--from", "4", "--launch-proc-name", "KestrimStore.exe"}));
  // A menu entry is a plain file, not a launcher.
  EXPECT_EQ(fs::status(menu_entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ShellTest, ForeignFilesAreNeverReplacedOrDeleted) {
  const fs::path desktop = platform::FolderPath(platform::Folder::kDesktop);
  const std::string title = installer::shell::kDefaultShortcutTitle;
  // The default name, and the alternate name the shortcut falls back to.
  const fs::path name = desktop / (title + ".desktop");
  const fs::path other = desktop / (title + "-手机版.desktop");
  const std::string foreign = "[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/other-app\n";
  // In one case a link to this file stands at the default name; its content must survive.
  const fs::path secret = testing_support::SandboxRootOfTest() / "secret";
  WriteText(secret, "keep");

  const struct {
    const char* what;
    bool link;  // a link at the name instead of a foreign entry
  } cases[] = {{"foreign entry", false}, {"link to another file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty desktop folder.
    fs::remove_all(desktop);
    fs::create_directories(desktop);
    if (c.link) {
      fs::create_symlink(secret, name);
    } else {
      WriteText(name, foreign);
    }
    // The shortcut goes to the "-手机版" name (UTF-8); the file at the name stays as it was.
    EXPECT_TRUE(installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutOnDesktop, 2));
    EXPECT_TRUE(installer::shell::IsOwnShortcut(other));
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(name));
      EXPECT_EQ(ReadText(secret), "keep");
    } else {
      EXPECT_EQ(ReadText(name), foreign);
    }
    // An older shortcut of ours under the other name is replaced.
    EXPECT_TRUE(installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutOnDesktop, 2));
  }

  // Both names taken by foreign files: nothing is written and nothing deleted.
  WriteText(other, foreign);
  // With both names taken by files not ours, the call fails and leaves both untouched.
  EXPECT_FALSE(installer::shell::CreateStoreShortcut(installer::shell::PlaceShortcutOnDesktop, 2));
  EXPECT_EQ(ReadText(other), foreign);
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(ReadText(secret), "keep");
}

}  // namespace
