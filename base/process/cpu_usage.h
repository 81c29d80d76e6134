// The processor share of one process, sampled at most every 250 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace base {

class CpuUsageSampler {
 public:
  // All times in 100-ns units; the system kernel time includes idle time.
  struct Times {
    uint64_t system_kernel = 0;
    uint64_t system_user = 0;
    uint64_t process_kernel = 0;
    uint64_t process_user = 0;
  };
  using ReadTimes = std::function<bool(uint32_t pid, Times* times)>;
  using TickCount = std::function<uint64_t()>;  // milliseconds of a monotonic clock

  explicit CpuUsageSampler(uint32_t pid);
  // With the time sources supplied by the caller (tests).
  CpuUsageSampler(uint32_t pid, ReadTimes read_times, TickCount tick_count);

  // The process's share of the whole machine (all processors) in percent; -1 until two samples
  // more than 250 ms apart exist. A call while another thread samples returns the last value at
  // once.
  int16_t GetUsage();

 private:
  uint64_t previous_system_kernel_ = 0;
  uint64_t previous_system_user_ = 0;
  uint64_t previous_process_kernel_ = 0;
  uint64_t previous_process_user_ = 0;
  std::atomic<int16_t> usage_{-1};
  uint64_t last_sample_tick_ = 0;
  std::atomic<int32_t> busy_{0};
  uint32_t pid_;
  ReadTimes read_times_;
  TickCount tick_count_;
};

}  // namespace base
