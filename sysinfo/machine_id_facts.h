// The three hardware facts behind the machine id: the MAC address of a network adapter, the
// identity of the system disk, and the processor's brand text.
//
// Linux sources (readable by every user, so the installer and the store client agree):
// - adapters from <root>/sys/class/net, walked in interface-index order (the loopback left
//   out). An adapter is graded like the Windows build grades its adapters: 0 wired on the PCI
//   bus, 1 wireless, 2 wired on another bus (USB, platform), 3 a virtual one (no device). Its
//   type is Ethernet (6) for a wired ARPHRD_ETHER adapter, PPP (23) for ARPHRD_PPP, else
//   another number. No NetBIOS on Linux: without an adapter address the fixed address is used.
// - the disk that holds the root file system (mounts from <root>/proc/self/mountinfo, the
//   partition's parent, a device-mapper device's first member), so that a card or USB disk
//   plugged in never changes the answer; when it cannot be told or tells nothing, the disks of
//   <root>/sys/block: whole disks backed by a device (no loop, ram, zram, device mapper, md,
//   optical or removable ones), fixed disks before memory cards and USB disks, each in name
//   order, at most 16. Serial number from
//   "serial" (virtio), "device/serial" (NVMe, MMC) or "device/vpd_pg80" (SCSI and SATA); model
//   from "device/model" ("device/name" for MMC); firmware revision from "device/firmware_rev"
//   (NVMe), "device/rev" (SCSI) or "device/fwrev" (MMC). A disk answers when its serial number
//   is not empty. Texts lose their surrounding white space (sysfs pads them).
// - the brand text from CPUID leaves 0x80000002 to 0x80000004, unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/machine/cpuid.h"

namespace ZVMacID {

using MacAddress = std::array<std::uint8_t, 6>;

// Used when no adapter gives an address.
inline constexpr MacAddress kFallbackMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string revision;
};

struct HardwareFacts {
  MacAddress mac = kFallbackMac;
  std::optional<DiskIdentity> disk;
  std::string cpu_brand;  // empty: no brand text
};

// The 6 bytes as 12 lower-case hexadecimal characters.
std::string FormatMacHex(const MacAddress& mac);

// The adapter step: true when the chosen address is not all zero.
bool GetPhysicalAdapterMacs(MacAddress& mac, const std::filesystem::path& root = "/");

// True when the system disk, or else the first disk in order, answers.
bool ReadDiskIdentity(std::string& serial, std::string& model, std::string& revision,
                      const std::filesystem::path& root = "/");

// All three facts of this machine (or of a fixture tree below `root`).
HardwareFacts ProbeHardwareFacts(const std::filesystem::path& root = "/",
                                 const base::CpuidFn& cpuid = base::NativeCpuid);

}  // namespace ZVMacID
