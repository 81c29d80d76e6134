/*
 * Judges the volumes a DiskFacts provider reports and picks where the product's folders go.
 * PhysicalDriveLetterMap copies the volume list once and groups the fixed volumes by disk.
 * BestSsdDrive then walks those groups with IsSolidStateDrive and, when asked, IsUsbDrive and
 * IsNtfsOrRefs. FixedDrivesByFreeSpace runs each volume through the file-system, bus and
 * writability tests, where IsDriveWritable opens the mount point and ProbeWrite writes and removes
 * a test file there; FindLargestFixedDrive takes its first entry. QueryImageDriveBusType stores
 * the bus code of the Image folder's volume in a process-wide atomic that ImageDriveBusType reads
 * back.
 */
#include "base/disk/disk_choice.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "base/paths/product_paths.h"
#include "platform/file/trusted_file_system.h"
#include "platform/file/unique_fd.h"

namespace base {
namespace fs = std::filesystem;

namespace {

// Bytes per GiB, 1073741824; free space divided by it is truncated, so 1.9 GiB free counts as 1.
constexpr uint64_t kGiB = 1ULL << 30;

constexpr char16_t kProductTitle[] = u"澄岚星屿引擎｜Powered by Varnel® Bridge Technology and Sorrel";

// Holds the last code stored by QueryImageDriveBusType. It is 0 until the first query, and any
// thread may read it through ImageDriveBusType.
std::atomic<int> g_image_bus_type{0};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Gives the title's UTF-16 code units as little-endian bytes, low byte first: a unit 0x0041 gives
// 0x41 then 0x00. These are the bytes ProbeWrite writes.
std::vector<uint8_t> TitleBytes() {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < std::size(kProductTitle); ++i) {  // without the terminator
    bytes.push_back(static_cast<uint8_t>(kProductTitle[i] & 0xFF));
    bytes.push_back(static_cast<uint8_t>(kProductTitle[i] >> 8));
  }
  return bytes;
}

std::string RandomName() {
  uint8_t bytes[12] = {};
  // If getrandom does not fill all 12 bytes, they come from the process id XOR the current time
  // instead. Byte i takes seed byte i % 8, so bytes 8 to 11 repeat bytes 0 to 3.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(seed >> (8 * (i % 8)));
  }
  std::string name = ".kestrim_temp_";
  // 12 bytes give 24 hex digits, so a name is 14 + 24 + 4 = 42 characters.
  for (uint8_t b : bytes) name += fmt::format("{:02x}", b);
  return name + ".txt";
}

}  // namespace

