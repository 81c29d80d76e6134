#include "base/machine/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace base {

CpuidRegs NativeCpuid(std::uint32_t leaf) {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  if ((leaf & 0xF0000000u) == 0x40000000u) {
    // Hypervisor leaves are not covered by the standard and extended maxima; a processor that
    // has no hypervisor answers them with whatever it answers, which the callers check.
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  } else if (!__get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx)) {
    r = {};
  }
#else
  (void)leaf;
#endif
  return r;
}

}  // namespace base
