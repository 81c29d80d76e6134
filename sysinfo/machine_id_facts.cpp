#include "sysinfo/machine_id_facts.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/machine/cpu_facts.h"
#include "platform/file/system_file.h"
#include "platform/text/hex.h"
#include "platform/text/lines.h"
#include "platform/volumes/volumes.h"

namespace ZVMacID {
namespace fs = std::filesystem;

namespace {

constexpr int kArphrdEther = 1;
constexpr int kArphrdPpp = 512;
constexpr int kArphrdLoopback = 772;

constexpr int kIfTypeOther = 1;
constexpr int kIfTypeEthernet = 6;
constexpr int kIfTypePpp = 23;
constexpr int kIfTypeWireless = 71;

constexpr int kMaxDisks = 16;

// Firmware texts in sysfs may be padded with NULs as well as spaces.
constexpr std::string_view kSpaceOrNul{" \t\n\v\f\r\0", 7};

std::string ReadText(const fs::path& path) {
  return std::string(platform::Trim(platform::ReadAttributeBytes(path).value_or(""), kSpaceOrNul));
}

std::optional<long> ReadNumber(const fs::path& path) {
  const std::string text = ReadText(path);
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" (any number of octets); the first 6 bytes, zeros where the text ends or
// stops making sense.
MacAddress ParseAddress(std::string_view text) {
  MacAddress mac{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < mac.size() && pos + 2 <= text.size(); ++i) {
    const int hi = HexValue(text[pos]);
    const int lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) break;
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
    if (pos >= text.size() || text[pos] != ':') break;
    ++pos;
  }
  return mac;
}

bool IsZero(const MacAddress& mac) {
  return std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
}

struct Adapter {
  long index = 0;
  std::string name;
  MacAddress mac{};
  int type = kIfTypeOther;
  int grade = 3;
};

int GradeOf(const fs::path& entry, bool wireless) {
  std::error_code ec;
  const fs::path device = fs::canonical(entry / "device", ec);
  if (ec) return 3;  // virtual: bridge, veth, tun, ifb, ...
  if (wireless) return 1;
  return device.string().find("/sys/devices/pci") != std::string::npos ? 0 : 2;
}

std::vector<Adapter> ListAdapters(const fs::path& root) {
  std::vector<Adapter> adapters;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(root / "sys/class/net", ec)) {
    const fs::path entry = item.path();
    const long arphrd = ReadNumber(entry / "type").value_or(-1);
    if (arphrd == kArphrdLoopback) continue;
    std::error_code wec;
    const bool wireless = fs::exists(entry / "wireless", wec) || fs::exists(entry / "phy80211", wec);
    Adapter adapter;
    adapter.index = ReadNumber(entry / "ifindex").value_or(0x7FFFFFFF);
    adapter.name = entry.filename().string();
    adapter.mac = ParseAddress(ReadText(entry / "address"));
    if (arphrd == kArphrdEther) adapter.type = wireless ? kIfTypeWireless : kIfTypeEthernet;
    else if (arphrd == kArphrdPpp) adapter.type = kIfTypePpp;
    adapter.grade = GradeOf(entry, wireless);
    adapters.push_back(std::move(adapter));
  }
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  return adapters;
}

bool IsCandidateDisk(const fs::path& entry) {
  const std::string name = entry.filename().string();
  for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"}) {
    if (name.rfind(prefix, 0) == 0) return false;
  }
  std::error_code ec;
  if (!fs::exists(entry / "device", ec)) return false;
  return ReadText(entry / "removable") != "1";
}

// Disks that come and go without the "removable" flag: memory cards and disks on USB. They are
// asked only after every fixed disk.
bool IsRemovableClass(const fs::path& entry) {
  return platform::volumes::IsMemoryCard(entry) || platform::volumes::BusOfDisk(entry) == "usb";
}

// SCSI VPD page 0x80: 4-byte header (the page code in byte 1, the length in bytes 2 and 3),
// then the serial number.
std::string SerialOfVpdPage(const fs::path& path) {
  const auto page = platform::ReadAttributeBytes(path);
  if (!page || page->size() < 4 || static_cast<unsigned char>((*page)[1]) != 0x80) return {};
  const std::size_t length = (static_cast<unsigned char>((*page)[2]) << 8) |
                             static_cast<unsigned char>((*page)[3]);
  return std::string(platform::Trim(std::string_view(*page).substr(4, length), kSpaceOrNul));
}

