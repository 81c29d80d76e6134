// The demo product: the files of its client component (packed into the component archive the
// demo services serve), and the same product put straight into a sandbox root as an install
// leaves it, for runs that find the product installed already.
//
// Three installed states: "installed" is complete (a later run has nothing to install and hands
// over to the store); "reinstall" is an older client whose store user-interface library is
// missing (version 3.0.87.0 without "store_ui_dll.dll", its backup "kestrim.bak" kept in the
// user data folder), so a later run switches it back to normal mode; "pending" is the complete
// product's files and version as an interrupted install leaves them, its registration still to
// come (the machine hive's "RegistrationPending" mark, no uninstall entry), so a later run
// installs it again.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/install/component_archive.h"

namespace demo {

inline constexpr char kProductVersion[] = "1.0.1.0";
inline constexpr char kReinstallVersion[] = "3.0.87.0";
// The set-up's gate of a real root run: a folder of root's own.
inline constexpr char kRootSetupGate[] = "/run/kestrim-demo-setup-gate";

// The client component; its "Setup.exe" copies it into "<InstallPath>/Application/<version>"
// and registers the version, or exits with `setup_exit` when that is not 0; with `leaves_open`
// it leaves the copied "product/README.txt" writable by everyone (0666). The store stand-in and
// the registry tool are taken from `bin`.
//
// With KESTRIM_DEMO_SETUP_GATE naming a folder in its environment (root carries it only under a
// sandbox root), or outside a sandbox root with the FIFO "<kRootSetupGate>/fifo" present,
// "Setup.exe" stops between its files and its version: it writes its process id to
// "<gate>/started" and reads a line from the FIFO "<gate>/fifo" before it goes on; at its end it
// makes "<gate>/done".
// With KESTRIM_DEMO_BREAK_HIVE set to HKLM or HKCU, its last step leaves that hive (of the
// sandbox root) unwritable as a full disk does (a folder in the place of the hive file's journal,
// "<hive file>-journal") for the installer's later writes, until that folder is removed.
std::vector<testing_support::ArchiveEntry> ClientComponent(const std::filesystem::path& bin, const std::string& version,
                                                           int setup_exit, bool leaves_open = false);

// A second component, "Engine" (type 2), whose "Setup.exe" only says in its own folder that it
// ran ("setup-ran.txt").
inline constexpr char kEngineName[] = "Engine";
std::vector<testing_support::ArchiveEntry> EngineComponent();

enum class InstalledProduct { kInstalled, kNeedsReinstall, kPending };

// "installed", "reinstall" or "pending"; false for any other name.
bool ParseInstalledProduct(const std::string& name, InstalledProduct* product);

// Puts the product into the sandbox root `root` (this process's KESTRIM_SYSROOT becomes `root`):
// its files, the registry values the installer and "Setup.exe" write, the uninstall entry of the
// complete product, for a re-install the backup of the user-interface library, and for a pending
// one the mark of its unfinished registration. Returns what it wrote; throws std::runtime_error.
nlohmann::json PreinstallProduct(const std::filesystem::path& root, InstalledProduct product,
                                 const std::filesystem::path& bin);

}  // namespace demo
