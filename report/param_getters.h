// The analytics parameters that are computed again for every event (getters): component
// versions, virtualisation states, screen, memory, graphics, device identifiers, Wi-Fi.
//
// Every getter is safe on any thread. Screen facts need the UI thread: the window kit reads them
// there once it has a display and hands them over (SetScreenFacts); the getters serve that
// copy, and their "unknown" values without one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/machine/cpuid.h"

namespace param {

using AnalyticsGetterMap = std::map<std::string, std::function<std::string()>>;

// Inserts or replaces the getters (with the four device-identifier getters).
void InitVolatileParams(AnalyticsGetterMap& getters);
// "dv36", "guid", "vorn40", "vorn32".
void InitDovixVornGuid(AnalyticsGetterMap& getters);

struct ScreenFacts {
  int width = 0;   // pixels
  int height = 0;
  double dpi_x = 0;  // logical pixels per inch, horizontally
  int width_mm = 0;  // physical size
  int height_mm = 0;
};

// The UI thread's reading of the primary screen; nothing before it was handed over.
void SetScreenFacts(std::optional<ScreenFacts> facts);

std::string GetScreenResolution();
std::string GetCurrentDpi();
std::string GetScreenInch();
std::string GetAvailableMemoryText();
std::string GetCachedDovixId();

// Replaces the source of the Dovix id (GetDovixId when none is set); for tests.
void SetDovixIdSource(std::function<std::string()> source);

// AVX 1, AVX2 10, AES-NI 100, MOVBE 1000, added up.
unsigned ComputeCpuSpecialInstruction(const base::CpuidFn& cpuid);

// "MemAvailable" of a /proc/meminfo text in MiB followed by "MB"; "DEFAULT_VALUE" without it.
std::string AvailableMemoryText(const std::string& meminfo);

}  // namespace param
