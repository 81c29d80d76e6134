// The GPU list and the power status on sysfs trees made for each case.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sysinfo/probes/gpu_list.h"
#include "sysinfo/probes/power_status.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes the text with a trailing newline. The stream is
// a temporary, so the file is closed and complete before the next statement runs.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// Each test builds its own fake machine under the sandbox root. The helpers add devices to it, and
// Source() points the probes at that tree together with the fixture PCI ID database, which
// supplies the adapter descriptions.
class SysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing_support::SandboxRootOfTest() / "machine";
    fs::create_directories(root / "sys/bus/pci/devices");
    // In-tree drivers report this kernel release as their version, which is why the amdgpu and
    // panthor cases expect "6.1.0-18-amd64".
    Write(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64");
  }
  // A PCI device; with a driver, bound through a module (with a version when given).
  void Pci(const std::string& address, const std::string& pci_class, const std::string& vendor,
           const std::string& device, const std::string& driver = "", const std::string& version = "") {
    // The folder name is the bus address. EnumDisplayAdapters returns adapters sorted by it, so
    // 0000:00:02.0 comes before 0000:03:00.0 even when it was created later.
    const fs::path dir = root / "sys/bus/pci/devices" / address;
    Write(dir / "class", pci_class);
    Write(dir / "vendor", vendor);
    Write(dir / "device", device);
    // A device without a driver gets no driver link, and its driver_name stays empty (see
    // UnknownDevicesAndMalformedIds).
    if (driver.empty()) return;
    const fs::path drivers = root / "sys/bus/pci/drivers" / driver;
    fs::create_directories(drivers);
    fs::create_directories(root / "sys/module" / driver);
    std::error_code ec;
    // The target is relative to the link's folder, so devices/<address>/../../drivers/<driver>
    // lands in sys/bus/pci/drivers/<driver>. The error code keeps an existing link from throwing.
    fs::create_directory_symlink("../../drivers/" + driver, dir / "driver", ec);
    // Seen from sys/bus/pci/drivers/<driver>, four levels up is sys, so the link resolves to
    // sys/module/<driver>.
    fs::create_directory_symlink("../../../../module/" + driver, drivers / "module", ec);
    // With no version file the module counts as in-tree and reports the kernel release. With one,
    // as in the nvidia case, that version is reported instead ("550.54.14").
    if (!version.empty()) Write(root / "sys/module" / driver / "version", version);
  }
  // A DRM card whose device is a platform device bound to `driver`.
  void PlatformCard(const std::string& card, const std::string& device, const std::string& driver,
                    const std::string& compatible = "") {
    const fs::path dir = root / "sys/devices/platform" / device;
    fs::create_directories(dir);
    if (!compatible.empty()) {
      fs::create_directories(dir / "of_node");
      // Written in binary with no newline, unlike Write, so the NUL separators of the compatible
      // list reach the file exactly as given.
      std::ofstream(dir / "of_node/compatible", std::ios::binary) << compatible;
    }
    fs::create_directories(root / "sys/bus/platform/drivers" / driver);
    // This call has no error code, so it throws if the link already exists. Each card therefore
    // needs its own platform device. From devices/platform/<device>, three levels up is sys.
    fs::create_directory_symlink("../../../bus/platform/drivers/" + driver, dir / "driver");
    fs::create_directories(root / "sys/class/drm" / card);
    // From sys/class/drm/<card>, three levels up is sys, so the card's device link reaches
    // devices/platform/<device>.
    fs::create_directory_symlink("../../../devices/platform/" + device, root / "sys/class/drm" / card / "device");
  }
  sysinfo::GpuSource Source() const {
    return {root, testing_support::SourcePath("tests/fixtures/machine/pci.ids")};
  }
  fs::path root;
};

// Class 0x040300 is not a display class, so nothing is listed. A root that does not exist, with an
// empty ID path, also gives an empty list rather than an error.
TEST_F(SysTree, NoDisplayAdapter) {
  Pci("0000:00:1f.3", "0x040300", "0x8086", "0x7a50");
  EXPECT_TRUE(sysinfo::EnumDisplayAdapters(Source()).empty());
  EXPECT_EQ(sysinfo::CollectGpuList(Source()), "");
  EXPECT_EQ(sysinfo::CollectGpuList({"/nonexistent", {}}), "");
}

// The IDs come back upper-case without the "0x" prefix. The description comes from the ID
// database. CollectGpuList prints each adapter as its description followed by "()".
TEST_F(SysTree, OneAdapterWithAnOutOfTreeDriver) {
  Pci("0000:01:00.0", "0x030000", "0x10de", "0x2504", "nvidia", "550.54.14");
  const auto adapters = sysinfo::EnumDisplayAdapters(Source());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].vendor_priority, 3);
  EXPECT_EQ(adapters[0].vendor_id, "10DE");
  EXPECT_EQ(adapters[0].device_id, "2504");
  EXPECT_EQ(adapters[0].description, "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]");
  EXPECT_EQ(adapters[0].driver_name, "nvidia");
  EXPECT_EQ(adapters[0].driver_version, "550.54.14");
  EXPECT_EQ(adapters[0].driver_date, "");
  EXPECT_EQ(sysinfo::CollectGpuList(Source()), "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]()");
}

