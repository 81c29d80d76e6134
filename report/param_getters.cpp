/*
 * Supplies the analytics parameter getters. Each map entry is a function that computes one
 * parameter's text when it is called, from the registry, the screen facts handed in through
 * SetScreenFacts, /proc/meminfo, the graphics detector or CPUID. Screen facts and the dovix id are
 * process-wide state, each guarded by its own mutex. Values read through function-local statics
 * are computed once per process.
 */
#include "report/param_getters.h"

#include <fmt/format.h>

#include <cmath>

#include "base/disk/disk_choice.h"
#include "base/machine/memory_info.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "platform/thread/mutex.h"
#include "sysinfo/env/device_ids.h"
#include "sysinfo/probes/graphic_info.h"
#include "sysinfo/probes/security_software.h"
#include "platform/file/system_file.h"
#include "sysinfo/probes/wifi_ssid.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace param {
namespace {

using base::ComponentKind;
using base::Hive;

platform::Mutex g_screen_mutex;
std::optional<ScreenFacts> g_screen GUARDED_BY(g_screen_mutex);

platform::Mutex g_dovix_mutex;
std::string g_dovix_id GUARDED_BY(g_dovix_mutex);
std::function<std::string()> g_dovix_source GUARDED_BY(g_dovix_mutex);

// Returns a copy taken under the lock, so callers read the facts without holding it.
std::optional<ScreenFacts> Screen() {
  platform::MutexLock lock(g_screen_mutex);
  return g_screen;
}

const base::ProductPaths& Paths() { return base::ProductPaths::Instance(); }

std::string Version(ComponentKind kind) { return Paths().ComponentVersion(kind); }

// A REG_QWORD of the machine hive's product key as a signed 32-bit number; "" for -2 (absent).
std::string StateText(const char* name) {
  // The default -2 is passed as a 64-bit value and the result is truncated to 32 bits. An absent
  // value therefore comes back as -2 and gives "", while a stored 1 gives "1".
  const auto value = static_cast<int32_t>(
      base::RegReadQwordAsUser(Hive::kLocalMachine, Paths().ComponentRegistryKey(ComponentKind::kOther), name,
                               static_cast<uint64_t>(int64_t{-2})));
  return value == -2 ? "" : std::to_string(value);
}

std::string KestrimKeyNumber(const char* name, int64_t fallback) {
  return std::to_string(static_cast<int64_t>(base::RegReadQwordAsUser(
      Hive::kCurrentUser, Paths().ComponentRegistryKey(ComponentKind::kKestrim), name, static_cast<uint64_t>(fallback))));
}

std::string CpuSpecialInstruction() {
  // The static is initialised on the first call, so CPUID is queried at most once per process.
  static const unsigned value = ComputeCpuSpecialInstruction(base::NativeCpuid);
  return std::to_string(value);
}

std::string VdiDiskBusType() {
  static const int bus = base::QueryImageDriveBusType();
  return std::to_string(bus);
}

}  // namespace

void SetScreenFacts(std::optional<ScreenFacts> facts) {
  platform::MutexLock lock(g_screen_mutex);
  g_screen = facts;
}

std::string GetScreenResolution() {
  const auto screen = Screen();
  return screen ? fmt::format("{}x{}", screen->width, screen->height) : "0x0";
}

std::string GetCurrentDpi() {
  const std::string stored = base::RegReadStringAsUser(
      Hive::kCurrentUser, Paths().ComponentRegistryKey(ComponentKind::kKestrim), "CurrentDpi", "");
  // A stored text wins. Otherwise the scale is dpi_x over 96, so 144 gives "1.50"; with no screen
  // facts the text is "0.00".
  if (!stored.empty()) return stored;
  const auto screen = Screen();
  const float scale = screen ? static_cast<float>(screen->dpi_x / 96.0) : 0.0f;
  return fmt::format("{:.2f}", scale);
}

std::string GetScreenInch() {
  const auto screen = Screen();
  if (!screen) return "-1";
  const double w = screen->width_mm, h = screen->height_mm;
  // The diagonal in millimetres divided by 25.4 gives inches: 344 by 194 mm is about 394.9 mm, so
  // the text is "15.5".
  return fmt::format("{:.1f}", std::sqrt(w * w + h * h) / 25.4);
}

std::string AvailableMemoryText(const std::string& meminfo) {
  const auto bytes = base::ParseMeminfoBytes(meminfo, "MemAvailable");
  // Shifting right 20 bits divides by 1,048,576, so 8,589,934,592 gives "8192MB". A missing
  // MemAvailable entry gives "DEFAULT_VALUE".
  return bytes ? std::to_string(*bytes >> 20) + "MB" : "DEFAULT_VALUE";
}

std::string GetAvailableMemoryText() { return AvailableMemoryText(platform::ReadProcFile("/proc/meminfo").value_or("")); }

void SetDovixIdSource(std::function<std::string()> source) {
  platform::MutexLock lock(g_dovix_mutex);
  g_dovix_source = std::move(source);
  // Clearing the cache makes the next GetCachedDovixId call ask the new source.
  g_dovix_id.clear();
}