namespace detail {

bool ProbeWrite(int folder, bool anonymous) {
  const std::vector<uint8_t> title = TitleBytes();
  if (anonymous) {
    const platform::UniqueFd fd(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    // An anonymous file is gone with its last descriptor.
    if (fd) return platform::WriteAll(fd.get(), title.data(), title.size());
    // Only the errors meaning the kernel or file system cannot make an anonymous file lead on to
    // named files. Any other failure, such as a refused permission, is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  // Allows up to 16 fresh names. A name already taken tries the next one, any other open error
  // gives false, and 16 taken names in a row also give false.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = RandomName();
    const platform::UniqueFd fd(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool ok = platform::WriteAll(fd.get(), title.data(), title.size());
    // The file is unlinked whether or not the write succeeded, so a failed write leaves no file
    // behind; the result is the write's.
    unlinkat(folder, name.c_str(), 0);
    return ok;
  }
  return false;
}

}  // namespace detail

// volumes_ is a copy taken here, so BestSsdDrive works on this list and not on later changes to
// facts. Removable volumes never enter letters_by_disk.
PhysicalDriveLetterMap::PhysicalDriveLetterMap(const DiskFacts& facts) : facts_(facts), volumes_(facts.Volumes()) {
  for (const Volume& v : volumes_) {
    if (v.removable) continue;
    letters_by_disk[v.disk].push_back(v.mount_point);
  }
}

std::optional<std::pair<fs::path, uint64_t>> PhysicalDriveLetterMap::BestSsdDrive(bool require) {
  std::optional<fs::path> best_letter;
  uint64_t best_gib = 0;
  for (const auto& [disk, letters] : letters_by_disk) {
    // A disk is judged by its first fixed volume in volumes_, whose discard and rotation facts
    // stand for the whole disk.
    const Volume* disk_facts = nullptr;
    for (const Volume& v : volumes_) {
      if (v.disk == disk && !v.removable) {
        disk_facts = &v;
        break;
      }
    }
    if (disk_facts == nullptr || !IsSolidStateDrive(*disk_facts)) continue;
    // Every volume of a solid-state disk is listed here, before and regardless of the free-space
    // and require tests below.
    ssd_letters.insert(ssd_letters.end(), letters.begin(), letters.end());

    std::optional<fs::path> kept;
    uint64_t kept_gib = 0;
    // Only strictly more GiB replaces the kept volume, so the first of equal volumes stays. A
    // volume without free_bytes counts as 0 and is never kept; gib comes from the last record with
    // that mount point.
    for (const fs::path& letter : letters) {
      uint64_t gib = 0;
      for (const Volume& v : volumes_) {
        if (v.mount_point == letter && v.free_bytes) gib = *v.free_bytes / kGiB;
      }
      if (gib > kept_gib) {
        kept = letter;
        kept_gib = gib;
      }
    }
    // Example: disk a keeps /x with 100 GiB, so disk b's /y with 100 GiB is skipped, while 101
    // would win. With require, a kept volume on USB or with another file system drops its whole
    // disk.
    if (!kept || kept_gib <= best_gib) continue;
    if (require && (IsUsbDrive(*kept, facts_) || !IsNtfsOrRefs(*kept, facts_))) continue;
    best_letter = kept;
    best_gib = kept_gib;
  }
  if (!best_letter) return std::nullopt;
  return std::make_pair(*best_letter, best_gib);
}

bool IsSolidStateDrive(const Volume& disk) {
  // Unknown facts leave the disk solid-state. discard_max_bytes of 0 makes it not, a known
  // positive one keeps it, and rotational true overrides both; no discard figure with rotational
  // false gives true.
  bool solid = true;
  if (disk.discard_max_bytes) solid = *disk.discard_max_bytes > 0;
  if (disk.rotational && *disk.rotational) solid = false;
  return solid;
}

bool IsUsbDrive(const fs::path& letter, const DiskFacts& facts) {
  const auto v = facts.VolumeOf(letter);
  return v && v->bus == "usb";
}

std::optional<std::string> GetFileSystemName(const fs::path& letter, const DiskFacts& facts) {
  const auto v = facts.VolumeOf(letter);
  if (!v || v->fs_type.empty()) return std::nullopt;
  return v->fs_type;
}

bool IsNtfsOrRefs(const fs::path& letter, const DiskFacts& facts) {
  // A relative path is refused before VolumeOf is asked. The name is lower-cased first, so "XFS"
  // matches "xfs".
  if (!letter.is_absolute()) return false;
  const auto name = GetFileSystemName(letter, facts);
  if (!name) return false;
  const std::string fs_type = Lower(*name);
  for (const char* native : {"ext4", "xfs", "btrfs", "f2fs", "ntfs3"}) {
    if (fs_type == native) return true;
  }
  return false;
}

bool IsDriveWritable(const fs::path& letter, const DiskFacts& facts) {
  if (letter.empty()) return false;
  // Reached by judged steps, never by its name: a mount of another user's over the way is not
  // asked, and the folder tested is the one written in.
  platform::FileSystemTrust refused;
  const platform::UniqueFd held = platform::OpenJudgedPath(letter, true, &refused);
  if (!held) return false;
  // "." is reopened as a directory, so the probe writes in the folder that held refers to and not
  // in anything reached by name again.
  const platform::UniqueFd folder(openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  const auto v = facts.VolumeOf(letter);
  // A volume reported read-only is refused without writing anything; otherwise the test file
  // decides.
  if (v && v->read_only) return false;
  return detail::ProbeWrite(folder.get(), true);
}

std::vector<LargestDriveChoice> FixedDrivesByFreeSpace(const DiskFacts& facts) {
  std::vector<LargestDriveChoice> drives;
  for (const Volume& v : facts.Volumes()) {
    // && stops at the first failing test, so the write probe runs only on fixed, native, non-USB
    // volumes. The free_bytes check comes after it.
    const bool qualifies = !v.removable && IsNtfsOrRefs(v.mount_point, facts) && !IsUsbDrive(v.mount_point, facts) &&
                           IsDriveWritable(v.mount_point, facts) && v.free_bytes.has_value();
    if (qualifies) drives.push_back({*v.free_bytes, v.mount_point});
  }
  // Later volumes first, so that of equal ones the later one leads.
  std::reverse(drives.begin(), drives.end());
  // Example: /a 10, /b 10 and /c 20 free bytes become c, b, a after the reverse, and the stable
  // sort by falling free bytes keeps c, b, a.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const LargestDriveChoice& a, const LargestDriveChoice& b) { return a.free_bytes > b.free_bytes; });
  return drives;
}

LargestDriveChoice FindLargestFixedDrive(const DiskFacts& facts) {
  const std::vector<LargestDriveChoice> drives = FixedDrivesByFreeSpace(facts);
  if (!drives.empty()) return drives.front();
  // With no qualifying volume, the result has free_bytes 0 and the first volume marked system, or
  // "/" when none is marked.
  LargestDriveChoice best{0, "/"};
  for (const Volume& v : facts.Volumes()) {
    if (v.system) {
      best.letter = v.mount_point;
      break;
    }
  }
  return best;
}

int QueryImageDriveBusType(const DiskFacts& facts) {
  const fs::path folder = ProductPaths::Instance().ComponentPath(ComponentKind::kImage, false);
  int bus_type = 0;
  // The bus is that of the volume VolumeOf finds for the Image folder's path; no volume, or a bus
  // not listed here, leaves 0.
  if (const auto v = facts.VolumeOf(folder)) {
    if (v->bus == "usb") bus_type = 7;
    else if (v->bus == "ata") bus_type = 11;
    else if (v->bus == "mmc") bus_type = 13;
    else if (v->bus == "nvme") bus_type = 17;
  }
  // The code is stored before returning, so ImageDriveBusType gives the latest query's code, 0
  // included.
  g_image_bus_type.store(bus_type);
  return bus_type;
}

int ImageDriveBusType() { return g_image_bus_type.load(); }

}  // namespace base