// The 0000:00:1f.3 device is skipped for its class. The two display adapters come out in address
// order, and CollectGpuList joins them with "\n" in that same order.
TEST_F(SysTree, TwoAdaptersWithTheirPrioritiesInBusOrder) {
  Pci("0000:03:00.0", "0x030000", "0x1002", "0x73df", "amdgpu");  // in-tree: the kernel's version
  Pci("0000:00:02.0", "0x030000", "0x8086", "0x4680", "i915");
  Pci("0000:00:1f.3", "0x040300", "0x8086", "0x7a50");
  const auto adapters = sysinfo::EnumDisplayAdapters(Source());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].vendor_priority, 1);
  EXPECT_EQ(adapters[0].driver_version, "6.1.0-18-amd64");
  EXPECT_EQ(adapters[1].vendor_priority, 2);
  EXPECT_EQ(adapters[1].driver_name, "amdgpu");
  EXPECT_EQ(sysinfo::CollectGpuList(Source()),
            "Intel Corporation AlderLake-S GT1()\n"
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]()");
}

// The first device has a display class but is absent from the database: it gets an empty
// description, priority 0 and no driver. The second has a malformed device ID, which leaves even
// its vendor_id empty. The "garbage" class is not listed, so two adapters remain.
TEST_F(SysTree, UnknownDevicesAndMalformedIds) {
  Pci("0000:00:02.0", "0x030000", "0x1af4", "0x1050");   // a virtual adapter the database lacks
  Pci("0000:00:03.0", "0x038000", "0x5143", "0xzzzz");   // a device id that is no number
  Pci("0000:00:04.0", "garbage", "0x10de", "0x2504");
  const auto adapters = sysinfo::EnumDisplayAdapters(Source());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, "");
  EXPECT_EQ(adapters[0].vendor_id, "1AF4");
  EXPECT_EQ(adapters[0].vendor_priority, 0);
  EXPECT_EQ(adapters[0].driver_name, "");
  EXPECT_EQ(adapters[1].vendor_id, "");
  EXPECT_EQ(adapters[1].vendor_priority, 0);
  EXPECT_EQ(sysinfo::CollectGpuList(Source()), "()\n()");
}

// Card1's device link points at the PCI device that was already found, so that device is listed
// only once. The card1-HDMI-A-1 connector folder adds no adapter.
TEST_F(SysTree, DrmCardsAddTheDisplayDevicesThePciClassMisses) {
  Pci("0000:01:00.0", "0x030000", "0x10de", "0x2504", "nvidia", "550.54.14");
  // Its DRM card and connector: listed once, through the PCI walk.
  fs::create_directories(root / "sys/class/drm/card1");
  // From sys/class/drm/card1, three levels up is sys, so this reaches the PCI device's folder.
  fs::create_directory_symlink("../../../bus/pci/devices/0000:01:00.0", root / "sys/class/drm/card1/device");
  fs::create_directories(root / "sys/class/drm/card1-HDMI-A-1");
  // An SoC's GPU: a platform device with a device-tree name and an in-tree module.
  PlatformCard("card0", "fb000000.gpu", "panthor", std::string("rockchip,rk3588-mali\0arm,mali-valhall-csf\0", 42));
  fs::create_directories(root / "sys/module/panthor");
  // This module link has no version file, so panthor reports the kernel release.
  fs::create_directory_symlink("../../../../module/panthor", root / "sys/bus/platform/drivers/panthor/module");
  // A display controller without device-tree data or module: named by its driver.
  PlatformCard("card2", "display-subsystem", "rockchip-drm");
  // The firmware's framebuffer, still bound beside a GPU driver without modesetting: no adapter.
  PlatformCard("card3", "simple-framebuffer.0", "simpledrm");

  // Three adapters are expected: the PCI one, then card0, then card2. The simpledrm card adds
  // nothing.
  const auto adapters = sysinfo::EnumDisplayAdapters(Source());
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].vendor_id, "10DE");
  EXPECT_EQ(adapters[1].description, "rockchip,rk3588-mali");
  EXPECT_EQ(adapters[1].driver_name, "panthor");
  EXPECT_EQ(adapters[1].driver_version, "6.1.0-18-amd64");  // in-tree: the kernel's version
  // A platform device has no PCI IDs, so both IDs are empty and its priority is 0.
  EXPECT_EQ(adapters[1].vendor_id + adapters[1].device_id, "");
  EXPECT_EQ(adapters[1].vendor_priority, 0);
  EXPECT_EQ(adapters[2].description, "rockchip-drm");
  EXPECT_EQ(sysinfo::CollectGpuList(Source()),
            "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]()\nrockchip,rk3588-mali()\nrockchip-drm()");
}

