#include "sysinfo/probes/vt_state.h"

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "platform/thread/mutex.h"

namespace sysinfo {

bool WriteVtState(std::int32_t state) {
  return base::RegWriteQwordAsUser(base::Hive::kLocalMachine,
                                   base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther),
                                   "VtState", static_cast<std::uint64_t>(static_cast<std::int64_t>(state)));
}

VtDriverProbe& VtDriverProbe::Instance() {
  static VtDriverProbe* probe = new VtDriverProbe();
  return *probe;
}

std::int32_t VtDriverProbe::QueryVtStateByDriver() {
  platform::MutexLock lock(mutex_);
  if (state_ != -2) return state_;
  // Never probed again in this process. No driver can be asked here, so the answer stays -1
  // and, as after any failed probe, nothing is written.
  state_ = -1;
  return state_;
}

}  // namespace sysinfo
