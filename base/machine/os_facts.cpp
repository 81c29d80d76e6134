/*
 * Maps uname machine names and architecture numbers to Windows-style architecture names, and turns
 * the kernel release text into a three-part version. GetCpuArchName chains uname,
 * ArchitectureFromMachine and ArchitectureName. GetNtVersionString reads the osrelease attribute
 * and passes it to VersionTextOfRelease.
 */
#include "base/machine/os_facts.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdint>

#include "platform/file/system_file.h"

namespace base {

const char* ArchitectureName(int architecture) {
  switch (architecture) {
    case kArchX86: return "x86";
    case kArchArm: return "ARM";
    case kArchIa64: return "IA64";
    case kArchX64: return "x64";
    case kArchArm64: return "ARM64";
    default: return "Unknown";
  }
}

// The exact names are checked before the "arm" prefix, so "arm64" becomes ARM64 rather than ARM.
int ArchitectureFromMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return kArchX64;
  if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return kArchArm64;
  if (machine == "ia64") return kArchIa64;
  // Any four-character name of the form i?86 counts as x86.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return kArchX86;  // i386..i686
  if (machine.starts_with("arm")) return kArchArm;
  return kArchUnknown;
}

int GetNativeArchitecture(bool /*probe_arm64*/) {
  utsname name{};
  // A failing uname gives kArchUnknown, which ArchitectureName shows as "Unknown".
  if (::uname(&name) != 0) return kArchUnknown;
  return ArchitectureFromMachine(name.machine);
}

std::string GetCpuArchName(bool probe_arm64) { return ArchitectureName(GetNativeArchitecture(probe_arm64)); }

std::string VersionTextOfRelease(std::string_view release) {
  std::uint64_t parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* end = release.data() + release.size();
  // Trace for "6.1.76-1-amd64": 6, then '.', 1, then '.', 76, giving "6.1.76". "5" ends after its
  // first number and gives "5.0.0". A third number of 70000 is kept as 70000 & 0xFFFF = 4464.
  for (int i = 0; i < 3; ++i) {
    const auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) {
      if (i == 0) return {};
      break;
    }
    p = next;
    if (i < 2 && (p == end || *p != '.')) break;
    ++p;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2] & 0xFFFF);
}

std::string GetNtVersionString(const std::filesystem::path& root) {
  const std::string release = platform::ReadAttribute(root / "proc/sys/kernel/osrelease");
  // An unreadable or empty attribute gives the empty text without parsing.
  if (release.empty()) return {};
  return VersionTextOfRelease(release);
}

bool IsWindows7() { return false; }

}  // namespace base
