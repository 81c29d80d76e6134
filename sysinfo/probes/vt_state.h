// The hardware-virtualisation state cache "VtState" (REG_QWORD in the machine hive's product
// key: 1 usable, 0 not, -1 unknown) and the kernel-driver probe that fills it on the one
// Windows version where the processor query is not trusted.
//
// That driver has no Linux counterpart and Linux is never that Windows version, so the probe
// loads nothing: it answers -1 ("not available") once and keeps that answer. The cache is
// written by the analytics start-up probe (report/report_setup.h) on every other system.
// Safe on any thread.
#pragma once

#include <cstdint>

#include "platform/thread/mutex.h"

namespace sysinfo {

// Writes the state, sign-extended, as "VtState"; the write's success.
bool WriteVtState(std::int32_t state);

// One per process, created on first use.
class VtDriverProbe {
 public:
  static VtDriverProbe& Instance();

  // -1, 0 or 1; the first call probes, later ones return its answer.
  std::int32_t QueryVtStateByDriver();

 private:
  platform::Mutex mutex_;
  std::int32_t state_ GUARDED_BY(mutex_) = -2;  // not probed yet
};

}  // namespace sysinfo
