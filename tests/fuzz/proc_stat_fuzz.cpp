// The lines of /proc/stat ("cpu ...") and /proc/<pid>/stat as the processor-time readers take
// them; a process name in parentheses may hold anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/process/cpu_times.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  platform::process::SystemTimes system;
  (void)platform::process::ParseSystemTimes(line, &system);
  platform::process::ProcessTimes process;
  (void)platform::process::ParseProcessStat(line, &process);
  return 0;
}
