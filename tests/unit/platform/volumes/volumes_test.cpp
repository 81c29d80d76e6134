#include "platform/volumes/volumes.h"

#include <gtest/gtest.h>

#include <fstream>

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
