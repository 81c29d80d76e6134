// The machine-facts record the installer puts into its environment record and analytics:
// hardware threads, memory, architecture, processor vendor and brand, system version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct MemoryInfo {
  std::int32_t cpu_core_number = 0;  // hardware threads
  std::int32_t physical_memory = 0;  // GiB
  std::string architecture;          // GetCpuArchName(false)
  std::string architecture_machine;  // GetCpuArchName(true)
  std::string cpu_vendor;            // CpuVendorName
  std::string cpu_model;             // GetCpuBrandString
  std::string system_version;        // GetNtVersionString
};

// Refills the process-wide record and returns a copy of it; safe from any thread.
MemoryInfo GetMemoryInfo();

// The "MemTotal" line of /proc/meminfo text, in bytes.
std::optional<std::uint64_t> ParseMemTotalBytes(std::string_view meminfo);
// Any "<field>: <n> kB" line of /proc/meminfo text, in bytes ("MemAvailable", ...).
std::optional<std::uint64_t> ParseMeminfoBytes(std::string_view meminfo, std::string_view field);

// Memory in GiB: the installed KiB shifted right by 20 when known (non-zero), else the total
// bytes rounded up to whole GiB (the kernel keeps part of the installed memory for itself, so
// the total falls a little short of it).
std::int32_t MemoryGib(std::uint64_t installed_kib, std::uint64_t total_bytes);

// Memory in GiB from <root>/proc/meminfo; 0 when unreadable. Linux offers no installed-memory
// figure to a program without root rights, so this is the total rounded up.
std::int32_t GetPhysicalMemoryGib(const std::filesystem::path& root = "/");

}  // namespace base
