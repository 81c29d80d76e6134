/*
 * Reads CPU times from /proc stat lines and converts clock ticks into 100-nanosecond units. The
 * Read functions take the first line of a stat file under the given proc root, so another tree can
 * be read, and pass it to the Parse functions. Those fill the caller's struct only after every
 * required field has parsed.
 */
#include "platform/process/cpu_times.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace platform::process {
namespace {

uint64_t TicksTo100ns(uint64_t ticks) {
  // Static, so the tick rate is asked once; a failed sysconf falls back to 100 ticks per second.
  static const long hz = sysconf(_SC_CLK_TCK);
  const uint64_t per_second = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  // At 100 Hz one tick is 10,000,000 / 100 = 100,000 units, so 250 ticks give 25,000,000 (2.5
  // seconds).
  return ticks * (10'000'000 / per_second);
}

}  // namespace

bool ParseSystemTimes(std::string_view line, SystemTimes* times) {
  if (line.rfind("cpu ", 0) != 0) return false;
  std::istringstream fields{std::string(line.substr(4))};
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(fields >> user >> nice >> system >> idle)) return false;
  fields >> iowait >> irq >> softirq >> steal;  // absent on very old kernels
  // The kernel total includes idle and wait time; idle is also given on its own.
  times->kernel = TicksTo100ns(system + idle + iowait + irq + softirq + steal);
  times->idle = TicksTo100ns(idle + iowait);
  times->user = TicksTo100ns(user + nice);
  return true;
}

bool ParseProcessStat(std::string_view line, ProcessTimes* times) {
  // The name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::istringstream fields{std::string(line.substr(close + 1))};
  std::string skip;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) {
    if (!(fields >> skip)) return false;
  }
  uint64_t utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return false;
  times->kernel = TicksTo100ns(stime);
  times->user = TicksTo100ns(utime);
  return true;
}

bool ReadSystemTimes(SystemTimes* times, const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / "stat");
  std::string line;
  return std::getline(in, line) && ParseSystemTimes(line, times);
}

bool ReadProcessTimes(pid_t pid, ProcessTimes* times, const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / std::to_string(pid) / "stat");
  std::string line;
  return std::getline(in, line) && ParseProcessStat(line, times);
}

}  // namespace platform::process
