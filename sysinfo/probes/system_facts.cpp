/*
 * Gathers the facts of a hardware summary from a file-system root and the product's registry.
 * These are the OS name (from os-release and the kernel release), processor and board names,
 * memory, GPUs, OpenGL version, product version and path, and performance mode.
 * BuildHardwareSummary calls the builders in a fixed order, and a missing fact becomes an empty
 * row value. GetProcessUsage keeps one CPU-usage sampler per pid in a process-wide table for the
 * whole process life.
 */
#include "sysinfo/probes/system_facts.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/machine/memory_info.h"
#include "base/machine/os_facts.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "sysinfo/probes/graphic_info.h"
#include "platform/file/system_file.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

// The value of one KEY=value line of os-release text, quotes and escapes removed.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = platform::TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    // The key must be followed at once by '='. With key NAME, a PRETTY_NAME line fails starts_with
    // and a NAMEX= line fails the '=' test; the first matching line wins.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // Quotes are stripped only when both ends carry the same kind.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept as is, so a\"b gives a"b; a trailing
      // backslash stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return "";
}

// Process-wide sampler table; never destroyed (a detached diagnosis thread may use it at exit).
struct SamplerTable {
  std::mutex mutex;
  std::map<std::uint32_t, std::unique_ptr<base::CpuUsageSampler>> samplers;
};
SamplerTable& Samplers() {
  static SamplerTable* table = new SamplerTable();
  return *table;
}

std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string OsDisplayName(std::string_view os_release, int architecture, std::string_view kernel_release) {
  std::string name = OsReleaseValue(os_release, "PRETTY_NAME");
  // Without PRETTY_NAME, NAME and VERSION_ID are joined. For example, NAME=Foo and VERSION_ID=2 on
  // x64 with kernel release R gives "Foo 2 64位 R"; a name without a version is used alone.
  if (name.empty()) {
    name = OsReleaseValue(os_release, "NAME");
    const std::string version = OsReleaseValue(os_release, "VERSION_ID");
    if (!name.empty() && !version.empty()) name += " " + version;
  }
  if (name.empty()) name = "Linux";
  if (architecture == base::kArchX64) {
    name += " 64位";
  } else if (architecture == base::kArchX86) {
    name += " 32位";
  }
  // The blank and the kernel release are always added, so an empty release leaves a trailing
  // blank.
  name += ' ';
  name += kernel_release;
  return name;
}

std::string GetOsDisplayName(const fs::path& root) {
  auto text = platform::ReadProcFile(root / "etc/os-release");
  if (!text) text = platform::ReadProcFile(root / "usr/lib/os-release");
  return OsDisplayName(text.value_or(""), base::GetNativeArchitecture(false),
                       platform::ReadAttribute(root / "proc/sys/kernel/osrelease"));
}

std::int32_t GetProcessUsage(std::uint32_t pid, const ProcessUsageHooks& hooks) {
  if (pid == 0) return -1;
  SamplerTable& table = Samplers();
  std::lock_guard lock(table.mutex);
  // operator[] inserts an empty slot for a new pid; it is filled at once, and entries are never
  // removed.
  auto& sampler = table.samplers[pid];
  if (!sampler) {
    sampler = hooks.make_sampler ? hooks.make_sampler(pid) : std::make_unique<base::CpuUsageSampler>(pid);
  }
  // Up to three readings, sleeping 250 ms after each -1 including the last. A sampler that never
  // answers therefore costs about 750 ms, while the held lock makes other callers wait.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int16_t usage = sampler ? sampler->GetUsage() : std::int16_t{-1};
    if (usage != -1) return usage;
    const auto now = hooks.now ? hooks.now() : std::chrono::steady_clock::now();
    const auto until = now + std::chrono::milliseconds(250);
    if (hooks.sleep_until) {
      hooks.sleep_until(until);
    } else {
      std::this_thread::sleep_until(until);
    }
  }
  return -1;
}