std::string GetCachedDovixId() {
  platform::MutexLock lock(g_dovix_mutex);
  // The source runs with the lock held, so it must not call back into these two functions. An
  // empty result is not cached, so the next call asks again.
  if (g_dovix_id.empty()) g_dovix_id = g_dovix_source ? g_dovix_source() : GetDovixId();
  return g_dovix_id;
}

unsigned ComputeCpuSpecialInstruction(const base::CpuidFn& cpuid) {
  const base::CpuidRegs leaf1 = cpuid(1);
  const base::CpuidRegs leaf7 = cpuid(7);
  // Each tested bit sets its own decimal digit: leaf 1 ECX bit 28 the units, leaf 7 EBX bit 5 the
  // tens, ECX bit 25 the hundreds and ECX bit 22 the thousands. Bits 28 and 22 alone give 1001.
  unsigned n = (leaf1.ecx >> 28) & 1u;
  if ((leaf7.ebx >> 5) & 1u) n += 10;
  if ((leaf1.ecx >> 25) & 1u) n += 100;
  if ((leaf1.ecx >> 22) & 1u) n += 1000;
  return n;
}

void InitDovixVornGuid(AnalyticsGetterMap& getters) {
  // Only dv36 and guid have sources; vorn40 and vorn32 always return an empty string.
  getters["dv36"] = GetCachedDovixId;
  getters["guid"] = [] { return VantorClient::VantorDeviceId(); };
  getters["vorn40"] = [] { return std::string(); };
  getters["vorn32"] = [] { return std::string(); };
}

void InitVolatileParams(AnalyticsGetterMap& g) {
  g["quillet_version"] = [] { return Version(ComponentKind::kQuillet); };
  g["main_version"] = [] { return Paths().ProductVersion(); };
  g["kelbox_version"] = [] { return Version(ComponentKind::kKestrimBox); };
  g["applet_version"] = [] { return Version(ComponentKind::kOrvaneRuntime); };
  g["kestrim_version"] = [] { return Version(ComponentKind::kKestrim); };
  g["image_version"] = [] { return Version(ComponentKind::kImage); };
  g["client_type"] = [] {
    const int32_t type = base::GetClientType();
    // A client type of -1 is sent as an empty string.
    return type == -1 ? std::string() : std::to_string(type);
  };
  g["hyperv_enable"] = [] { return StateText("HyperVState"); };
  g["vt_enable"] = [] { return StateText("VtState"); };
  g["media_channel"] = [] { return std::to_string(static_cast<uint32_t>(Paths().ChannelId())); };
  g["dpi"] = GetCurrentDpi;
  g["screen_inch"] = GetScreenInch;
  g["resolution"] = GetScreenResolution;
  g["imei"] = [] { return std::string(); };
  g["login_openid"] = [] { return std::string(); };
  g["login_type"] = [] { return std::string(); };
  g["region"] = [] { return std::string("CN"); };
  g["memory_avail_phys"] = GetAvailableMemoryText;
  // The detector's texts never change after it is built, so they are read without a lock.
  using Detector = sysinfo::GraphicInfoDetector;
  // The helper binds a pointer to one string member and returns a getter that reads that member
  // from the detector singleton on each call.
  auto graphics = [](std::string Detector::*field) {
    return [field] { return Detector::GetInstance().*field; };
  };
  g["graphics_type"] = graphics(&Detector::opengl_renderer);
  g["graphics_vendor"] = graphics(&Detector::vendor_word);
  g["opengl_version"] = graphics(&Detector::opengl_version);
  g["graphics_driver_version"] = graphics(&Detector::driver_version);
  g["graphics_driver_publish_date"] = graphics(&Detector::driver_publish_date);
  g["graphics_card_count"] = [] { return std::to_string(Detector::GetInstance().graphics_card_count); };
  g["second_graphics_type"] = graphics(&Detector::second_renderer);
  g["second_graphics_vendor"] = graphics(&Detector::second_vendor);
  g["second_graphics_driver_version"] = graphics(&Detector::second_driver_version);
  g["second_graphics_driver_publish_date"] = graphics(&Detector::second_driver_publish_date);
  g["vdi_disc_type"] = [] { return std::to_string(base::GetVdiImageDiscType()); };
  g["vdi_disk_bus_type"] = VdiDiskBusType;
  g["cpu_special_instruction"] = CpuSpecialInstruction;
  g["security_software_type"] = [] { return std::to_string(sysinfo::GetSecuritySoftwareType()); };
  InitDovixVornGuid(g);
  // is_system_tray_mode defaults to -1 when absent, while VirtualEngineType and ImageBootCount
  // default to 0.
  g["is_system_tray_mode"] = [] { return KestrimKeyNumber("is_system_tray_mode", -1); };
  g["image_boot_count"] = [] {
    return std::to_string(static_cast<int64_t>(
        base::RegReadQwordAsUser(Hive::kCurrentUser, Paths().EnvRegistryKey(), "ImageBootCount", 0)));
  };
  g["virtual_engine_type"] = [] { return KestrimKeyNumber("VirtualEngineType", 0); };
  g["wifi"] = sysinfo::GetWifiSsid;
}

}  // namespace param
