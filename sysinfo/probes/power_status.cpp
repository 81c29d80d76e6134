#include "sysinfo/probes/power_status.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/file/system_file.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

// Enough for any real machine; a strange tree cannot keep the probe busy.
constexpr int kMaxSupplies = 64;

struct Battery {
  std::optional<std::int64_t> capacity;       // percent
  std::optional<std::int64_t> time_to_empty;  // seconds
  std::optional<std::int64_t> time_to_full;
  std::string status;
};

}  // namespace

void GetPowerStatus(PowerStatus& status, const fs::path& root) {
  const fs::path folder = root / "sys/class/power_supply";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    status.ac_power = true;
    status.battery_saver = false;
    status.battery_charge = 1.0;
    status.remaining_seconds = 0.0;
    return;
  }

  bool any_mains = false;
  bool mains_online = false;
  std::vector<Battery> batteries;
  int seen = 0;
  for (; it != fs::directory_iterator() && seen < kMaxSupplies; it.increment(ec), ++seen) {
    if (ec) break;
    const fs::path supply = it->path();
    const std::string type = platform::ReadAttribute(supply / "type");
    if (type == "Mains" || type == "USB") {
      const auto online = platform::ReadAttributeNumber(supply / "online");
      if (!online) continue;
      any_mains = true;
      if (*online != 0) mains_online = true;
    } else if (type == "Battery") {
      if (platform::ReadAttribute(supply / "scope") == "Device") continue;
      if (platform::ReadAttributeNumber(supply / "present").value_or(1) == 0) continue;
      Battery battery;
      battery.capacity = platform::ReadAttributeNumber(supply / "capacity");
      battery.time_to_empty = platform::ReadAttributeNumber(supply / "time_to_empty_now");
      battery.time_to_full = platform::ReadAttributeNumber(supply / "time_to_full_now");
      battery.status = platform::ReadAttribute(supply / "status");
      batteries.push_back(std::move(battery));
    }
  }

  status.has_battery = !batteries.empty();
  status.battery_saver = false;  // Linux keeps no battery-saver switch the kernel reports

  if (any_mains) {
    status.ac_line_status = mains_online ? kAcLineOnline : kAcLineOffline;
  } else if (batteries.empty()) {
    status.ac_line_status = kAcLineOnline;
  } else {
    const std::string& state = batteries.front().status;
    if (state == "Discharging") {
      status.ac_line_status = kAcLineOffline;
    } else if (state == "Charging" || state == "Full") {
      status.ac_line_status = kAcLineOnline;
    } else {
      status.ac_line_status = kAcLineUnknown;
    }
  }
  status.ac_power = status.ac_line_status != kAcLineOffline;

  // Charge: the mean of the batteries that report one; 1.0 when none does.
  double sum = 0;
  int counted = 0;
  for (const Battery& battery : batteries) {
    if (battery.capacity && *battery.capacity >= 0 && *battery.capacity <= 100) {
      sum += static_cast<double>(*battery.capacity);
      ++counted;
    }
  }
  status.battery_charge = counted > 0 ? sum / counted / 100.0 : 1.0;

  // Remaining time: on battery the time to empty, on mains with a battery not full the time to
  // full, otherwise 0. The first battery with an estimate gives it; none gives -1 (unknown).
  auto estimate = [&](auto member) {
    for (const Battery& battery : batteries) {
      const auto& value = battery.*member;
      if (value && *value > 0) return static_cast<double>(*value);
    }
    return -1.0;
  };
  if (status.ac_line_status == kAcLineOffline) {
    status.remaining_seconds = estimate(&Battery::time_to_empty);
  } else if (status.battery_charge != 1.0) {
    status.remaining_seconds = estimate(&Battery::time_to_full);
  } else {
    status.remaining_seconds = 0.0;
  }
}

}  // namespace sysinfo
