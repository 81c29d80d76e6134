/*
 * Keeps one process-wide DiagnosisContext, built from default hooks on first use and guarded by
 * g_mutex. SetDiagnosisContext merges a caller's context member by member: a non-empty
 * std::function replaces the stored one, and an empty one restores the default.
 * GetDiagnosisContext returns a copy under the same lock, so callers run the hooks without holding
 * it. The defaults wire hooks to the probes, the worker starter and the system clock; the id,
 * codes and version stay empty, links are refused and archive_plugin is left empty.
 */
#include "sysinfo/diagnosis/diagnosis_context.h"

#include <chrono>
#include <mutex>

#include "sysinfo/diagnosis/diagnosis_worker.h"
#include "sysinfo/probes/gpu_list.h"
#include "sysinfo/probes/system_facts.h"

namespace sysinfo {
namespace {

std::mutex g_mutex;

DiagnosisContext Defaults() {
  DiagnosisContext c;
  c.device_id = [] { return std::string(); };
  c.run_codes = [] { return RunCodes{}; };
  c.install_version = [] { return std::string(); };
  c.open_link = [](const std::string&) { return false; };
  c.hardware_summary = [] { return BuildHardwareSummary(); };
  c.display_adapters = [] {
    std::vector<std::string> descriptions;
    for (const DisplayAdapterInfo& adapter : EnumDisplayAdapters()) descriptions.push_back(adapter.description);
    return descriptions;
  };
  c.process_usage = [](pid_t pid) { return static_cast<int>(GetProcessUsage(static_cast<uint32_t>(pid))); };
  c.private_memory_kib = [](pid_t pid) { return GetPrivateMemory(static_cast<uint32_t>(pid)); };
  // Nanoseconds divided by 100 give the header's 100-ns units; e.g. 1,500 ns after the epoch
  // becomes 15.
  c.now = [] {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  };
  c.start_worker = [](std::function<void()> work) { StartDiagnosisWorker(std::move(work)); };
  return c;
}

DiagnosisContext& Current() {
  // Initialised once on the first call; both callers reach it only while holding g_mutex.
  static DiagnosisContext context = Defaults();
  return context;
}

template <typename T>
void Take(T& into, T& from, T& fallback) {
  // Either source is left moved-from, which is harmless because both are locals of
  // SetDiagnosisContext.
  into = from ? std::move(from) : std::move(fallback);
}

}  // namespace

void SetDiagnosisContext(DiagnosisContext c) {
  // Built before locking, so the lock covers only the moves.
  DiagnosisContext d = Defaults();
  std::lock_guard lock(g_mutex);
  DiagnosisContext& s = Current();
  Take(s.device_id, c.device_id, d.device_id);
  Take(s.run_codes, c.run_codes, d.run_codes);
  Take(s.install_version, c.install_version, d.install_version);
  Take(s.open_link, c.open_link, d.open_link);
  Take(s.hardware_summary, c.hardware_summary, d.hardware_summary);
  Take(s.display_adapters, c.display_adapters, d.display_adapters);
  Take(s.process_usage, c.process_usage, d.process_usage);
  Take(s.private_memory_kib, c.private_memory_kib, d.private_memory_kib);
  Take(s.now, c.now, d.now);
  Take(s.start_worker, c.start_worker, d.start_worker);
  Take(s.archive_plugin, c.archive_plugin, d.archive_plugin);
}

DiagnosisContext GetDiagnosisContext() {
  std::lock_guard lock(g_mutex);
  return Current();
}

}  // namespace sysinfo
