// Facts about the operating system: its version text and the processor architecture it runs.
//
// The Windows-version predicates answer "not that Windows" here, whatever the kernel version;
// the version text reported to services is the running Linux kernel's, in the same shape as the
// Windows one: major, minor and patch level joined by ".".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Processor-architecture numbers as the Windows build reports them.
enum ProcessorArchitecture : int {
  kArchX86 = 0,
  kArchArm = 5,
  kArchIa64 = 6,
  kArchX64 = 9,
  kArchArm64 = 12,
  kArchUnknown = 0xFFFF,
};

// "x86", "ARM", "IA64", "x64", "ARM64", or "Unknown" for any other number.
const char* ArchitectureName(int architecture);

// The number for a machine name as uname reports it ("x86_64", "aarch64", "i686", ...).
int ArchitectureFromMachine(std::string_view machine);

// The architecture of the running system. The ARM64 probe changes nothing here: a program run
// under user-mode emulation sees the emulated machine in every source Linux offers.
int GetNativeArchitecture(bool probe_arm64);
std::string GetCpuArchName(bool probe_arm64);

// "6.1.76" for a kernel release "6.1.76-1-amd64": up to three leading numbers (missing ones are
// 0), the third kept to its low 16 bits; empty when the release has no leading number.
std::string VersionTextOfRelease(std::string_view release);

// The kernel's version text, read from <root>/proc/sys/kernel/osrelease; empty when unreadable.
std::string GetNtVersionString(const std::filesystem::path& root = "/");

// Never Windows 7.
bool IsWindows7();

}  // namespace base
