// The base-board manufacturer, as the analytics "base_board_vendor" reports it: the name with
// every blank removed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Removes every "\r", then "\n", then " ", then "Manufacturer" (the header of the Windows
// query's output), in this order.
std::string CleanManufacturerText(std::string_view text);

// From <root>/sys/class/dmi/id/board_vendor; empty when there is none (no DMI, as on most ARM
// machines) or it cannot be read.
std::string GetBaseBoardManufacturer(const std::filesystem::path& root = "/");

}  // namespace base