// The whole disk that holds the root file system: the block device of "/" (through
// /sys/dev/block/MAJ:MIN, or the mount's source), its parent when it is a partition, and for a
// device-mapper or RAID device (LVM, LUKS) its first member, down to a real disk. "" when it
// cannot be told (an overlay or network root, a fixture without mounts).
std::string SystemDiskName(const fs::path& root) {
  const auto volume = platform::volumes::SystemDiskFacts(root / "proc", root / "sys").VolumeOf("/");
  if (!volume) return {};
  std::string disk = volume->disk;
  for (int depth = 0; depth < 4 && !disk.empty(); ++depth) {
    const fs::path members = root / "sys/block" / disk / "slaves";
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(members, ec);
    for (; !ec && it != fs::directory_iterator() && names.size() < kMaxDisks; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (names.empty()) return disk;
    std::sort(names.begin(), names.end());
    const fs::path member = fs::canonical(members / names.front(), ec);
    if (ec) return {};
    disk = (fs::exists(member / "partition", ec) ? member.parent_path() : member).filename().string();
  }
  return {};
}

std::string FirstText(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string text = ReadText(dir / name);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

std::string FormatMacHex(const MacAddress& mac) {
  return platform::BytesToHex(mac, platform::HexCase::kLower);
}

bool GetPhysicalAdapterMacs(MacAddress& mac, const fs::path& root) {
  MacAddress chosen{};
  int remembered = 3;
  for (const Adapter& adapter : ListAdapters(root)) {
    if (IsZero(chosen)) {
      chosen = adapter.mac;
      remembered = adapter.grade;
    } else if ((adapter.type == kIfTypeEthernet || adapter.type == kIfTypePpp) && adapter.grade < remembered) {
      chosen = adapter.mac;
      remembered = adapter.grade;
    }
  }
  mac = chosen;
  return !IsZero(chosen);
}

bool ReadDiskIdentity(std::string& serial, std::string& model, std::string& revision, const fs::path& root) {
  const auto identify = [&](const fs::path& disk) {
    const fs::path device = disk / "device";
    std::string found = FirstText(disk, {"serial"});
    if (found.empty()) found = FirstText(device, {"serial"});
    if (found.empty()) found = SerialOfVpdPage(device / "vpd_pg80");
    if (found.empty()) return false;
    serial = std::move(found);
    model = FirstText(device, {"model", "name"});
    revision = FirstText(device, {"firmware_rev", "rev", "fwrev"});
    return true;
  };
  // The disk of the root file system first: plugging in a card or a USB disk must not change it.
  const std::string system = SystemDiskName(root);
  if (!system.empty() && identify(root / "sys/block" / system)) return true;

  struct Candidate {
    bool removable_class;
    fs::path path;
  };
  std::vector<Candidate> disks;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(root / "sys/block", ec)) {
    if (IsCandidateDisk(item.path())) disks.push_back({IsRemovableClass(item.path()), item.path()});
  }
  // Fixed disks first, so that a card or a USB disk plugged in never changes the answer; then
  // natural order for names of one family: "sdb" before "sdaa", "nvme2n1" before "nvme10n1".
  std::sort(disks.begin(), disks.end(), [](const Candidate& a, const Candidate& b) {
    if (a.removable_class != b.removable_class) return b.removable_class;
    const std::string x = a.path.filename().string(), y = b.path.filename().string();
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  if (disks.size() > kMaxDisks) disks.resize(kMaxDisks);
  return std::any_of(disks.begin(), disks.end(), [&](const Candidate& c) { return identify(c.path); });
}

HardwareFacts ProbeHardwareFacts(const fs::path& root, const base::CpuidFn& cpuid) {
  HardwareFacts facts;
  MacAddress mac{};
  facts.mac = GetPhysicalAdapterMacs(mac, root) ? mac : kFallbackMac;
  DiskIdentity disk;
  if (ReadDiskIdentity(disk.serial, disk.model, disk.revision, root)) facts.disk = std::move(disk);
  facts.cpu_brand = base::GetCpuBrandString(cpuid);
  return facts;
}

}  // namespace ZVMacID
