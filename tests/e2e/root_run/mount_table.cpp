#include "tests/e2e/root_run/mount_table.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/text_file.h"

namespace root_run {
namespace {

// File systems whose owners and modes the kernel keeps on a local disk or in memory, or root's
// mount options give, and read-only images: the only ones vouched for (a FUSE mount only when
// root made it).
constexpr const char* kVouched[] = {"ext2",  "ext3",     "ext4",     "xfs",     "btrfs", "f2fs",   "ntfs3",
                                    "ntfs",  "jfs",      "reiserfs", "nilfs2",  "bcachefs", "zfs", "vfat",
                                    "exfat", "msdos",    "tmpfs",    "ramfs",   "rootfs", "overlay", "squashfs",
                                    "erofs", "iso9660"};

// The kernel's own file systems: their entries are kernel objects or its interfaces.
constexpr const char* kKernel[] = {"proc",      "sysfs",      "cgroup",   "cgroup2",  "configfs", "tracefs",
                                   "debugfs",   "bpf",        "securityfs", "pstore", "efivarfs", "selinuxfs",
                                   "smackfs",   "devpts",     "binfmt_misc", "nsfs",  "hugetlbfs", "resctrl",
                                   "usbfs",     "mqueue",     "fusectl",  "rpc_pipefs", "nfsd",   "xenfs",
                                   "apparmorfs", "devtmpfs",  "autofs"};
// Where the machine mounts them, and root reads them as the kernel's interfaces.
constexpr const char* kKernelPlaces[] = {"/proc", "/sys", "/dev"};

// The file systems another machine (a host, a cluster) serves.
constexpr const char* kNetwork[] = {"nfs",      "nfs4",   "cifs",     "smb3",   "smbfs",  "ncpfs",  "9p",
                                    "afs",      "ceph",   "coda",     "lustre", "orangefs", "pvfs2", "glusterfs",
                                    "gfs2",     "ocfs2",  "virtiofs", "vboxsf", "gpfs",   "beegfs"};

bool Named(const std::string& type, const auto& list) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* name) { return type == name; });
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// A mountinfo field with its octal escapes ("\040" for a space) undone.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Why a mount of `type` with super options `options` at `point` is none root can vouch for.
std::string Untrust(const std::string& type, const std::string& options, const std::string& point) {
  if (type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) {
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
      if (option.rfind("user_id=", 0) != 0) continue;
      const std::string uid = option.substr(8);
      if (uid != "0") return "a FUSE mount of uid " + uid + " (" + type + ") at " + point;
      return {};
    }
    return "a FUSE mount of no known owner (" + type + ") at " + point;
  }
  if (Named(type, kVouched)) return {};
  if (Named(type, kKernel)) {
    if (std::any_of(std::begin(kKernelPlaces), std::end(kKernelPlaces),
                    [&](const char* place) { return AtOrBelow(point, place); })) {
      return {};
    }
    return "the kernel's file system " + type + " at " + point;
  }
  for (const char* network : kNetwork) {
    if (type == network || type.rfind(std::string(network) + ".", 0) == 0) {
      return "a network file system " + type + " at " + point;
    }
  }
  return "a file system of a type not vouched for (" + type + ") at " + point;
}

}  // namespace

MountTable MountTable::Read(std::string_view mountinfo) {
  MountTable table;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // "36 35 98:0 /root /point opts [optional...] - type source super-options"
    std::istringstream fields(line);
    std::vector<std::string> before;
    std::string field;
    while (fields >> field && field != "-") before.push_back(field);
    std::string type, source, options;
    if (before.size() < 6 || !(fields >> type >> source)) continue;
    fields >> options;
    const std::string point = Unescape(before[4]);
    table.mounts_.push_back({point, Untrust(type, options, point)});
  }
  return table;
}

MountTable MountTable::OfThisProcess() { return Read(testing_support::ReadText("/proc/self/mountinfo")); }

std::optional<std::string> MountTable::Untrusted(const std::string& path) const {
  const Mount* on = nullptr;
  for (const Mount& mount : mounts_) {
    const bool below = mount.point == "/" || path == mount.point || path.rfind(mount.point + "/", 0) == 0;
    if (below && (on == nullptr || mount.point.size() >= on->point.size())) on = &mount;
  }
  if (on == nullptr || on->untrusted.empty()) return std::nullopt;
  return on->untrusted;
}

bool MountTable::IsMountPoint(const std::string& path) const {
  return std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& mount) { return mount.point == path; });
}

std::optional<std::string> MountTable::MountPointOf(const std::string& path) const {
  std::optional<std::string> deepest;
  for (const Mount& mount : mounts_) {
    if (mount.point != "/" && path != mount.point && path.rfind(mount.point + "/", 0) != 0) continue;
    if (!deepest || mount.point.size() >= deepest->size()) deepest = mount.point;
  }
  return deepest;
}

}  // namespace root_run
