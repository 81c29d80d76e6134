// The display adapters of the machine: every PCI device of the display class (0x03) under
// <root>/sys/bus/pci/devices, then the device of every DRM card (<root>/sys/class/drm/cardN)
// not listed yet (an SoC's GPU, a PCI display device of another class). Each with its
// description from the PCI id database (through libpci; a device without PCI ids: its first
// device-tree "compatible" entry, else its driver's name), its vendor and device ids, a vendor
// priority, and the name and version of the kernel module bound to it. Rendered as the
// "显卡型号" line of the hardware summary.
//
// Nothing is cached and nothing fails outward: an unreadable field stays empty (priority 0).
// The device walk is bounded. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

struct DisplayAdapterInfo {
  std::int32_t vendor_priority = 0;
  std::string description;     // "<vendor> <device>" from the id database; "" when it has no entry
  std::string driver_date;     // Linux modules carry no date: always ""
  std::string driver_version;  // the module's "version", else the kernel release for in-tree modules
  std::string device_id;       // four upper-case hexadecimal digits, as in "2504"
  std::string vendor_id;       // as in "10DE"
  std::string driver_name;     // the bound driver, as in "nvidia"; "" when none is bound
};

struct GpuSource {
  std::filesystem::path root = "/";  // the /sys and /proc tree
  std::filesystem::path id_file;     // the PCI id database; empty: libpci's default
};

// The PCI adapters in bus-address order, then the other cards in card order.
std::vector<DisplayAdapterInfo> EnumDisplayAdapters(const GpuSource& source = {});

// 3 NVIDIA ("VEN_10DE"), 2 AMD ("VEN_1002"), 1 Intel ("VEN_8086"), 4 Qualcomm ("VEN_5143"),
// tested in that order as case-sensitive parts of the hardware id; 0 for anything else.
std::int32_t GetVendorPriority(std::string_view hardware_id);

// Each adapter as "<description>(<driver date>)", joined by line feeds; "" without adapters.
std::string CollectGpuList(const GpuSource& source = {});

}  // namespace sysinfo
