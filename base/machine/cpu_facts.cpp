#include "base/machine/cpu_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include <sstream>

#include "platform/file/system_file.h"
#include "platform/file/unique_fd.h"

namespace base {
namespace {

void AppendRegister(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The twelve vendor bytes of leaf 0 (EBX, EDX, ECX) or of the hypervisor leaf (EBX, ECX, EDX).
std::string Signature(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::string out;
  AppendRegister(out, a);
  AppendRegister(out, b);
  AppendRegister(out, c);
  return out;
}

int VendorOf(const CpuidRegs& leaf0) {
  if (leaf0.eax < 1) return kCpuVendorUnknown;
  const std::string vendor = Signature(leaf0.ebx, leaf0.edx, leaf0.ecx);
  if (vendor == "GenuineIntel") return kCpuVendorIntel;
  if (vendor == "AuthenticAMD") return kCpuVendorAmd;
  return kCpuVendorOther;
}

// Far above the text of any real machine (about 1.5 KiB per processor).
constexpr std::size_t kMaxCpuinfoBytes = 4 * 1024 * 1024;

bool HasCpuinfoFlag(const std::filesystem::path& cpuinfo, std::string_view wanted) {
  const std::string text = platform::ReadProcFile(cpuinfo, kMaxCpuinfoBytes).value_or("");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "flags") continue;
    std::istringstream flags(line.substr(colon + 1));
    std::string flag;
    while (flags >> flag) {
      if (flag == wanted) return true;
    }
    return false;  // every processor lists the same flags
  }
  return false;
}

// AMD's VM_CR register: bit 4 (SVMDIS) is set when the firmware disables SVM. Readable only
// through the msr driver; nothing when it cannot be read.
std::optional<bool> AmdSvmDisabledByFirmware(const std::filesystem::path& root) {
  constexpr off_t kVmCr = 0xC0010114;
  // The msr driver's character device (a regular file in a fixture tree); a FIFO or socket
  // planted there is neither waited for nor read.
  const platform::UniqueFd fd(
      ::open((root / "dev/cpu/0/msr").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) return std::nullopt;
  uint64_t value = 0;
  const ssize_t got = ::pread(fd.get(), &value, sizeof value, kVmCr);
  if (got != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return (value & (1u << 4)) != 0;
}

}  // namespace

const char* CpuVendorName(int vendor) {
  switch (vendor) {
    case kCpuVendorUnknown: return "Unknown";
    case kCpuVendorIntel: return "Intel";
    case kCpuVendorAmd: return "AMD";
    default: return "Other";
  }
}

std::string GetCpuBrandString(const CpuidFn& cpuid) {
  std::string bytes;
  for (std::uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    const CpuidRegs r = cpuid(leaf);
    AppendRegister(bytes, r.eax);
    AppendRegister(bytes, r.ebx);
    AppendRegister(bytes, r.ecx);
    AppendRegister(bytes, r.edx);
  }
  return bytes.substr(0, bytes.find('\0'));
}

void GetCpuVendorAndBrand(int& vendor, std::string& brand, const CpuidFn& cpuid) {
  brand = GetCpuBrandString(cpuid);
  vendor = VendorOf(cpuid(0));
}

int ComputeCpuVirtualizationSupport(const CpuidFn& cpuid) {
  const CpuidRegs leaf0 = cpuid(0);
  const std::string vendor = Signature(leaf0.ebx, leaf0.edx, leaf0.ecx);
  if (vendor == "GenuineIntel") return (cpuid(1).ecx >> 5) & 1;
  if (vendor == "AuthenticAMD") return (cpuid(0x80000001).ecx >> 2) & 1;
  return -1;
}

int CpuSupportsVirtualization() {
  static const int answer = ComputeCpuVirtualizationSupport(NativeCpuid);
  return answer;
}

int ComputeHyperVPresent(const CpuidFn& cpuid) {
  if (((cpuid(1).ecx >> 31) & 1) == 0) return 0;
  const CpuidRegs vendor = cpuid(0x40000000);
  if (vendor.eax <= 0x40000004 || Signature(vendor.ebx, vendor.ecx, vendor.edx) != "Microsoft Hv") return 0;
  if (cpuid(0x40000001).eax != 0x31237648) return 0;  // "Hv#1"
  return (cpuid(0x40000003).ebx & 0x800) != 0 ? 1 : 0;
}

int IsHyperVPresent() {
  static const int answer = ComputeHyperVPresent(NativeCpuid);
  return answer;
}

// The kernel's KVM module loads only when the firmware allows it, and the kernel drops the "vmx"
// flag when the firmware disables VMX; the "svm" flag stays whatever the firmware says, so on AMD
// the firmware's own switch (VM_CR) decides, and without it the answer is "disabled".
bool IsVirtualizationFirmwareEnabled(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::exists(root / "dev/kvm", ec)) return true;
  const std::filesystem::path cpuinfo = root / "proc/cpuinfo";
  if (HasCpuinfoFlag(cpuinfo, "vmx")) return true;
  if (!HasCpuinfoFlag(cpuinfo, "svm")) return false;
  const std::optional<bool> disabled = AmdSvmDisabledByFirmware(root);
  return disabled.has_value() && !*disabled;
}

int ComputeVtEnabledState(int hyperv_present, int cpu_support, bool firmware_enabled) {
  if (hyperv_present == 1) return 1;
  if (cpu_support == -1) return -1;
  return cpu_support == 1 && firmware_enabled ? 1 : 0;
}

int GetVtEnabledState() {
  return ComputeVtEnabledState(IsHyperVPresent(), CpuSupportsVirtualization(), IsVirtualizationFirmwareEnabled());
}

}  // namespace base
