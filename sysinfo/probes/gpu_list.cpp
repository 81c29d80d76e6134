#include "sysinfo/probes/gpu_list.h"

extern "C" {
#include <pci/pci.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <mutex>
#include <regex>
#include <system_error>

#include "platform/file/system_file.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

// Far above any real machine; a strange tree cannot keep the walk busy.
constexpr int kMaxPciDevices = 1024;

std::optional<unsigned> HexNumber(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first match's group 1 of `pattern` in `text`; "" without one.
std::string FirstGroup(const std::string& text, const char* pattern) {
  try {
    std::smatch match;
    if (std::regex_search(text, match, std::regex(pattern))) return match[1].str();
  } catch (const std::regex_error&) {
  }
  return "";
}

void QuietMessage(char*, ...) {}

// libpci keeps no state we share, but its name cache is per access object: one object per
// lookup run, and one run at a time (the library's allocator and hwdb are not documented as
// thread-safe).
std::mutex g_pci_mutex;

class PciNames {
 public:
  explicit PciNames(const fs::path& id_file) : access_(pci_alloc()) {
    if (access_ == nullptr) return;
    access_->warning = QuietMessage;
    access_->debug = QuietMessage;
    if (!id_file.empty()) pci_set_name_list_path(access_, const_cast<char*>(id_file.c_str()), 0);
  }
  ~PciNames() {
    if (access_ != nullptr) pci_cleanup(access_);
  }
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

  std::string Describe(unsigned vendor, unsigned device) {
    if (access_ == nullptr) return "";
    std::array<char, 512> buffer{};
    const char* name = pci_lookup_name(access_, buffer.data(), static_cast<int>(buffer.size()),
                                       PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS |
                                           PCI_LOOKUP_NO_HWDB,
                                       vendor, device);
    return name != nullptr ? std::string(name) : std::string();
  }

 private:
  pci_access* access_;
};

// The driver bound to the device and its version.
void ReadDriver(const fs::path& device, const fs::path& root, DisplayAdapterInfo& info) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(device / "driver", ec);
  if (ec) return;
  info.driver_name = driver.filename().string();
  const fs::path module = fs::read_symlink(device / "driver" / "module", ec);
  const std::string module_name = ec ? info.driver_name : module.filename().string();
  info.driver_version = platform::ReadAttribute(root / "sys/module" / module_name / "version");
  if (info.driver_version.empty()) info.driver_version = platform::ReadAttribute(root / "proc/sys/kernel/osrelease");
}

}  // namespace

std::int32_t GetVendorPriority(std::string_view hardware_id) {
  constexpr std::pair<std::string_view, std::int32_t> kVendors[] = {
      {"VEN_10DE", 3}, {"VEN_1002", 2}, {"VEN_8086", 1}, {"VEN_5143", 4}};
  for (const auto& [part, priority] : kVendors) {
    if (hardware_id.find(part) != std::string_view::npos) return priority;
  }
  return 0;
}

std::vector<DisplayAdapterInfo> EnumDisplayAdapters(const GpuSource& source) {
  std::vector<DisplayAdapterInfo> adapters;
  std::vector<fs::path> devices;
  std::error_code ec;
  fs::directory_iterator it(source.root / "sys/bus/pci/devices", ec);
  for (int seen = 0; !ec && it != fs::directory_iterator() && seen < kMaxPciDevices; it.increment(ec), ++seen) {
    devices.push_back(it->path());
  }
  std::sort(devices.begin(), devices.end());

  std::lock_guard lock(g_pci_mutex);
  PciNames names(source.id_file);
  for (const fs::path& device : devices) {
    const auto pci_class = HexNumber(platform::ReadAttribute(device / "class"));
    if (!pci_class || (*pci_class >> 16) != 0x03) continue;
    DisplayAdapterInfo info;
    const auto vendor = HexNumber(platform::ReadAttribute(device / "vendor"));
    const auto id = HexNumber(platform::ReadAttribute(device / "device"));
    if (vendor && id && *vendor <= 0xFFFF && *id <= 0xFFFF) {
      const std::string hardware_id = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}", *vendor, *id);
      info.vendor_priority = GetVendorPriority(hardware_id);
      info.device_id = FirstGroup(hardware_id, "DEV_([0-9A-Fa-f]{4})");
      info.vendor_id = FirstGroup(hardware_id, "VEN_([0-9A-Fa-f]{4})");
      info.description = names.Describe(*vendor, *id);
    }
    ReadDriver(device, source.root, info);
    adapters.push_back(std::move(info));
  }
  return adapters;
}

std::string CollectGpuList(const GpuSource& source) {
  std::string text;
  for (const DisplayAdapterInfo& adapter : EnumDisplayAdapters(source)) {
    if (!text.empty()) text += '\n';
    text += adapter.description + "(" + adapter.driver_date + ")";
  }
  return text;
}

}  // namespace sysinfo
