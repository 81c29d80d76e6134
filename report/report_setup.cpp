/*
 * Builds the analytics configuration and common parameters, starts the reporter with them and the
 * volatile getters, and starts a probe thread once per process. The probe stores the Hyper-V and
 * VT states, then fetches OpenGL facts. InitReport fills the never-destroyed ProbeThread,
 * StopStartupProbe cancels and joins it, and the probe's wait reads the same mutex and flag. Hooks
 * can replace the wait and each machine query.
 */
#include "report/report_setup.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log/logger.h"
#include "base/machine/board.h"
#include "base/machine/cpu_facts.h"
#include "base/machine/memory_info.h"
#include "base/machine/os_facts.h"
#include "base/paths/product_paths.h"
#include "base/text/locale_names.h"
#include "base/registry/product_key_gate.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "base/system/guid.h"
#include "base/text/xxtea.h"
#include "platform/file/system_file.h"
#include "report/param_getters.h"
#include "sysinfo/probes/graphic_info.h"
#include "sysinfo/probes/opengl_demo.h"
#include "sysinfo/probes/power_status.h"
#include "sysinfo/probes/vt_state.h"
#include "report/reporter.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/vantor_client.h"
#include "vantor_sdk/src/report/vantor_config.h"

namespace kestrim_report {
namespace {

using base::ComponentKind;
using base::Hive;

// Because InitReport's once-lambda catches the thread-start exception, a failed start still counts
// as done and is never retried; the counter is then left at 0.
std::once_flag g_probe_once;
std::atomic<int> g_probe_starts{0};

// The probe thread and its cancellation. Never destroyed, so a thread still running at exit
// never meets a destroyed std::thread.
struct ProbeThread {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;
  // Stored under the mutex by InitReport and moved out under it by StopStartupProbe, which
  // therefore sees either the started thread or none.
  std::thread thread;
};

ProbeThread& Probe() {
  static ProbeThread* probe = new ProbeThread();
  return *probe;
}

std::string ProductKey() { return base::ProductPaths::Instance().ComponentRegistryKey(ComponentKind::kOther); }

// The system maker as the firmware tables name it (the Windows registry copy of it has no
// Linux counterpart); the real machine's, like every other machine fact.
std::string SystemManufacturer() { return platform::ReadAttribute("/sys/class/dmi/id/sys_vendor"); }

int LogicalProcessors() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<int>(online);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<int>(configured) : 0;
}

}  // namespace

void MakeVantorConfig(VantorConfig& config) {
  config.app_key = kAnalyticsAppKey;
  // Debug is on only when the stored value is exactly 1; a missing value reads as the default 0.
  config.debug = base::RegReadQwordAsUser(Hive::kLocalMachine, ProductKey(), "DEV_enable_vantor_debug", 0) == 1;
  config.db_path = base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, true).string();
}

void GetCpuVendorName(std::string& vendor, std::string& brand) {
  int code = 0;
  base::GetCpuVendorAndBrand(code, brand);
  // Codes 1 to 3 name the vendor; any other value, including 0, gives Unknown.
  switch (code) {
    case 1: vendor = "Intel"; break;
    case 2: vendor = "AMD"; break;
    case 3: vendor = "Other"; break;
    default: vendor = "Unknown"; break;
  }
}

std::string ReadEnvOaid(int type) {
  const std::string stored = base::ReadEnvIdValue(type);
  // The stored value is deciphered with the device id as its key, so a missing value or a missing
  // id gives an empty string without an attempt.
  if (stored.empty()) return "";
  const std::string& key = VantorClient::VantorDeviceId();
  if (key.empty()) return "";
  return base::XxteaDecryptBase64(key, stored);
}

