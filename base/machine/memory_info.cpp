/*
 * Gathers the machine-facts record and turns meminfo text into byte counts. ParseMemTotalBytes is
 * ParseMeminfoBytes for one field. GetPhysicalMemoryGib reads the file and hands its total to
 * MemoryGib. GetMemoryInfo fills a local record from these and from the processor and system
 * helpers, then copies it into a function-local record under a mutex.
 */
#include "base/machine/memory_info.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "base/machine/cpu_facts.h"
#include "base/machine/os_facts.h"
#include "platform/file/system_file.h"

namespace base {

std::optional<std::uint64_t> ParseMemTotalBytes(std::string_view meminfo) {
  return ParseMeminfoBytes(meminfo, "MemTotal");
}

// Walks the text one line at a time. The first line whose name equals field exactly and is
// followed by ':' decides the result, so "MemTotalX:" is passed over. Example: "MemTotal:   16384
// kB" gives 16384 * 1024 = 16777216 bytes.
std::optional<std::uint64_t> ParseMeminfoBytes(std::string_view meminfo, std::string_view field) {
  std::size_t start = 0;
  while (start < meminfo.size()) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(start, end - start);
    // A last line without a newline still ends the loop, because start then lies past the size.
    start = end + 1;
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    line.remove_prefix(field.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // A matching line whose number is missing or malformed fails rather than searching on. A count
    // above UINT64_MAX / 1024 fails because turning it into bytes would overflow.
    if (ec != std::errc() || kib > UINT64_MAX / 1024) return std::nullopt;
    const std::string_view unit = line.substr(static_cast<std::size_t>(next - line.data()));
    // Only " kB" may follow the number, with an optional carriage return. Any other unit or
    // trailing text fails.
    if (unit != " kB" && unit != " kB\r") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::int32_t MemoryGib(std::uint64_t installed_kib, std::uint64_t total_bytes) {
  constexpr std::uint64_t kGib = 1ull << 30;
  // Example: installed_kib 16777216 gives 16777216 >> 20 = 16. With installed_kib 0 and a total of
  // 8000000000 bytes, the result is (8000000000 + 2^30 - 1) / 2^30 = 8.
  const std::uint64_t gib = installed_kib != 0 ? installed_kib >> 20 : (total_bytes + kGib - 1) / kGib;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(gib, INT32_MAX));
}

std::int32_t GetPhysicalMemoryGib(const std::filesystem::path& root) {
  const auto total = ParseMemTotalBytes(platform::ReadProcFile(root / "proc/meminfo").value_or(""));
  return total ? MemoryGib(0, *total) : 0;
}

MemoryInfo GetMemoryInfo() {
  MemoryInfo info;
  // hardware_concurrency returns 0 when the library cannot tell.
  info.cpu_core_number = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  info.physical_memory = GetPhysicalMemoryGib();
  info.architecture = GetCpuArchName(false);
  info.architecture_machine = GetCpuArchName(true);
  int vendor = kCpuVendorUnknown;
  GetCpuVendorAndBrand(vendor, info.cpu_model);
  info.cpu_vendor = CpuVendorName(vendor);
  info.system_version = GetNtVersionString();

  // Each call overwrites the shared record with its own facts and returns a copy taken while it
  // still holds the lock.
  static std::mutex mutex;
  static MemoryInfo shared;
  std::lock_guard lock(mutex);
  shared = info;
  return shared;
}

}  // namespace base
