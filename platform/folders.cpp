/*
 * Maps each Folder to a path, computed afresh on each call from the sandbox root, the interactive
 * user and the XDG variables. The anonymous helpers pick the bases: under KESTRIM_SYSROOT the
 * machine root, the home and the runtime tree all move below that root; otherwise they are "/",
 * the user's home and /run/quorvix. Per-user folders come out empty when the user has no home.
 * HoldRuntimeFolder turns a runtime-tree folder into a path relative to RuntimeRoot, so it can be
 * walked from the held root folder.
 */
#include "platform/folders.h"

#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>

#include "platform/file/user_space.h"
#include "platform/identity.h"
#include "platform/text/lines.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// XDG variables of this process describe the interactive user only when they are one person.
fs::path XdgOr(const char* var, const fs::path& fallback) {
  // Under a sandbox, or when acting for another user (a PKEXEC_UID or SUDO_UID that differs from
  // the real uid), the fallback below the chosen home is used and this process's variable never
  // is.
  if (SandboxRoot() || GetInteractiveUser().uid != getuid()) return fallback;
  const char* value = std::getenv(var);
  // An unset, empty or relative value is ignored: XDG_DATA_HOME=data gives the fallback.
  if (value == nullptr || *value != '/') return fallback;
  return value;
}

fs::path Home() {
  if (auto root = SandboxRoot()) return *root / "home";
  return GetInteractiveUser().home;
}

fs::path MachineRoot() {
  if (auto root = SandboxRoot()) return *root;
  return "/";
}

// The top of root's runtime tree.
fs::path RuntimeRoot() {
  if (auto root = SandboxRoot()) return *root / "run";
  return "/run/quorvix";
}

fs::path ConfigHome() { return XdgOr("XDG_CONFIG_HOME", Home() / ".config"); }

fs::path DesktopFromUserDirs() {
  // A missing or unreadable user-dirs.dirs yields empty, and FolderPath then falls back to
  // ~/Desktop.
  const auto text = ReadSmallFile(ConfigHome() / "user-dirs.dirs");
  if (!text) return {};
  // Absolute entries are accepted only outside a sandbox, and even then they must lie inside
  // Home().
  return DesktopInUserDirs(*text, Home(), !SandboxRoot());
}

// The locations that belong to the interactive user: none exists for a user without a home.
bool PerUser(Folder folder) {
  switch (folder) {
    case Folder::kUserHome:
    case Folder::kUserAppData:
    case Folder::kUserTemp:
    case Folder::kDesktop:
    case Folder::kUserStartMenu:
    case Folder::kAutostart:
    case Folder::kUserConfig:
    case Folder::kRegistryHkcu: return true;
    default: return false;
  }
}

}  // namespace

fs::path DesktopInUserDirs(std::string_view text, const fs::path& home, bool absolute_allowed) {
  const std::string key = "XDG_DESKTOP_DIR=\"";
  for (const std::string& line : SplitLines(text, LineEnd::kDropCr)) {
    // Only a line of the form XDG_DESKTOP_DIR="..." counts. The first such line decides, valid or
    // not, since every path below returns.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    const std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    fs::path desktop;
    if (value.rfind("$HOME/", 0) == 0) {
      // With home /home/a, the value $HOME/Desktop gives /home/a/Desktop.
      desktop = home / value.substr(6);
    } else if (!value.empty() && value[0] == '/' && absolute_allowed) {
      desktop = value;
    }
    const fs::path inside = desktop.lexically_normal().lexically_relative(home.lexically_normal());
    // The normalised desktop must lie strictly below home. $HOME/ gives ".", and $HOME/../x gives
    // "../x". A bare $HOME matches neither form and leaves desktop empty. All three return empty.
    if (desktop.empty() || inside.empty() || inside == "." || *inside.begin() == "..") return {};
    return desktop;
  }
  return {};
}

fs::path FolderPath(Folder folder) {
  const fs::path sys = MachineRoot();
  const bool sandbox = SandboxRoot().has_value();
  // Checked once here, so no per-user case below can build a relative path from an empty home.
  if (PerUser(folder) && Home().empty()) return {};
  switch (folder) {
    case Folder::kProgramFiles: return sys / "opt";
    case Folder::kDataRootDefault: return sys / "var/lib/KestrimData";
    case Folder::kUserHome: return Home();
    case Folder::kUserAppData: return XdgOr("XDG_DATA_HOME", Home() / ".local/share");
    case Folder::kUserTemp: return XdgOr("XDG_CACHE_HOME", Home() / ".cache");
    case Folder::kDesktop: {
      fs::path desktop = DesktopFromUserDirs();
      return desktop.empty() ? Home() / "Desktop" : desktop;
    }
    case Folder::kCommonStartMenu: return sys / "usr/local/share/applications";
    case Folder::kUserStartMenu: return Home() / ".local/share/applications";
    case Folder::kAutostart: return ConfigHome() / "autostart";
    case Folder::kUserConfig: return ConfigHome();
    case Folder::kGlobalNamespace: return RuntimeRoot() / "global";
    case Folder::kLocalNamespace:
      // Not per-user, so it is built even without a home; outside a sandbox it uses the uid, e.g.
      // /run/user/1000/quorvix.
      return sandbox ? sys / "run/local"
                     : fs::path("/run/user") / std::to_string(GetInteractiveUser().uid) / "quorvix";
    case Folder::kRegistryHklm: return sys / "var/lib/quorvix/registry/HKLM.db";
    case Folder::kRegistryHkcu: return Home() / ".local/share/quorvix/registry/HKCU.db";
    case Folder::kMachineTables: return sys / "var/lib/quorvix/db";
    // Under a sandbox root $R this gives $R/run/quorvix/update; otherwise it gives
    // /run/quorvix/update.
    case Folder::kUpdateDownloads: return RuntimeRoot() / (sandbox ? "quorvix/update" : "update");
    case Folder::kDiagnosisStaging: return RuntimeRoot() / (sandbox ? "quorvix/diagnosis" : "diagnosis");
  }
  return {};
}

RootFolder HoldRuntimeFolder(Folder folder, const fs::path& inside, bool create, unsigned mode) {
  // Only the three folders built on RuntimeRoot are accepted, since `below` is computed relative
  // to it.
  if (folder != Folder::kGlobalNamespace && folder != Folder::kUpdateDownloads &&
      folder != Folder::kDiagnosisStaging) {
    errno = EINVAL;
    return {};
  }
  const fs::path runtime = RuntimeRoot();
  // The runtime root itself is made with 0755 whatever `mode` is; `mode` applies only to the
  // folders below it.
  const RootFolder top = create ? RootFolder::Make(runtime, 0755) : RootFolder::Open(runtime);
  // For kUpdateDownloads outside a sandbox, /run/quorvix/update relative to /run/quorvix gives
  // update, and `inside` is appended to that.
  fs::path below = FolderPath(folder).lexically_relative(runtime);
  if (!inside.empty()) below /= inside;
  return top.Sub(below, create, mode);
}

fs::path ProductTempFolder() {
  const fs::path temp = FolderPath(Folder::kUserTemp);
  // An empty temp folder stays empty instead of becoming the relative Quorvix/Kestrim.
  return temp.empty() ? temp : temp / "Quorvix" / "Kestrim";
}

}  // namespace platform