void InitCommonParams(AnalyticsCommonMap& p) {
  p["architecture"] = base::GetCpuArchName(false);
  p["architecture_machine"] = base::GetCpuArchName(true);
  p["biz_id"] = "Kestrim";
  p["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  p["logic_cpu_core_number"] = std::to_string(LogicalProcessors());
  p["windows_manufacturer"] = SystemManufacturer();
  p["locale"] = base::GetLocaleName();
  p["system_type"] = "windows";
  p["system_version"] = base::GetNtVersionString();
  p["physical_memory"] = std::to_string(base::GetPhysicalMemoryGib());
  p["session_id"] = base::NewGuidString();
  p["install_source"] = base::RegReadStringAsUser(Hive::kLocalMachine, ProductKey(), "InstallSource", "");
  std::string vendor, brand;
  GetCpuVendorName(vendor, brand);
  p["cpu_vendor"] = vendor;
  p["cpu_model"] = brand;
  sysinfo::PowerStatus power;
  sysinfo::GetPowerStatus(power);
  p["laptop"] = power.has_battery ? "1" : "0";
  p["ac_status"] = std::to_string(power.ac_line_status);
  p["power_strategy"] = std::to_string(power.power_strategy);
  p["opengl_demo_enable"] = std::to_string(sysinfo::GetOpenglDemoResult());
  p["image_type"] = std::to_string(base::ProductPaths::Instance().ImageFileState());
  p["win_oaid"] = ReadEnvOaid(1);
  p["mobile_oaid"] = ReadEnvOaid(3);
  p["pc_oaid"] = ReadEnvOaid(2);
  p["pc_old_oaid"] = ReadEnvOaid(4);
}

void RunStartupProbe(const StartupProbeHooks& hooks) {
  const auto start = std::chrono::steady_clock::now();
  // The probe acts 500 ms after its own start; a sleep hook gets the milliseconds still left, 500
  // less the time already spent here.
  const auto deadline = start + std::chrono::milliseconds(500);
  if (hooks.sleep_ms) {
    hooks.sleep_ms(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  } else {
    ProbeThread& probe = Probe();
    std::unique_lock lock(probe.mutex);
    // The predicate sends a spurious wake-up back to waiting; wait_until returns true only once
    // cancelled is seen, and then nothing is probed or written.
    if (probe.wake.wait_until(lock, deadline, [&] { return probe.cancelled; })) return;  // shut-down came first
  }

  const bool windows7 = hooks.is_windows7 ? hooks.is_windows7() : base::IsWindows7();
  // On Windows 7 neither state is written, but the OpenGL facts are still fetched.
  if (!windows7) {
    const int hyperv = hooks.hyperv_present ? hooks.hyperv_present() : base::IsHyperVPresent();
    std::optional<int> state;
    if (hyperv == 1) {
      state = 1;
    } else {
      const int support = hooks.cpu_virtualization ? hooks.cpu_virtualization() : base::CpuSupportsVirtualization();
      // A -1 leaves state empty, so the VT state is not written; otherwise it is 1 only when the
      // CPU supports VT and firmware enables it, e.g. support 1 with firmware off gives 0.
      if (support != -1) {
        const bool firmware =
            hooks.firmware_enabled ? hooks.firmware_enabled() : base::IsVirtualizationFirmwareEnabled();
        state = support == 1 && firmware ? 1 : 0;
      }
    }
    // Both or neither: a failed run may have begun to take the product key away meanwhile.
    base::WriteToProductKey([&] {
      base::RegWriteQwordAsUser(Hive::kLocalMachine, ProductKey(), "HyperVState", hyperv == 1 ? 1 : 0);
      if (state) sysinfo::WriteVtState(*state);
      return true;
    });
  }
  if (hooks.fetch_opengl_info) {
    hooks.fetch_opengl_info();
  } else {
    sysinfo::GraphicInfoDetector::GetInstance().FetchOpenglInfo();
  }
}

int StartupProbeStarts() { return g_probe_starts.load(); }

void InitReport() {
  VantorConfig config;
  config.uploader_type = 1;
  config.enable_storage = true;
  config.stop_timeout_ms = 1000;
  config.debug = false;
  MakeVantorConfig(config);

  AnalyticsCommonMap common;
  InitCommonParams(common);

  param::AnalyticsGetterMap getters;
  param::InitVolatileParams(getters);

  Reporter::Instance().Init(config, common, getters);

  std::call_once(g_probe_once, [] {
    ProbeThread& probe = Probe();
    // Holding the mutex while the thread is stored keeps StopStartupProbe from seeing a half-set
    // thread; if Stop ran first, the new probe sees cancelled at once and returns.
    std::lock_guard lock(probe.mutex);
    try {
      probe.thread = std::thread([] { RunStartupProbe(); });
      g_probe_starts.fetch_add(1);
    } catch (const std::system_error& e) {
      base::WriteLogLine("start probe thread failed: {}", e.what());
    }
  });
}

void StopStartupProbe() {
  ProbeThread& probe = Probe();
  std::thread thread;
  {
    // The flag is set and the thread taken under the mutex, and the join happens outside it,
    // because a waiting probe must retake the mutex to leave wait_until.
    std::lock_guard lock(probe.mutex);
    probe.cancelled = true;
    thread = std::move(probe.thread);
  }
  probe.wake.notify_all();
  // With no probe started, or on a second call, the thread is empty and not joinable.
  if (thread.joinable()) thread.join();
}

void StopReport() {
  // The probe stops first, then the reporter delivers what is still queued, and only then does the
  // upload manager stop.
  StopStartupProbe();
  Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
}

}  // namespace kestrim_report
