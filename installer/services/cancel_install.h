// Takes back a fresh install that the user cancelled: starts the product's own uninstaller
// ("Uninstall.exe" in the client component's folder) with "cancel-install" and
// "force-uninstall", without waiting for it.
#pragma once

void Uninstall();
