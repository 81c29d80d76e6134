#include "platform/volumes/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/file/trusted_file_system.h"
#include "tests/support/mount_table.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::volumes::SystemDiskFacts;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A disk in a fixture sysfs tree: /sys/devices/<bus path>/block/<disk>[/<part>], with the
// /sys/dev/block/<maj:min> and /sys/class/block/<name> links the kernel makes.
void Disk(const fs::path& sys, const std::string& bus_path, const std::string& disk, const std::string& dev,
          int removable, int rotational, uint64_t discard) {
  const fs::path dir = sys / "devices" / bus_path / "block" / disk;
  Write(dir / "removable", std::to_string(removable) + "\n");
  Write(dir / "queue/rotational", std::to_string(rotational) + "\n");
  Write(dir / "queue/discard_max_bytes", std::to_string(discard) + "\n");
  fs::create_directories(sys / "dev/block");
  fs::create_directories(sys / "class/block");
  fs::create_symlink(dir, sys / "dev/block" / dev);
  fs::create_symlink(dir, sys / "class/block" / disk);
}

void Partition(const fs::path& sys, const std::string& bus_path, const std::string& disk, const std::string& part,
               const std::string& dev) {
  const fs::path dir = sys / "devices" / bus_path / "block" / disk / part;
  Write(dir / "partition", "1\n");
  fs::create_symlink(dir, sys / "dev/block" / dev);
  fs::create_symlink(dir, sys / "class/block" / part);
}

TEST(Volumes, MachineFactsFromMountinfoAndSysfs) {
  const fs::path proc = Root() / "proc";
  const fs::path sys = Root() / "sys";
  const std::string m = Root().string();
  fs::create_directories(m + "/media/my stick");
  Disk(sys, "pci0000:00/0000:00:1d.0/nvme/nvme0", "nvme0n1", "259:0", 0, 0, 2199023255040);
  Partition(sys, "pci0000:00/0000:00:1d.0/nvme/nvme0", "nvme0n1", "nvme0n1p2", "259:2");
  Partition(sys, "pci0000:00/0000:00:1d.0/nvme/nvme0", "nvme0n1", "nvme0n1p3", "259:3");
  Disk(sys, "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", "8:16", 1, 1, 0);
  Partition(sys, "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", "sdb1", "8:17");
  Disk(sys, "virtual", "loop0", "7:0", 0, 1, 0);
  Write(proc / "self/mountinfo",
        "28 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "40 28 0:45 / /tmp rw - tmpfs tmpfs rw\n"
        "41 28 259:3 / /home rw - btrfs /dev/nvme0n1p3 rw\n"
        "42 28 259:3 /@snap /snapshots rw - btrfs /dev/nvme0n1p3 rw\n"
        "43 28 0:50 / /srv rw - btrfs /dev/nvme0n1p3 rw\n"
        "44 28 8:17 / " + m + "/media/my\\040stick ro,nosuid - vfat /dev/sdb1 rw\n"
        "45 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
        "46 28 0:60 / /net rw - nfs4 server:/export rw\n");
  SystemDiskFacts facts(proc, sys);
  const auto volumes = facts.Volumes();
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].mount_point, "/");
  EXPECT_TRUE(volumes[0].system);
  EXPECT_EQ(volumes[0].disk, "nvme0n1");
  EXPECT_EQ(volumes[0].bus, "nvme");
  EXPECT_EQ(volumes[0].rotational, false);
  EXPECT_EQ(volumes[0].fs_type, "ext4");
  EXPECT_EQ(volumes[1].mount_point, "/home");  // one volume per device: its first mount point
  EXPECT_EQ(volumes[1].fs_type, "btrfs");
  EXPECT_EQ(volumes[2].mount_point, m + "/media/my stick");
  EXPECT_EQ(volumes[2].disk, "sdb");
  EXPECT_EQ(volumes[2].bus, "usb");
  EXPECT_TRUE(volumes[2].removable);
  EXPECT_TRUE(volumes[2].read_only);
  EXPECT_EQ(volumes[2].discard_max_bytes, 0u);

  EXPECT_EQ(facts.VolumeOf("/home/user/x")->mount_point, "/home");
  EXPECT_EQ(facts.VolumeOf("/srv/data")->disk, "nvme0n1");  // found by the source's name
  EXPECT_FALSE(facts.VolumeOf("/tmp/file"));                // tmpfs is no volume
  EXPECT_FALSE(facts.VolumeOf("/net/share"));
  EXPECT_FALSE(facts.VolumeOf("relative"));
}

