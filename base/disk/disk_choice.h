// Facts and choices behind the product's folders: which volumes lie on which disk, whether a
// disk is solid-state, whether a volume sits on USB, carries a Linux-native file system and is
// writable, the solid-state volume with the most free space, and the fixed volume with the most
// free space.
//
// Volumes stand for drive letters and are named by their mount points; "letter" fields and
// arguments hold a mount point (any path names the volume that holds it). Volumes are taken in
// mount-point order, where the Windows build goes from "A" to "Z". The "NTFS or ReFS" test is
// "a Linux-native file system" here: ext4, xfs, btrfs, f2fs or ntfs3. Every function takes the
// disk-facts provider; by default the machine's (platform/volumes/volumes.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/volumes/volumes.h"

namespace base {

using platform::volumes::DiskFacts;
using platform::volumes::Volume;

inline const DiskFacts& DefaultDiskFacts() { return platform::volumes::MachineDiskFacts(); }

class PhysicalDriveLetterMap {
 public:
  // Fills letters_by_disk with the fixed (not removable) volumes of each disk.
  explicit PhysicalDriveLetterMap(const DiskFacts& facts = DefaultDiskFacts());

  // The solid-state volume with the most whole GiB free (a later disk wins only with strictly
  // more; a volume with 0 GiB never). With `require`, only the kept volume of each disk is
  // tested for being off USB with a native file system. Fills ssd_letters.
  std::optional<std::pair<std::filesystem::path, uint64_t>> BestSsdDrive(bool require);

  // Disk name -> its fixed volumes in mount-point order; disks in ascending name order.
  std::map<std::string, std::vector<std::filesystem::path>> letters_by_disk;
  // Every volume of every solid-state disk examined, disk by disk.
  std::vector<std::filesystem::path> ssd_letters;

 private:
  const DiskFacts& facts_;
  std::vector<Volume> volumes_;
};

// A disk counts as solid-state unless it says otherwise: no discard support (the trim
// answer) or a rotating queue (the seek-penalty answer) make it not solid-state.
bool IsSolidStateDrive(const Volume& disk);

bool IsUsbDrive(const std::filesystem::path& letter, const DiskFacts& facts = DefaultDiskFacts());
std::optional<std::string> GetFileSystemName(const std::filesystem::path& letter,
                                             const DiskFacts& facts = DefaultDiskFacts());
bool IsNtfsOrRefs(const std::filesystem::path& letter, const DiskFacts& facts = DefaultDiskFacts());
// Writes a short test file into the volume's root and removes it again. The file is anonymous
// (O_TMPFILE) or, where the file system cannot do that, has a fresh random name opened with
// O_CREAT|O_EXCL|O_NOFOLLOW, so that no fixed name in a folder others can write is ever used.
bool IsDriveWritable(const std::filesystem::path& letter, const DiskFacts& facts = DefaultDiskFacts());

struct LargestDriveChoice {
  uint64_t free_bytes = 0;
  std::filesystem::path letter;  // the volume's mount point
};
// The fixed, native, non-USB, writable volumes, the most free bytes first (ties: the later one
// first).
std::vector<LargestDriveChoice> FixedDrivesByFreeSpace(const DiskFacts& facts = DefaultDiskFacts());
// The first of those; {0, the system volume} when none qualifies.
LargestDriveChoice FindLargestFixedDrive(const DiskFacts& facts = DefaultDiskFacts());

// Windows storage bus numbers of the volume holding the Image folder: 7 USB, 11 SATA, 13 MMC,
// 17 NVMe, 0 unknown. Also kept process-wide for ImageDriveBusType.
int QueryImageDriveBusType(const DiskFacts& facts = DefaultDiskFacts());
int ImageDriveBusType();

namespace detail {
// The write test of IsDriveWritable in the held folder `folder`; `anonymous` false skips
// O_TMPFILE.
bool ProbeWrite(int folder, bool anonymous);
}  // namespace detail

}  // namespace base
