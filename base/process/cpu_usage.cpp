/*
 * Computes a process's share of all CPU time between two samples taken more than 250 ms apart.
 * Times are read through a reader and a clock that can be injected. GetUsage returns the last
 * stored percentage. Only the caller that finds no other sampler at work refreshes it; the others
 * return the stored value.
 */
#include "base/process/cpu_usage.h"

#include "platform/clock.h"
#include "platform/process/cpu_times.h"

namespace base {
namespace {

// Fails without touching times when either read fails, so the previous sample stays the baseline.
bool ReadProcTimes(uint32_t pid, CpuUsageSampler::Times* times) {
  platform::process::SystemTimes system;
  platform::process::ProcessTimes process;
  if (!platform::process::ReadSystemTimes(&system)) return false;
  if (!platform::process::ReadProcessTimes(static_cast<pid_t>(pid), &process)) return false;
  times->system_kernel = system.kernel;
  times->system_user = system.user;
  times->process_kernel = process.kernel;
  times->process_user = process.user;
  return true;
}

}  // namespace

// Uses the default reader and the steady millisecond clock. The second constructor lets tests
// supply their own.
CpuUsageSampler::CpuUsageSampler(uint32_t pid) : CpuUsageSampler(pid, ReadProcTimes, platform::SteadyNowMs) {}

CpuUsageSampler::CpuUsageSampler(uint32_t pid, ReadTimes read_times, TickCount tick_count)
    : pid_(pid), read_times_(std::move(read_times)), tick_count_(std::move(tick_count)) {}

int16_t CpuUsageSampler::GetUsage() {
  int16_t usage = usage_.load();
  // Only the caller that raises busy_ from zero samples. Every path decrements busy_ again below.
  if (busy_.fetch_add(1) == 0 && tick_count_() - last_sample_tick_ > 250) {
    Times now;
    if (read_times_(pid_, &now)) {
      // The first successful read only sets the baseline and returns the stored value.
      if (last_sample_tick_ != 0) {
        const uint64_t system_delta =
            (now.system_kernel + now.system_user) - (previous_system_kernel_ + previous_system_user_);
        // Example: the machine spent 2000 units and the process 500 since the last sample, giving
        // 500 * 100 / 2000 = 25.
        if (system_delta != 0) {
          const uint64_t process_now = now.process_kernel + now.process_user;
          const uint64_t process_before = previous_process_kernel_ + previous_process_user_;
          const uint64_t process_delta = process_now >= process_before ? process_now - process_before : 0;
          // A share of the whole machine lies in 0..100; counters that went backwards (a recycled
          // pid) must not wrap into an out-of-range conversion.
          double percent = static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta);
          if (!(percent >= 0.0)) percent = 0.0;
          if (percent > 100.0) percent = 100.0;
          usage_.store(static_cast<int16_t>(percent));
        }
      }
      previous_system_kernel_ = now.system_kernel;
      previous_system_user_ = now.system_user;
      previous_process_kernel_ = now.process_kernel;
      previous_process_user_ = now.process_user;
      // The tick is taken after the read, so the next sample waits at least 250 ms from this
      // point.
      last_sample_tick_ = tick_count_();
      usage = usage_.load();
    }
  }
  busy_.fetch_sub(1);
  return usage;
}

}  // namespace base
