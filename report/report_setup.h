// The installer's analytics set-up at start-up: the analytics configuration, the common
// parameters fixed for the run, the getters evaluated for every event, the reporter's start,
// and once per process the start-up probe thread that stores the Hyper-V and VT states. The
// probe runs beside start-up and the install; shut-down stops it (StopStartupProbe) so that it
// never touches the process's singletons while they are destroyed.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/report/event_sink.h"

struct VantorConfig;

namespace kestrim_report {

using AnalyticsCommonMap = std::map<std::string, std::string>;

// The installer's analytics app key.
inline constexpr const char* kAnalyticsAppKey = base::kAnalyticsAppKey;

// Starts the analytics layer; once, on the main thread, before any event. A second call
// configures the reporter again but starts no second probe thread.
void InitReport();

// Sets the app key, the debug switch ("DEV_enable_vantor_debug" = 1 in the machine hive) and
// the event store's folder (the user data folder "db").
void MakeVantorConfig(VantorConfig& config);

// Inserts or replaces the 23 common keys.
void InitCommonParams(AnalyticsCommonMap& params);

// "Intel", "AMD", "Other" or "Unknown" for the vendor code, and the brand text.
void GetCpuVendorName(std::string& vendor, std::string& brand);

// The deciphered Env identifier of type 1 to 4; "" when absent, without a device id or when it
// cannot be deciphered.
std::string ReadEnvOaid(int type);

// The probe thread's body: waits until `delay` after its start, stores the states, then asks
// the graphics detector for its OpenGL facts.
struct StartupProbeHooks {
  std::function<void(int)> sleep_ms;  // empty: really sleep
  std::function<bool()> is_windows7;
  std::function<int()> hyperv_present;
  std::function<int()> cpu_virtualization;  // 1, 0, or -1 for neither Intel nor AMD
  std::function<bool()> firmware_enabled;
  std::function<void()> fetch_opengl_info;
};
void RunStartupProbe(const StartupProbeHooks& hooks = {});

// Shut-down: a probe still waiting gives up, one that runs is waited for, so that no thread of
// the analytics set-up outlives the process's exit-time teardown.
void StopStartupProbe();

// Shut-down of the analytics, the counterpart of InitReport: the start-up probe, then the
// reporter (what it still queues is reported), then the upload manager. Main thread, once.
void StopReport();

// Tests: how many probe threads InitReport has started in this process.
int StartupProbeStarts();

}  // namespace kestrim_report
