/*
 * One mutex-guarded flag is shared by the side writes and the key's removal, so each write runs
 * whole before the removal or is refused.
 */
#include "base/registry/product_key_gate.h"

#include "base/registry/registry_access.h"
#include "platform/thread/mutex.h"

namespace base {

namespace {

platform::Mutex g_mutex;
bool g_removed GUARDED_BY(g_mutex) = false;

}  // namespace

bool WriteToProductKey(const std::function<bool()>& write) {
  platform::MutexLock lock(g_mutex);
  if (g_removed) return false;
  return write();
}

void RemoveProductKey(std::string_view key) {
  {
    platform::MutexLock lock(g_mutex);
    g_removed = true;
  }
  // The flag is closed first, even for an empty key, so later writes stay refused though nothing
  // is deleted.
  if (key.empty()) return;
  RegDeleteKeyTreeAsUser(Hive::kLocalMachine, key);
  RegDeleteKeyTreeAsUser(Hive::kCurrentUser, key);
}

void ReopenProductKeyForTests() {
  platform::MutexLock lock(g_mutex);
  g_removed = false;
}

}  // namespace base
