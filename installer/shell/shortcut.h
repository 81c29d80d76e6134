// Shortcuts to the store client: desktop-entry files (".desktop") on the desktop and in the
// machine-wide applications menu, in place of the Windows ".lnk" files.
//
// A shortcut is "our own" when its Exec program contains "Kestrim"; any other file holding the
// shortcut's name is foreign and is never replaced or deleted.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace installer::shell {

inline constexpr const char* kShortcutExtension = ".desktop";
inline constexpr const char* kDefaultShortcutTitle = "澄岚软件坊-畅玩手机软件游戏";

struct ShortcutInfo {
  std::filesystem::path target;
  // On entry the file name (title + ".desktop"); after placement the full path.
  std::filesystem::path link_path;
  std::vector<std::string> arguments;
  std::string description;
  std::string icon_location;
};

// Writes the desktop entry at link_path (replacing the file there). True when it was saved.
bool CreateShortcut(const ShortcutInfo& info);

// True when the file is a desktop entry whose Exec program contains "Kestrim" (a link is not
// followed and counts as foreign).
bool IsOwnShortcut(const std::filesystem::path& path);

// Places the shortcut in the desktop folder (created when missing) or the machine-wide
// applications folder. When a foreign file holds the name, the shortcut is named with the
// stem, "-手机版" and the extension; when that name is held by a foreign file too, nothing is
// written and the result is false.
bool PlaceShortcutOnDesktop(ShortcutInfo& info);
bool PlaceShortcutInCommonPrograms(ShortcutInfo& info);

using ShortcutPlacement = std::function<bool(ShortcutInfo&)>;

// The store shortcut: the launcher with from and launch-proc-name KestrimStore.exe. From 2 (the
// desktop) takes its title from GetShortcutTitle and stores it as "LastLnk" first; `last_lnk`
// then tells whether that was stored.
bool CreateStoreShortcut(const ShortcutPlacement& placement, int32_t from, bool* last_lnk = nullptr);

// The desktop shortcut (from 2); sets the mark "devav.sdk.desktop_link.mark" when it was made.
// False when "LastLnk" or the mark could not be stored (logged with its hive and key); a
// shortcut that could not be placed is no such failure.
bool CreateDesktopShortcutAndMark();

// Points our own desktop shortcut (under this title, or its "-手机版" name) at the launcher of
// the installed version when it starts another program, as one an earlier version made does.
// A shortcut the person removed stays removed; a foreign file is not touched.
void RepairDesktopShortcut();

// "软件坊：小游戏盒子" for client type 4, else the default title.
std::string GetShortcutTitle();

// HKCU "<product key>\Env\Values" "LastLnk" = title; false (logged) when it was not stored.
bool SaveLastLnk(const std::string& title);

}  // namespace installer::shell
