// Facts about the processor: brand and vendor, hardware-virtualisation support and whether the
// firmware has it enabled, and the presence of the Hyper-V hypervisor.
//
// Each fact has a form that takes the CPUID answers (tests feed a table) and the form the
// installer calls, which asks this processor. Firmware enabling, which Windows reports as a
// processor feature, is read here from the "flags" of /proc/cpuinfo ("vmx" or "svm"; the kernel
// drops the flag when the firmware keeps the feature off) and the presence of /dev/kvm.
#pragma once

#include <filesystem>
#include <string>

#include "base/machine/cpuid.h"

namespace base {

enum CpuVendor : int {
  kCpuVendorUnknown = 0,  // CPUID leaf 0 reports no leaf above 0
  kCpuVendorIntel = 1,    // "GenuineIntel"
  kCpuVendorAmd = 2,      // "AuthenticAMD"
  kCpuVendorOther = 3,
};

// "Unknown", "Intel", "AMD" or "Other".
const char* CpuVendorName(int vendor);

// The 48 bytes of the extended brand leaves up to the first NUL; leading blanks stay.
std::string GetCpuBrandString(const CpuidFn& cpuid = NativeCpuid);
void GetCpuVendorAndBrand(int& vendor, std::string& brand, const CpuidFn& cpuid = NativeCpuid);

// 1 supported (VMX for Intel, SVM for AMD), 0 not, -1 for any other vendor.
int ComputeCpuVirtualizationSupport(const CpuidFn& cpuid);
// The answer for this processor, computed once per process.
int CpuSupportsVirtualization();

// 1 when the Microsoft hypervisor is present and reports the partition privilege (EBX bit 11
// of leaf 0x40000003), else 0.
int ComputeHyperVPresent(const CpuidFn& cpuid);
// The answer for this processor, computed once per process.
int IsHyperVPresent();

// True when the firmware leaves hardware virtualisation enabled, read below `root`: /dev/kvm,
// the "vmx" flag (dropped by the kernel when the firmware disables VMX), or for "svm" the
// firmware switch in AMD's VM_CR register through the msr driver.
bool IsVirtualizationFirmwareEnabled(const std::filesystem::path& root = "/");

// 1 when Hyper-V is present; -1 when the vendor is neither Intel nor AMD; 1 when the processor
// supports virtualisation and the firmware enables it; else 0.
int ComputeVtEnabledState(int hyperv_present, int cpu_support, bool firmware_enabled);
int GetVtEnabledState();

}  // namespace base
