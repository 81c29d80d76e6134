#include "sysinfo/env/env_info_builder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/disk/disk_choice.h"
#include "base/machine/cpu_facts.h"
#include "base/machine/memory_info.h"
#include "base/machine/os_facts.h"
#include "base/paths/product_paths.h"
#include "base/text/locale_names.h"
#include "base/process/process_lookup.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "platform/thread/mutex.h"
#include "sysinfo/env/device_ids.h"
#include "sysinfo/env/store_switches.h"
#include "sysinfo/probes/graphic_info.h"
#include "sysinfo/probes/vt_state.h"

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The driver probe belongs to the one Windows version whose processor query is not trusted;
// everywhere else (Linux included) the processor and firmware answer.
std::int32_t VtStateForRequest() {
  if (!base::IsWindows7()) return base::GetVtEnabledState();
  if (base::CpuSupportsVirtualization() != 1) return 0;
  return sysinfo::VtDriverProbe::Instance().QueryVtStateByDriver();
}

// One probe fills its fields of the record. The record is built probe by probe, so that a stop
// asked meanwhile is seen before the next one starts (a probe may take seconds on a loaded
// machine).
using Probe = void (*)(EnvInfo&);

// The process-wide part.
constexpr Probe kStaticProbes[] = {
    [](EnvInfo& info) {
      const base::MemoryInfo memory = base::GetMemoryInfo();
      info.cpu_core_number = memory.cpu_core_number;
      info.physical_memory = memory.physical_memory;
      info.architecture = memory.architecture;
      info.architecture_machine = memory.architecture_machine;
      info.cpu_vendor = memory.cpu_vendor;
      info.cpu_model = memory.cpu_model;
      info.system_version = memory.system_version;
    },
    [](EnvInfo& info) { info.locale = base::GetLocaleName(); },
    [](EnvInfo& info) { info.max_disk_size = base::FindLargestFixedDrive().free_bytes; },
    [](EnvInfo& info) { info.guid = GetDeviceGuid(); },
    [](EnvInfo& info) {
      sysinfo::GraphicInfoDetector& graphics = sysinfo::GraphicInfoDetector::GetInstance();
      graphics.WaitForOpenglInfo();
      info.graphics_vendor = graphics.vendor_word;
      info.graphics_model = graphics.opengl_renderer;
    },
};

// The part read afresh for every request.
constexpr Probe kRequestProbes[] = {
    [](EnvInfo& info) {
      const base::ProductPaths& paths = base::ProductPaths::Instance();
      info.kelbox_version = paths.ComponentVersion(base::ComponentKind::kKestrimBox);
      info.kestrim_version = paths.ComponentVersion(base::ComponentKind::kKestrim);
    },
    [](EnvInfo& info) {
      info.client_type = base::GetClientType();
      info.oem_type = 0;
    },
    [](EnvInfo& info) { info.hyperv_state = base::IsHyperVPresent(); },
    [](EnvInfo& info) {
      const base::ProductPaths& paths = base::ProductPaths::Instance();
      info.image_version = paths.ComponentVersion(base::ComponentKind::kImage);
      info.main_version = paths.ProductVersion();
      info.media_channel = std::to_string(static_cast<std::uint32_t>(paths.ChannelId()));
    },
    [](EnvInfo& info) { info.vt_state = VtStateForRequest(); },
    [](EnvInfo& info) {
      info.login_openid.clear();
      info.login_type.clear();
      info.dovix = GetDeviceDovixId();
    },
    [](EnvInfo& info) { info.region = Upper(base::GetCountryCode()); },
    [](EnvInfo& info) { info.is_auto_pre_download = sysinfo::GetSwitchValue("PreDownloadSwitch"); },
    [](EnvInfo& info) { info.is_open_market = base::FindProcessId("KestrimStore.exe") != 0 ? 1 : 0; },
    [](EnvInfo& info) { info.rjf_install_time = FolderBirthTime(base::ProductPaths::Instance().InstallPath(false)); },
    [](EnvInfo& info) { info.rjf_open_time = base::GetAppStoreLaunchTime(); },
};

// False, with the rest of `probes` not run, once `stopped` says so before one of them.
template <std::size_t N>
bool RunProbes(const Probe (&probes)[N], EnvInfo& info, const std::function<bool()>& stopped) {
  for (const Probe probe : probes) {
    if (stopped && stopped()) return false;
    probe(info);
  }
  return true;
}

// The process-wide part, kept by the first build that ran to its end; a build its caller
// stopped keeps nothing. Callers wait for a build under way.
platform::Mutex g_static_mutex;
std::optional<EnvInfo> g_static GUARDED_BY(g_static_mutex);

const EnvInfo* StaticEnvInfo(const std::function<bool()>& stopped) {
  platform::MutexLock lock(g_static_mutex);
  if (!g_static) {
    EnvInfo info;
    if (!RunProbes(kStaticProbes, info, stopped)) return nullptr;
    g_static = std::move(info);
  }
  // Never changed once kept.
  return &*g_static;
}

}  // namespace

std::uint64_t FolderBirthTime(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  struct statx st {};
  if (statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0 ||
      st.stx_btime.tv_sec < 0) {
    return 0;
  }
  return ReportedCreationTime(st.stx_btime.tv_sec);
}

std::uint64_t ReportedCreationTime(std::int64_t unix_seconds) {
  const time_t birth = static_cast<time_t>(unix_seconds);
  struct tm fields {};
  if (gmtime_r(&birth, &fields) == nullptr) return 0;
  // The UTC calendar fields read as local time, then the standard-time bias put back: the
  // services expect the value an hour low for a folder made during daylight saving time.
  fields.tm_isdst = -1;
  const time_t local = mktime(&fields);
  if (local == static_cast<time_t>(-1)) return 0;
  tzset();
  const std::int64_t value = static_cast<std::int64_t>(local) - static_cast<std::int64_t>(timezone);
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

const EnvInfo& GetStaticEnvInfo() { return *StaticEnvInfo({}); }

std::optional<EnvInfo> BuildEnvInfo(const std::function<bool()>& stopped) {
  const EnvInfo* fixed = StaticEnvInfo(stopped);
  if (fixed == nullptr) return std::nullopt;
  EnvInfo info = *fixed;
  if (!RunProbes(kRequestProbes, info, stopped)) return std::nullopt;
  return info;
}

EnvInfo BuildEnvInfo() { return *BuildEnvInfo(std::function<bool()>{}); }
