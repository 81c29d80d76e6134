// The machine's power status: on mains or on battery, the battery's charge and the time it
// still lasts (or needs to be full), and whether the machine has a battery at all. The
// analytics set-up reports "laptop" (has a battery) and "ac_status" from it.
//
// Read from <root>/sys/class/power_supply: supplies of type "Mains" (and "USB", which also
// feeds the machine) tell the AC line status, system batteries (type "Battery", scope not
// "Device", present) the charge and the kernel's time estimates. Peripheral batteries (a mouse,
// a headset) do not count. Nothing is cached; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>

namespace sysinfo {

inline constexpr std::int32_t kAcLineOffline = 0;
inline constexpr std::int32_t kAcLineOnline = 1;
inline constexpr std::int32_t kAcLineUnknown = 255;

// The caller creates the record with these defaults; GetPowerStatus overwrites what it learns.
struct PowerStatus {
  bool ac_power = true;
  bool battery_saver = false;
  double battery_charge = 1.0;         // 0.0 to 1.0
  double remaining_seconds = 0.0;      // -1.0 when the kernel does not know it
  std::int32_t ac_line_status = kAcLineUnknown;
  std::int32_t power_strategy = 0;     // not written here
  bool has_battery = false;
};

// Fills the record. Without a power-supply folder (no sysfs) the record gets the values of a
// failed query: AC power, no saver, full charge, no remaining time; AC line status, strategy
// and has-battery keep the caller's values. A machine without any battery runs on mains: its
// AC line status is 1 unless a mains supply says it is offline.
void GetPowerStatus(PowerStatus& status, const std::filesystem::path& root = "/");

}  // namespace sysinfo
