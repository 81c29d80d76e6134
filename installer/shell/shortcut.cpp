/*
 * Writes the store client's shortcuts as desktop entries. StoreShortcut builds the launcher
 * command; CreateStoreShortcut checks the launcher against the root-only rule, for the desktop
 * takes the title and stores it as LastLnk, then hands the info to a placement function, which
 * calls Place to choose the file name before CreateShortcut writes it. Place and
 * RepairDesktopShortcut overwrite only a missing file or one IsOwnShortcut accepts by its first
 * Exec argument.
 */
#include "installer/shell/shortcut.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/process/registry_mark.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/shell/desktop_files.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"

namespace installer::shell {
namespace fs = std::filesystem;
namespace {

bool NothingAt(const fs::path& path) {
  // The person's desktop and menu folders are looked at with the person's own rights
  // (user_space.h: the person's process when root runs for another user), never by root.
  struct stat st {};
  // Any failure of the no-follow stat counts as nothing there; a symbolic link at the name is
  // something and, not being followed, counts as foreign.
  return !platform::StatNoFollow(path, &st);
}

bool Place(const fs::path& folder, ShortcutInfo& info) {
  if (folder.empty()) return false;
  const fs::path name = info.link_path.filename();
  // Only the file name is kept; link_path now holds the full path, which the caller sees even when
  // false is returned.
  info.link_path = folder / name;
  if (NothingAt(info.link_path) || IsOwnShortcut(info.link_path)) return CreateShortcut(info);

  // A foreign file holds the name: the shortcut gets another one, and the foreign file stays.
  const fs::path other = folder / (name.stem().string() + "-手机版" + name.extension().string());
  if (!NothingAt(other) && !IsOwnShortcut(other)) {
    base::WriteLogLine("shortcut names taken by other files: {}", other.string());
    info.link_path = other;
    return false;
  }
  info.link_path = other;
  return CreateShortcut(info);
}

ShortcutInfo StoreShortcut(int32_t from) {
  ShortcutInfo info;
  info.target = LauncherPath();
  info.arguments = base::BuildArgv({{"launch-proc-name", "KestrimStore.exe"}, {"from", std::to_string(from)}});
  // Only a file name here; Place joins it to the folder.
  info.link_path = std::string(kDefaultShortcutTitle) + kShortcutExtension;
  return info;
}

}  // namespace

bool CreateShortcut(const ShortcutInfo& info) {
  platform::desktop::DesktopEntry entry;
  entry.name = info.link_path.stem().string();
  entry.exec = {info.target.string()};
  entry.exec.insert(entry.exec.end(), info.arguments.begin(), info.arguments.end());
  entry.icon = info.icon_location;
  // Launchers on the desktop must be executable to be trusted; menu entries are plain files.
  const bool on_desktop = info.link_path.parent_path() == platform::FolderPath(platform::Folder::kDesktop);
  return platform::desktop::WriteDesktopEntry(info.link_path, entry, on_desktop ? 0755 : 0644);
}

bool IsOwnShortcut(const fs::path& path) {
  const auto args = platform::desktop::ReadExecArguments(path);
  // An unreadable entry or an empty Exec gives false, so the file is treated as foreign.
  return args && !args->empty() && args->front().find("Kestrim") != std::string::npos;
}

bool PlaceShortcutOnDesktop(ShortcutInfo& info) {
  const fs::path desktop = platform::FolderPath(platform::Folder::kDesktop);
  if (desktop.empty()) return false;
  if (!platform::EnsureUserFolder(desktop)) {
    // Walked without following links: a link on the way (one the user made, say) is refused.
    const int error = errno;
    base::WriteLogLine("desktop folder refused, no desktop shortcut: {}, {}", desktop.string(),
                       error == ENOTDIR || error == ELOOP ? "a link or not a folder on its way"
                                                          : std::string(std::strerror(error)));
    return false;
  }
  return Place(desktop, info);
}

bool PlaceShortcutInCommonPrograms(ShortcutInfo& info) {
  return Place(platform::FolderPath(platform::Folder::kCommonStartMenu), info);
}

bool CreateStoreShortcut(const ShortcutPlacement& placement, int32_t from, bool* last_lnk) {
  ShortcutInfo info = StoreShortcut(from);
  if (!EntryProgramPasses(info.target, "store shortcut")) return false;
  // Only from 2 renames the shortcut and writes LastLnk, and it does so before placing, so LastLnk
  // holds the title even when no shortcut is placed.
  if (from == 2) {
    const std::string title = GetShortcutTitle();
    info.link_path = title + kShortcutExtension;
    const bool stored = SaveLastLnk(title);
    if (last_lnk != nullptr) *last_lnk = stored;
  }
  return placement(info);
}

bool CreateDesktopShortcutAndMark() {
  bool last_lnk = true;
  // With no shortcut made, the result is last_lnk: true when the launcher was refused (last_lnk is
  // then never set) or when placing failed after LastLnk was stored; the mark is not set.
  if (!CreateStoreShortcut(PlaceShortcutOnDesktop, 2, &last_lnk)) return last_lnk;
  const base::RegistryMark mark("devav.sdk.desktop_link.mark");
  if (mark.Set()) return last_lnk;
  base::LogRegWriteFail(base::Hive::kCurrentUser, mark.key(), mark.name());
  return false;
}

void RepairDesktopShortcut() {
  const fs::path desktop = platform::FolderPath(platform::Folder::kDesktop);
  if (desktop.empty()) return;
  const std::string title = GetShortcutTitle();
  ShortcutInfo info = StoreShortcut(2);
  // Both the plain title and the second name Place may choose are checked, since either can be our
  // own shortcut.
  for (const std::string& name : {title + kShortcutExtension, title + "-手机版" + kShortcutExtension}) {
    info.link_path = desktop / name;
    if (!IsOwnShortcut(info.link_path)) continue;  // missing, a link or foreign
    const auto args = platform::desktop::ReadExecArguments(info.link_path);
    // A shortcut whose first Exec argument already is this launcher is left as it is.
    if (args && args->front() == info.target.string()) continue;
    if (!EntryProgramPasses(info.target, info.link_path.string())) continue;
    if (CreateShortcut(info)) {
      base::WriteLogLine("desktop shortcut pointed at another launcher, now {}: {}", info.target.string(), name);
    } else {
      base::WriteLogLine("desktop shortcut not repaired: {}", info.link_path.string());
    }
  }
}

std::string GetShortcutTitle() {
  static const std::map<int32_t, std::string> titles{{4, "软件坊：小游戏盒子"}};
  const auto it = titles.find(base::GetClientType());
  // A client type with no entry in the map gets kDefaultShortcutTitle.
  return it == titles.end() ? kDefaultShortcutTitle : it->second;
}

bool SaveLastLnk(const std::string& title) {
  const std::string key = base::ProductPaths::Instance().EnvRegistryKey() + "\\Values";
  if (base::RegWriteStringAsUser(base::Hive::kCurrentUser, key, "LastLnk", title)) return true;
  base::LogRegWriteFail(base::Hive::kCurrentUser, key, "LastLnk");
  return false;
}

}  // namespace installer::shell
