// The analytics kit's named mutex in the local namespace, with the Windows lifetime the event
// store relies on: it exists while any process that opened it lives. A mutex of
// platform/named/mutex_file.h (<local namespace>/<percent-encoded name>, OFD locks; in a root
// run for another user held by the person's process), but every opener keeps a shared hold
// until it ends; the first opener (no other holder) briefly holds it alone, and a later one
// waits a bounded time for that to end. A probe of platform/named/mutex_file.h sees it as held.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace Vantor::utils {

// platform::NamedMutexPath of the name.
std::filesystem::path NamedMutexPath(const std::string& name);

// Opens (creating when missing) the named mutex and keeps it held for the rest of the process.
// When no other holder exists (in this or another process), runs `first_opener` while this
// process holds the mutex alone and returns its result; otherwise sets *existed and returns
// true. False when the lock file cannot be opened or locked.
bool OpenNamedMutexForProcess(const std::string& name, const std::function<bool()>& first_opener, bool* existed);

}  // namespace Vantor::utils
