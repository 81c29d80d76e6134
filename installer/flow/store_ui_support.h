// The store's user-interface library, which the installer restores when it switches an
// installed store to normal mode.
#pragma once

#include <filesystem>

#include "base/process/retry.h"

namespace store_ui::support {

// "store_ui_dll.dll" in the client's current folder.
std::filesystem::path GetStoreUiDllPath();
// Its backup "kestrim.bak" in the product's user-data folder.
std::filesystem::path GetStoreUiBackupPath();

// Copies the backup over the library (3 tries, 1000 ms apart); when every try fails, creates the
// library's folder and an empty library, which later runs take as "installed fully". True when
// the library is in place. Every user's store loads the library, so the backup is taken only
// when it lies in a tree only root can change and is itself root's, writable by nobody else
// (a backup in the user's own folder is not); otherwise the empty library stands in at once,
// and the log says why. The library is replaced atomically with mode 0644.
bool RestoreStoreUiDll(const base::SleepUntil& sleep_until = {});

}  // namespace store_ui::support
