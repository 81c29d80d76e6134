// Processor times of the machine and of one process, in 100-nanosecond units, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::process {

struct SystemTimes {
  uint64_t kernel = 0;  // system, idle, iowait, irq, softirq and steal of all processors
  uint64_t user = 0;    // user and nice of all processors
  uint64_t idle = 0;    // idle and iowait (part of kernel)
};

struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};

// The first line of /proc/stat ("cpu ..."), and the line of /proc/<pid>/stat; false when it
// is not one. `times` is left alone then.
bool ParseSystemTimes(std::string_view line, SystemTimes* times);
bool ParseProcessStat(std::string_view line, ProcessTimes* times);

// From the "cpu" line of <proc_root>/stat.
bool ReadSystemTimes(SystemTimes* times, const std::filesystem::path& proc_root = "/proc");

// From <proc_root>/<pid>/stat; false when the process is gone or the file unreadable.
bool ReadProcessTimes(pid_t pid, ProcessTimes* times, const std::filesystem::path& proc_root = "/proc");

}  // namespace platform::process
