// Facts that describe the machine for the diagnosis log: a readable name of the operating
// system, the CPU usage and private memory of one process, single facts of the processor and
// the board, the store's performance setting, and the nine-row hardware summary that gathers
// them.
//
// Readers take the root of the /proc and /sys tree (fixture trees in tests). Nothing fails
// outward: a source that cannot be read gives the row's empty value, -1 or 0. Apart from the
// per-process CPU samplers nothing is cached. Every operation may be called from any thread;
// GetProcessUsage serialises its callers (at most three 250 ms waits each).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/cpu_usage.h"
#include "sysinfo/probes/gpu_list.h"

namespace sysinfo {

// "<PRETTY_NAME> 64位 <kernel release>": the os-release name (else NAME and VERSION_ID, else
// "Linux"), " 64位" on x64, " 32位" on x86, nothing on other architectures, then one blank and
// the kernel release (the blank stays when the release is unknown).
std::string OsDisplayName(std::string_view os_release, int architecture, std::string_view kernel_release);
// From <root>/etc/os-release (else <root>/usr/lib/os-release), this system's architecture and
// <root>/proc/sys/kernel/osrelease.
std::string GetOsDisplayName(const std::filesystem::path& root = "/");

// The CPU usage of a process in percent, -1 when it cannot be had: up to three tries of the
// process's sampler (kept for the rest of the process), each failed try followed by a wait
// until 250 ms after it. pid 0 gives -1 at once.
struct ProcessUsageHooks {
  // Makes the sampler for a process the first time it is asked for; empty: the real one.
  std::function<std::unique_ptr<base::CpuUsageSampler>(std::uint32_t pid)> make_sampler;
  // Waits until the given steady-clock instant; empty: really sleeps.
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  std::function<std::chrono::steady_clock::time_point()> now;
};
std::int32_t GetProcessUsage(std::uint32_t pid, const ProcessUsageHooks& hooks = {});

// The process's private writable memory in KiB: the dirty private, huge and swapped-out pages
// of <proc>/<pid>/smaps_rollup; 0 when it cannot be read.
std::uint64_t GetPrivateMemory(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

// One fact of the machine: the processor's name ("model name" of <root>/proc/cpuinfo) or the
// board's product (<root>/sys/class/dmi/id/board_name); nothing when absent or empty.
enum class MachineFact { kProcessorName, kBoardProduct };
std::optional<std::string> QueryMachineFact(MachineFact fact, const std::filesystem::path& root = "/");

// "高", "中", "低" or "自定义" for the REG_QWORD "PerformanceMode" 0 to 3 under
// "SOFTWARE\Quorvix\Kestrim\Settings\Common" in the user hive; "" for any other value, a
// missing value or one of another type.
std::string GetPerformanceModeText();

// "{}GB（可用）/ {}GB（总内存）" with the available GiB rounded down and the total GiB rounded up;
// "" when the total is 0.
std::string MemorySummaryText(std::uint64_t available_bytes, std::uint64_t total_bytes);

// Nine (label, value) rows: "操作系统", "CPU型号", "主板", "内存", "显卡型号", "OpenGL版本",
// "软件坊版本", "软件坊路径", "性能配置". The caller waits for the graphics record first
// (GraphicInfoDetector::WaitForOpenglInfo).
using HardwareSummary = std::vector<std::pair<std::string, std::string>>;
HardwareSummary BuildHardwareSummary(const GpuSource& source = {});

}  // namespace sysinfo
