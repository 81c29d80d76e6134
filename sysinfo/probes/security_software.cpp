#include "sysinfo/probes/security_software.h"

#include <atomic>
#include <string>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"

namespace sysinfo {
namespace {

std::atomic<std::int64_t> g_cached{-1};

}  // namespace

std::int32_t GetSecuritySoftwareType() {
  const std::int64_t cached = g_cached.load();
  if (cached != -1) return static_cast<std::int32_t>(cached);
  const std::string key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther);
  if (!base::RegTryReadQwordHklm(key, "SecuritySoftwareType")) return 0;
  const auto value = static_cast<std::int32_t>(
      base::RegReadQwordAsUser(base::Hive::kLocalMachine, key, "SecuritySoftwareType", 0));
  // A stored low half of -1 would read as "not cached yet"; it is kept as read all the same.
  std::int64_t expected = -1;
  g_cached.compare_exchange_strong(expected, value == -1 ? std::int64_t{0xFFFFFFFF} : value);
  return value;
}

}  // namespace sysinfo
