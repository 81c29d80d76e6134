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
// the library is in place. The backup is read only as a regular file reached without following
// a link below the user's home; the library is replaced atomically with mode 0644.
bool RestoreStoreUiDll(const base::SleepUntil& sleep_until = {});

}  // namespace store_ui::support