std::uint64_t GetPrivateMemory(std::uint32_t pid, const fs::path& proc) {
  const auto text = platform::ReadProcFile(proc / std::to_string(pid) / "smaps_rollup");
  if (!text) return 0;
  std::uint64_t bytes = 0;
  // Written private pages, resident or swapped out: the process's own data. Clean private pages
  // are mostly read-only code, which the kernel drops and re-reads at will.
  for (std::string_view field : {"Private_Dirty", "Private_Hugetlb", "Swap"}) {
    bytes += base::ParseMeminfoBytes(*text, field).value_or(0);
  }
  // Converts bytes to KiB: 8 MiB of dirty pages (8388608 bytes) gives 8192. An unreadable file
  // gave 0 above.
  return bytes >> 10;
}

std::optional<std::string> QueryMachineFact(MachineFact fact, const fs::path& root) {
  // Only the board name comes from DMI; every other fact is looked up in cpuinfo, which is read up
  // to 4 MiB.
  if (fact == MachineFact::kBoardProduct) return NonEmpty(platform::ReadAttribute(root / "sys/class/dmi/id/board_name"));
  const auto cpuinfo = platform::ReadProcFile(root / "proc/cpuinfo", 4 * 1024 * 1024);
  if (!cpuinfo) return std::nullopt;
  std::string_view text = *cpuinfo;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    // The first "model name" line gives the answer, although cpuinfo repeats it per processor; an
    // empty value counts as absent.
    if (colon == std::string_view::npos || platform::TrimBlanks(line.substr(0, colon)) != "model name") continue;
    return NonEmpty(std::string(platform::TrimBlanks(line.substr(colon + 1))));
  }
  return std::nullopt;
}

std::string GetPerformanceModeText() {
  const std::string key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther) +
                          "\\Settings\\Common";
  // A missing or mistyped value reads as the default, whose low half names no mode.
  const auto mode = static_cast<std::uint32_t>(
      base::RegReadQwordAsUser(base::Hive::kCurrentUser, key, "PerformanceMode", UINT64_MAX));
  // Only the low 32 bits count: 0 to 3 name a mode, and anything else gives an empty text.
  switch (mode) {
    case 0: return "高";
    case 1: return "中";
    case 2: return "低";
    case 3: return "自定义";
    default: return "";
  }
}

std::string MemorySummaryText(std::uint64_t available_bytes, std::uint64_t total_bytes) {
  constexpr std::uint64_t kGib = 1ull << 30;
  if (total_bytes == 0) return "";
  // Available memory is rounded down and total up: 3.5 GiB free of 15.6 GiB prints 3 and 16.
  return fmt::format("{}GB（可用）/ {}GB（总内存）", available_bytes / kGib, (total_bytes + kGib - 1) / kGib);
}

HardwareSummary BuildHardwareSummary(const GpuSource& source) {
  const fs::path& root = source.root;
  HardwareSummary rows;
  rows.emplace_back("操作系统", GetOsDisplayName(root));
  rows.emplace_back("CPU型号", QueryMachineFact(MachineFact::kProcessorName, root).value_or(""));
  rows.emplace_back("主板", QueryMachineFact(MachineFact::kBoardProduct, root).value_or(""));
  // A missing meminfo parses as 0 for both values, so the memory row is empty.
  const std::string meminfo = platform::ReadProcFile(root / "proc/meminfo").value_or("");
  rows.emplace_back("内存", MemorySummaryText(base::ParseMeminfoBytes(meminfo, "MemAvailable").value_or(0),
                                              base::ParseMeminfoBytes(meminfo, "MemTotal").value_or(0)));
  rows.emplace_back("显卡型号", CollectGpuList(source));
  // The caller has waited for the graphics record.
  rows.emplace_back("OpenGL版本", GraphicInfoDetector::GetInstance().opengl_version);
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  rows.emplace_back("软件坊版本", paths.ProductVersion());
  rows.emplace_back("软件坊路径", paths.ComponentPath(base::ComponentKind::kKestrim, true).string());
  rows.emplace_back("性能配置", GetPerformanceModeText());
  return rows;
}

}  // namespace sysinfo
