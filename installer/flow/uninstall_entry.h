// The product's uninstall entry ("Kestrim", or "Kestrim-ms" when the install targets the engine)
// together with the "kestrim" URL scheme; written by the fresh install's registration step and
// by the re-install.
#pragma once

#include <string>

namespace installer {

// The uninstaller: "Uninstall.exe" in the client's install folder (created when missing).
std::string UninstallerPath();
// "\"<uninstaller>\" --oem-uninstall=0 --uninstall-entry=<1 engine, 2 client>".
std::string BuildUninstallString(const std::string& uninstaller, bool for_engine);

// Writes the entry's five values and registers the URL scheme; every failed write is logged
// with its key. True when both are stored.
bool WriteUninstallEntry(const std::string& version, bool for_engine);

}  // namespace installer
