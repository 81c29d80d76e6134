// What the diagnosis collector and its upload take from the layers above and from the machine
// probes (by default the probes of sysinfo/probes): the analytics device id, the run's result
// codes, the install settings' version, how a web link is opened, the hardware summary, the
// display adapters, a process's CPU usage and private memory, the clock, how the
// pack-and-upload worker starts and where the archive plugin comes from. The installer sets them
// once at start-up (main thread, before any window); tests replace them. An empty member keeps
// its default. Readers take a copy under a lock, so any thread may read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sysinfo {

struct RunCodes {
  int32_t result = 0;  // InstErrorCode
  int32_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
};

struct DiagnosisContext {
  std::function<std::string()> device_id;  // 32 lower-case hexadecimal characters
  std::function<RunCodes()> run_codes;
  std::function<std::string()> install_version;  // the install settings' "version"
  // Opens a web link in the user's browser; false when it was refused or could not be handed on.
  std::function<bool(const std::string& url)> open_link;
  std::function<std::vector<std::pair<std::string, std::string>>()> hardware_summary;
  std::function<std::vector<std::string>()> display_adapters;  // descriptions, any order
  std::function<int(pid_t pid)> process_usage;                 // percent, -1 when unknown
  std::function<uint64_t(pid_t pid)> private_memory_kib;
  // 100-ns units since 1970-01-01 UTC.
  std::function<int64_t()> now;
  // Runs the pack-and-upload; by default on a worker the run stops at its end
  // (diagnosis_worker.h).
  std::function<void(std::function<void()> work)> start_worker;
  // The archive plugin the program carries, written afresh for one pack: an open descriptor the
  // caller then owns, -1 without one. Asked only when no plugin file is at hand (the install
  // removes the one it wrote once loaded). By default there is none.
  std::function<int()> archive_plugin;
};

void SetDiagnosisContext(DiagnosisContext context);
DiagnosisContext GetDiagnosisContext();

}  // namespace sysinfo
