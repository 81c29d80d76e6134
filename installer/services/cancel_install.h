// Takes back a fresh install that the user cancelled: starts the product's own uninstaller
// ("Uninstall.exe" in the client component's folder of the install folder the machine hive
// names, else of the folder this run installs to) with "cancel-install" and
// "force-uninstall", without waiting for it. It runs only an uninstaller in a tree no
// other user can change (platform::process::LaunchFromRootFolder); another is logged, not run.
#pragma once

void Uninstall();
