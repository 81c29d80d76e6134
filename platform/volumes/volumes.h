// Volumes in place of drive letters: a volume is a mounted local file system on a block device
// (pseudo, network, loop and squashfs mounts are left out), named by its mount point. The
// system volume (the Windows "C") is the one holding "/".
//
// Facts come from a provider: the real machine (/proc/self/mountinfo, statvfs and sysfs, with
// their roots as parameters so that tests can use fixture trees) or a JSON fixture (a test, or
// a demo through KESTRIM_DISK_FACTS, chooses the volumes it wants).
//
// A mount point is never looked up by its name. A mount is left out, unlooked at, when it or a
// mount it stands in lies on a file system root does not trust (trusted_file_system.h), and when
// a later mount stands at its mount point or above it (a lookup of its path ends in that one).
// The others are reached by judged steps from "/" (each step held with O_PATH, its mount judged
// before anything is asked of it) and count only when the folder reached is that mount's root
// by its mount id; their free space is read from that held folder. A path given to VolumeOf is
// followed the same way.
//
// Fixture format: {"volumes": [{"mount_point": "/data", "disk": "sdb", "device": "/dev/sdb1",
//   "fs_type": "ext4", "removable": false, "read_only": false, "rotational": false,
//   "discard_max_bytes": 2147450880, "bus": "nvme", "free_bytes": 123456, "system": false}]}
// Only "mount_point" is required; "rotational", "discard_max_bytes" and "free_bytes" are
// unknown when absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::volumes {

struct Volume {
  std::filesystem::path mount_point;
  std::string device;   // "/dev/sda2"
  std::string disk;     // the whole disk it lies on: "sda", "nvme0n1", "dm-0"
  std::string fs_type;  // "ext4", "vfat", "fuseblk", ...
  bool removable = false;  // the disk's sysfs "removable", or a memory card (IsMemoryCard)
  bool read_only = false;
  std::optional<bool> rotational;            // the disk's queue/rotational
  std::optional<uint64_t> discard_max_bytes;  // the disk's queue/discard_max_bytes
  std::string bus;                           // "usb", "nvme", "ata", "mmc" or ""
  std::optional<uint64_t> free_bytes;        // f_bavail * f_frsize
  bool system = false;                       // holds "/"
};

class DiskFacts {
 public:
  virtual ~DiskFacts() = default;
  // Every volume, ordered by mount point.
  virtual std::vector<Volume> Volumes() const = 0;
  // The volume that holds a path (the longest mount point containing it); nothing when the
  // path is relative or lies on no volume (a pseudo file system, for example).
  virtual std::optional<Volume> VolumeOf(const std::filesystem::path& path) const = 0;
};

// The real machine. With `confine_to` (a sandbox root) only the volume holding that folder is
// reported, with the folder as its mount point and as the system volume, so that nothing
// outside the sandbox is chosen. With a `proc_root` other than "/proc" the table is another
// tree's (a fixture): its paths name another machine's folders, so they are taken as written,
// never looked at, and its volumes have no free space.
class SystemDiskFacts : public DiskFacts {
 public:
  explicit SystemDiskFacts(std::filesystem::path proc_root = "/proc", std::filesystem::path sys_root = "/sys",
                           std::optional<std::filesystem::path> confine_to = std::nullopt);
  std::vector<Volume> Volumes() const override;
  std::optional<Volume> VolumeOf(const std::filesystem::path& path) const override;

 private:
  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
  std::optional<std::filesystem::path> confine_to_;
};

class FixtureDiskFacts : public DiskFacts {
 public:
  explicit FixtureDiskFacts(std::vector<Volume> volumes);
  // Nothing when the text is not a fixture.
  static std::unique_ptr<FixtureDiskFacts> FromJson(std::string_view text);
  static std::unique_ptr<FixtureDiskFacts> FromFile(const std::filesystem::path& file);
  std::vector<Volume> Volumes() const override;
  std::optional<Volume> VolumeOf(const std::filesystem::path& path) const override;

 private:
  std::vector<Volume> volumes_;
};

// The process's provider, made on first use: the fixture named by KESTRIM_DISK_FACTS when set
// (no volumes when it cannot be read), else the real machine, confined to the sandbox root
// when there is one.
const DiskFacts& MachineDiskFacts();

// A whole disk's sysfs folder (/sys/block/<disk> or where it leads) is a memory card: an SD card
// on the MMC bus. The kernel never sets "removable" for MMC disks (the card comes and goes, not
// the reader), so the card type tells it; soldered eMMC ("MMC") is a fixed disk.
bool IsMemoryCard(const std::filesystem::path& disk_dir);
// The bus a whole disk's sysfs folder lies on: "usb", "nvme", "ata", "mmc" or "".
std::string BusOfDisk(const std::filesystem::path& disk_dir);

// True when `path` is `mount` or lies below it (both absolute, compared lexically).
bool IsBelowMount(const std::filesystem::path& path, const std::filesystem::path& mount);

}  // namespace platform::volumes
