// The analytics kit's named mutex in the local namespace: a lock file
// <local namespace>/<percent-encoded name> held with an OFD lock until the process ends.
// Every holder keeps a shared lock; the first opener (no other holder) briefly holds it alone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace Vantor::utils {

std::filesystem::path NamedMutexPath(const std::string& name);

// Opens (creating when missing) the named mutex and keeps it held for the rest of the process.
// When no other holder exists (in this or another process), runs `first_opener` while this
// process holds the mutex alone and returns its result; otherwise sets *existed and returns
// true. False when the lock file cannot be opened or locked.
bool OpenNamedMutexForProcess(const std::string& name, const std::function<bool()>& first_opener, bool* existed);

}  // namespace Vantor::utils
