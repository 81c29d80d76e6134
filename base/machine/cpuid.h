// The CPUID instruction behind a function type, so that the facts built on it can be computed
// from a table of answers in tests.
#pragma once

#include <cstdint>
#include <functional>

namespace base {

struct CpuidRegs {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

using CpuidFn = std::function<CpuidRegs(std::uint32_t leaf)>;

// CPUID of this processor (sub-leaf 0). A standard or extended leaf above the highest one the
// processor reports gives zeros; so does every leaf on a processor without CPUID.
CpuidRegs NativeCpuid(std::uint32_t leaf);

}  // namespace base