// A mount on a file system root does not trust (another user's FUSE, here on a disk of its own,
// a network share) is no volume, nor is a mount below one: its paths are never looked at, as
// its server may never answer. Root's own FUSE mount (user_id=0) is a volume like any.
TEST(Volumes, AMountRootMayNotLookAtIsLeftOut) {
  const fs::path proc = Root() / "proc";
  const fs::path sys = Root() / "sys";
  Disk(sys, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0", 0, 1, 0);
  Partition(sys, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "sda1", "8:1");
  Disk(sys, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0", "sdc", "8:32", 0, 1, 0);
  for (const char* part : {"sdc1", "sdc2", "sdc3"}) {
    Partition(sys, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0", "sdc", part,
              std::string("8:") + std::to_string(32 + (part[3] - '0')));
  }
  Write(proc / "self/mountinfo",
        "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "50 28 8:33 / /home/person/disk rw - fuseblk /dev/sdc1 rw,user_id=1000,group_id=1000,allow_other\n"
        "51 50 8:34 / /home/person/disk/inner rw - ext4 /dev/sdc2 rw\n"
        "52 28 8:35 / /mnt/ntfs rw - fuseblk /dev/sdc3 rw,user_id=0,group_id=0,allow_other\n"
        "53 28 8:36 / /mnt/share rw - cifs //server/share rw\n");
  SystemDiskFacts facts(proc, sys);
  const auto volumes = facts.Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].mount_point, "/");
  EXPECT_EQ(volumes[1].mount_point, "/mnt/ntfs");
  EXPECT_EQ(volumes[1].disk, "sdc");
  for (const char* path : {"/home/person/disk", "/home/person/disk/inner/x", "/mnt/share/x"}) {
    EXPECT_FALSE(facts.VolumeOf(path)) << path;
  }
  EXPECT_EQ(facts.VolumeOf("/home/person")->mount_point, "/");
}