// The priority comes from the VEN_ part of a hardware ID: 10DE gives 3, 1002 gives 2, 8086 gives 1
// and 5143 gives 4. The match is case-sensitive, so "10de" gives 0, and an ID without VEN_ also
// gives 0.
TEST(GpuVendorPriority, HardwareIdTable) {
  EXPECT_EQ(sysinfo::GetVendorPriority("PCI\\VEN_10DE&DEV_2504"), 3);
  EXPECT_EQ(sysinfo::GetVendorPriority("PCI\\VEN_1002&DEV_73DF"), 2);
  EXPECT_EQ(sysinfo::GetVendorPriority("PCI\\VEN_8086&DEV_4680"), 1);
  EXPECT_EQ(sysinfo::GetVendorPriority("PCI\\VEN_5143&DEV_0001"), 4);
  EXPECT_EQ(sysinfo::GetVendorPriority("PCI\\VEN_10de&DEV_2504"), 0);
  EXPECT_EQ(sysinfo::GetVendorPriority("ROOT\\BasicDisplay"), 0);
}

// The supplies field pairs each power-supply folder name with its attribute files and their text.
// The remaining fields are the PowerStatus the probe must produce for that tree.
struct PowerCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<std::pair<const char*, const char*>>>> supplies;
  bool has_battery;
  bool ac_power;
  // 1 when the machine runs on mains, 0 on battery.
  int32_t ac_line_status;
  double charge;
  // -1 when discharging without an estimate; 0 on mains with no estimate or with no battery.
  double remaining_seconds;
};

TEST_F(SysTree, PowerStatusOfTypicalMachines) {
  using Attributes = std::vector<std::pair<const char*, const char*>>;
  const Attributes mains_on = {{"type", "Mains"}, {"online", "1"}};
  const Attributes mains_off = {{"type", "Mains"}, {"online", "0"}};
  // The mouse case has a Device-scope battery at capacity 5. The laptop case that includes it
  // still expects has_battery and a charge of 0.57 from BAT0.
  const Attributes mouse = {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}};
  // Capacity 57 becomes a charge of 0.57. time_to_empty_now 5400 becomes 5400 remaining seconds. A
  // "Charging" status with no Mains entry still yields ac_power and line status 1, with the time
  // taken from time_to_full_now.
  const PowerCase cases[] = {
      {"desktop without battery", {{"AC", mains_on}}, false, true, 1, 1.0, 0.0},
      // Most desktops have no power-supply entry at all: they run on mains.
      {"desktop without supplies", {}, false, true, 1, 1.0, 0.0},
      {"laptop on battery, unknown estimate",
       {{"AC0", mains_off},
        {"BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", "57"}, {"status", "Discharging"}}},
        {"hidpp_battery_0", mouse}},
       true, false, 0, 0.57, -1.0},
      {"laptop on battery with an estimate",
       {{"AC0", mains_off},
        {"BAT0", {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}, {"time_to_empty_now", "5400"}}}},
       true, false, 0, 0.40, 5400.0},
      {"full laptop on mains",
       {{"ADP1", mains_on},
        {"BAT1", {{"type", "Battery"}, {"present", "1"}, {"capacity", "100"}, {"status", "Full"}, {"time_to_full_now", "0"}}}},
       true, true, 1, 1.0, 0.0},
      {"charging without a mains entry",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Charging"}, {"time_to_full_now", "1200"}}}},
       true, true, 1, 0.80, 1200.0},
  };
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is wiped before each case so that no supply left by the previous case is seen.
    fs::remove_all(root / "sys/class/power_supply");
    fs::create_directories(root / "sys/class/power_supply");
    for (const auto& [name, attributes] : c.supplies) {
      for (const auto& [file, text] : attributes) Write(root / "sys/class/power_supply" / name / file, text);
    }
    sysinfo::PowerStatus status;
    // The status is filled through the reference.
    sysinfo::GetPowerStatus(status, root);
    EXPECT_EQ(status.has_battery, c.has_battery);
    EXPECT_EQ(status.ac_power, c.ac_power);
    EXPECT_EQ(status.ac_line_status, c.ac_line_status);
    EXPECT_DOUBLE_EQ(status.battery_charge, c.charge);
    // An exact compare is enough, since every expected time here is a whole number or -1.
    EXPECT_EQ(status.remaining_seconds, c.remaining_seconds);
  }
}

// With no sysfs, the caller's ac_line_status of 255 is kept. The other fields are set to a desktop
// on mains, overwriting the caller's charge of 0.3 with 1.0.
TEST_F(SysTree, PowerWithoutSysfsKeepsTheCallersValues) {
  sysinfo::PowerStatus status;
  status.ac_line_status = 255;
  status.battery_charge = 0.3;
  sysinfo::GetPowerStatus(status, "/nonexistent");
  EXPECT_EQ(status.ac_line_status, 255);
  EXPECT_FALSE(status.has_battery);
  EXPECT_TRUE(status.ac_power);
  EXPECT_EQ(status.battery_charge, 1.0);
  EXPECT_EQ(status.remaining_seconds, 0.0);
}

}  // namespace
