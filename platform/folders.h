// The folders that stand in for the Windows shell folders, machine-wide and per user.
// Every location moves below the sandbox root when KESTRIM_SYSROOT is set.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file/root_tree.h"

namespace platform {

enum class Folder {
  kProgramFiles,      // /opt
  kDataRootDefault,   // /var/lib/KestrimData (the default data root on the system volume)
  kUserHome,          // the interactive user's home
  kUserAppData,       // ${XDG_DATA_HOME:-~/.local/share}
  kUserTemp,          // ${XDG_CACHE_HOME:-~/.cache}, private to the user
  kDesktop,           // the XDG desktop folder when it lies inside home, else ~/Desktop
  kCommonStartMenu,   // /usr/local/share/applications
  kUserStartMenu,     // ~/.local/share/applications
  kAutostart,         // ${XDG_CONFIG_HOME:-~/.config}/autostart
  kUserConfig,        // ${XDG_CONFIG_HOME:-~/.config}
  kGlobalNamespace,   // /run/quorvix/global
  kLocalNamespace,    // /run/user/<uid>/quorvix
  kRegistryHklm,      // /var/lib/quorvix/registry/HKLM.db
  kRegistryHkcu,      // ~/.local/share/quorvix/registry/HKCU.db
  kMachineTables,     // /var/lib/quorvix/db: local tables only root writes
  kUpdateDownloads,   // /run/quorvix/update: root's self-update downloads, cleared at boot
  kDiagnosisStaging,  // /run/quorvix/diagnosis: root's diagnosis staging and archives, cleared at boot
};

// The path of a folder (or hive file). Computed on every call; nothing is created. Every
// per-user location (home, application data, temporary folder, desktop, menus, auto-start,
// configuration, HKCU) is empty when the interactive user has no home (no account): such a user
// has none, and a path made from an empty one is relative, which the user-space calls refuse.
std::filesystem::path FolderPath(Folder folder);

// A folder of root's runtime tree (/run/quorvix and everything below it: the Global namespace,
// the update downloads, the diagnosis staging), or the folder `inside` it (plain names), held by the rule of
// root_tree.h: every step from "/" a real folder that only root can change, the runtime folder
// itself included. Missing folders are made when `create` is set: /run/quorvix with 0755 (others
// probe the Global namespace through it), those below it with `mode`. Refused (why() saying
// which step failed, errno as RootFolder sets it) when a step fails the rule; EINVAL for a folder
// outside the runtime tree. Under a sandbox root the tree lies below it ($R/run) and is walked
// from there.
RootFolder HoldRuntimeFolder(Folder folder, const std::filesystem::path& inside = {}, bool create = false,
                             unsigned mode = 0755);

// XDG_DESKTOP_DIR of a user-dirs.dirs text, in its "$HOME/..." form (or an absolute path, when
// allowed); empty when the text names none or it does not lie inside `home` (root would make
// it and write there).
std::filesystem::path DesktopInUserDirs(std::string_view text, const std::filesystem::path& home,
                                        bool absolute_allowed);

// <user temporary folder>/Quorvix/Kestrim: the log and "install-resources" live here. Empty
// when the user has no temporary folder.
std::filesystem::path ProductTempFolder();

}  // namespace platform
