#include "base/registry/product_key_gate.h"

#include <mutex>

#include "base/registry/registry_access.h"

namespace base {

namespace {

std::mutex g_mutex;
bool g_removed = false;  // under g_mutex

}  // namespace

bool WriteToProductKey(const std::function<bool()>& write) {
  std::lock_guard lock(g_mutex);
  if (g_removed) return false;
  return write();
}

void RemoveProductKey(std::string_view key) {
  {
    std::lock_guard lock(g_mutex);
    g_removed = true;
  }
  if (key.empty()) return;
  RegDeleteKeyTreeAsUser(Hive::kLocalMachine, key);
  RegDeleteKeyTreeAsUser(Hive::kCurrentUser, key);
}

void ReopenProductKeyForTests() {
  std::lock_guard lock(g_mutex);
  g_removed = false;
}

}  // namespace base
