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
#include <set>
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

// The DRM cards ("card0", "card1", ...; not their connectors) in number order.
std::vector<fs::path> DrmCards(const fs::path& root) {
  std::vector<std::pair<unsigned, fs::path>> cards;
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/drm", ec);
  for (int seen = 0; !ec && it != fs::directory_iterator() && seen < kMaxPciDevices; it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card")) continue;
    const std::string_view number = std::string_view(name).substr(4);
    unsigned index = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) continue;
    cards.emplace_back(index, it->path());
  }
  std::sort(cards.begin(), cards.end());
  std::vector<fs::path> paths;
  for (auto& card : cards) paths.push_back(std::move(card.second));
  return paths;
}

// A device-tree device's first "compatible" entry, as in "rockchip,rk3588-mali".
std::string FirstCompatible(const fs::path& device) {
  const auto text = platform::ReadAttributeBytes(device / "of_node/compatible");
  if (!text) return "";
  return std::string(platform::TrimBlanks(std::string_view(*text).substr(0, text->find('\0'))));
}

// Drivers of cards that are no adapter: the firmware's framebuffer, which stays until (or
// instead of) the GPU's own driver, and virtual devices.
bool NoAdapter(std::string_view driver) {
  for (std::string_view name : {"simpledrm", "simple-framebuffer", "ofdrm", "efidrm", "vesadrm", "vkms", "vgem"}) {
    if (driver == name) return true;
  }
  return false;
}

// One display device: its ids and description when it has PCI ids, and its driver.
DisplayAdapterInfo Describe(const fs::path& device, const fs::path& root, PciNames& names) {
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
  ReadDriver(device, root, info);
  return info;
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
  std::set<fs::path> listed;
  for (const fs::path& device : devices) {
    const auto pci_class = HexNumber(platform::ReadAttribute(device / "class"));
    if (!pci_class || (*pci_class >> 16) != 0x03) continue;
    listed.insert(fs::canonical(device, ec));
    adapters.push_back(Describe(device, source.root, names));
  }
  // Display devices the PCI class does not show (the GPU of an SoC, a PCI device of another
  // class) drive a DRM card; each once.
  for (const fs::path& card : DrmCards(source.root)) {
    const fs::path device = fs::canonical(card / "device", ec);
    if (ec || !listed.insert(device).second) continue;
    DisplayAdapterInfo info = Describe(device, source.root, names);
    if (NoAdapter(info.driver_name)) continue;
    if (info.description.empty()) info.description = FirstCompatible(device);
    if (info.description.empty()) info.description = info.driver_name;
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