// A lookup of a mount point ends in the last mount at it or above it: an earlier mount there (a
// disk an administrator mounted below the person's home, then the person's FUSE mount on the
// folder above it; or one mounted over) is left out, and a path below it lies on the later one.
TEST(Volumes, AMountHiddenByALaterMountAtOrAboveItIsLeftOut) {
  const fs::path proc = Root() / "proc";
  const fs::path sys = Root() / "sys";
  Disk(sys, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0", 0, 1, 0);
  for (int part = 1; part <= 7; ++part) {
    Partition(sys, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "sda" + std::to_string(part),
              "8:" + std::to_string(part));
  }
  Write(proc / "self/mountinfo",
        "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "60 28 8:2 / /home/person/disks/data rw - ext4 /dev/sda2 rw\n"
        "61 28 8:3 / /srv/stack rw - ext4 /dev/sda3 rw\n"
        "62 28 8:4 / /opt/disk rw - ext4 /dev/sda4 rw\n"
        "63 28 0:70 / /home/person/disks rw - fuse.kestrim-test kestrim rw,user_id=1000,group_id=1000\n"
        "64 61 8:5 / /srv/stack rw - ext4 /dev/sda5 rw\n"
        "65 28 8:6 / /opt rw - ext4 /dev/sda6 rw\n"
        "66 65 8:7 / /opt/later rw - ext4 /dev/sda7 rw\n");
  SystemDiskFacts facts(proc, sys);
  std::vector<std::string> listed;
  for (const auto& v : facts.Volumes()) listed.push_back(v.mount_point.string() + " " + v.device);
  EXPECT_EQ(listed, (std::vector<std::string>{"/ /dev/sda1", "/opt /dev/sda6", "/opt/later /dev/sda7",
                                              "/srv/stack /dev/sda5"}));
  EXPECT_FALSE(facts.VolumeOf("/home/person/disks/data/file"));
  EXPECT_EQ(facts.VolumeOf("/opt/disk/file")->device, "/dev/sda6");
  EXPECT_EQ(facts.VolumeOf("/srv/stack/file")->device, "/dev/sda5");
}

// On this machine's own table a mount point is reached by judged steps from "/", never by its
// name: a hidden mount's folder is never reached, nor one whose way crosses a mount root does not
// trust, whatever the table says of its parent. The others are reached, and their free space read
// from the folder held.
TEST(Volumes, TheMachinesMountPointsAreReachedByJudgedStepsOnly) {
  const fs::path sys = Root() / "sys";
  Disk(sys, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0", 0, 1, 0);
  for (int part = 1; part <= 5; ++part) {
    Partition(sys, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "sda" + std::to_string(part),
              "8:" + std::to_string(part));
  }
  const fs::path disks = Root() / "home/disks", stack = Root() / "stack", way = Root() / "way";
  for (const fs::path& folder : {disks / "data", stack, way / "inner"}) fs::create_directories(folder);
  const auto line = [](int id, int parent, const std::string& dev, const fs::path& point, const std::string& type,
                       const std::string& options) {
    const std::string source = type == "ext4" ? "/dev/sda" + dev.substr(2) : "person";
    return std::to_string(id) + " " + std::to_string(parent) + " " + dev + " / " + point.string() + " rw - " + type +
           " " + source + " " + options + "\n";
  };
  const std::string person = "rw,user_id=1000,group_id=1000";
  const std::string table = line(1, 0, "8:1", "/", "ext4", "rw") +               //
                            line(2, 1, "8:2", disks / "data", "ext4", "rw") +      // hidden by 3
                            line(3, 1, "0:70", disks, "fuse.person", person) +     //
                            line(4, 1, "8:3", stack, "ext4", "rw") +               // hidden by 5
                            line(5, 4, "8:4", stack, "ext4", "rw") +               //
                            line(6, 1, "0:71", way, "fuse.person", person) +       //
                            line(7, 1, "8:5", way / "inner", "ext4", "rw");        // its way crosses 6
  // A folder's mount is the latest line at it; every other folder lies on "/".
  std::map<std::pair<dev_t, ino_t>, uint64_t> ids;
  std::map<uint64_t, fs::path> named;
  for (const auto& [id, folder] : std::vector<std::pair<uint64_t, fs::path>>{
           {2, disks / "data"}, {3, disks}, {5, stack}, {6, way}, {7, way / "inner"}}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    ids[{st.st_dev, st.st_ino}] = id;
    named[id] = folder;
  }
  std::set<uint64_t> reached;
  const platform::ScopedMountTableFake fake(table, [&](int fd) -> std::optional<uint64_t> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto found = ids.find({st.st_dev, st.st_ino});
    if (found == ids.end()) return 1;
    reached.insert(found->second);
    return found->second;
  });
  SystemDiskFacts facts("/proc", sys);
  const auto volumes = facts.Volumes();
  std::vector<std::string> listed;
  for (const auto& v : volumes) listed.push_back(v.mount_point.string() + " " + v.device);
  EXPECT_EQ(listed, (std::vector<std::string>{"/ /dev/sda1", stack.string() + " /dev/sda4"}));
  for (const auto& v : volumes) EXPECT_TRUE(v.free_bytes) << v.mount_point;
  EXPECT_EQ(volumes.size() == 2 ? volumes[1].disk : "", "sda");
  EXPECT_FALSE(facts.VolumeOf(disks / "data/file"));
  EXPECT_FALSE(facts.VolumeOf(way / "inner/file"));
  EXPECT_TRUE(facts.VolumeOf(stack / "file"));
  for (const uint64_t id : {2, 7}) EXPECT_EQ(reached.count(id), 0u) << named[id] << " was reached";
}

// The kernel sets no "removable" flag for MMC disks: an SD card is told by its card type and
// counts as removable; soldered eMMC stays a fixed disk.
TEST(Volumes, AnSdCardIsRemovableAndEmmcIsNot) {
  const fs::path proc = Root() / "proc";
  const fs::path sys = Root() / "sys";
  const std::string m = Root().string();
  const std::string card_host = "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa";
  const std::string emmc_host = "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001";
  Disk(sys, emmc_host, "mmcblk1", "179:32", 0, 0, 0);
  Partition(sys, emmc_host, "mmcblk1", "mmcblk1p2", "179:34");
  Write(sys / "devices" / emmc_host / "block/mmcblk1/device/type", "MMC\n");
  Disk(sys, card_host, "mmcblk0", "179:0", 0, 0, 0);
  Partition(sys, card_host, "mmcblk0", "mmcblk0p1", "179:1");
  Write(sys / "devices" / card_host / "block/mmcblk0/device/type", "SD\n");
  fs::create_directories(m + "/media/card");
  Write(proc / "self/mountinfo",
        "28 1 179:34 / / rw,relatime - ext4 /dev/mmcblk1p2 rw\n"
        "44 28 179:1 / " + m + "/media/card rw - exfat /dev/mmcblk0p1 rw\n");
  const auto volumes = SystemDiskFacts(proc, sys).Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].disk, "mmcblk1");
  EXPECT_FALSE(volumes[0].removable);
  EXPECT_EQ(volumes[1].disk, "mmcblk0");
  EXPECT_EQ(volumes[1].bus, "mmc");
  EXPECT_TRUE(volumes[1].removable);
  EXPECT_TRUE(platform::volumes::IsMemoryCard(sys / "class/block/mmcblk0"));
  EXPECT_FALSE(platform::volumes::IsMemoryCard(sys / "class/block/mmcblk1"));
}

TEST(Volumes, TheSandboxIsTheOnlyVolumeWhileItIsSet) {
  const auto& facts = platform::volumes::MachineDiskFacts();
  const auto volumes = facts.Volumes();
  if (volumes.empty()) GTEST_SKIP() << "the sandbox lies on no block-device volume here";
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].mount_point, Root());
  EXPECT_TRUE(volumes[0].system);
  EXPECT_EQ(facts.VolumeOf(Root() / "var/lib")->mount_point, Root());
  EXPECT_FALSE(facts.VolumeOf("/usr"));
}

TEST(Volumes, FixtureNamedBySetting) {
  Write(Root() / "disks.json", R"({"volumes": [{"mount_point": "/data", "fs_type": "xfs", "free_bytes": 7}]})");
  setenv("KESTRIM_DISK_FACTS", (Root() / "disks.json").c_str(), 1);
  const auto volumes = platform::volumes::MachineDiskFacts().Volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].mount_point, "/data");
  EXPECT_EQ(volumes[0].free_bytes, 7u);
}

}  // namespace
