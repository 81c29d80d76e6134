/*
 * Tests the machine-id code in three parts, with every fact supplied by the test. First it probes
 * hardware facts from fixture sys/ and proc/ trees under a sandbox root: which network adapter
 * gives the MAC and which disk gives the serial, model and revision. Next the generator turns
 * given facts into an MD5 hex id and keeps it in a CRLF profile that stores the id and a hash of
 * each fact. Last, processes elect one of themselves to compute the id and share it through a
 * named shared-memory section, covering its reset, its removal when a process ends, and the case
 * of a full shared-memory mount.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <set>
#include <sstream>

#include "base/log/logger.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "sysinfo/machine_id.h"
#include "sysinfo/machine_id_facts.h"
#include "sysinfo/machine_id_shared.h"
#include "tests/support/path_look_trap.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using ZVMacID::CSeqIDGenerator;
using ZVMacID::DiskIdentity;
using ZVMacID::HardwareFacts;
using ZVMacID::MachineId;

using testing_support::WriteText;

using testing_support::ReadText;

// Expected ids and profile hashes are built with this, so the tests assume lowercase hex digests.
std::string Md5Lower(const std::string& text) { return ZVMacID::Md5Digest(text).hex; }

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// ---- hardware facts from a fixture tree ----

class FactsTree : public ::testing::Test {
 protected:
  // Each FactsTree test builds its sys/ and proc/ files below this root, and the probe functions
  // take it as the prefix for every path they read.
  fs::path root = testing_support::SandboxRootOfTest() / "facts";

  struct Nic {
    std::string name;
    int index;
    int arphrd;
    std::string address;
    std::string bus;  // "pci", "usb" or "" (virtual)
    bool wireless = false;
  };
  // Writes ifindex, the ARPHRD type and the address, each ending in a newline. A "wireless"
  // subfolder marks the adapter as wireless. A non-empty bus links "device" to a folder under a
  // pci or usb path, and an empty bus leaves no device link, which makes the adapter virtual.
  void AddNic(const Nic& nic) {
    const fs::path dir = root / "sys/class/net" / nic.name;
    WriteText(dir / "ifindex", std::to_string(nic.index) + "\n");
    WriteText(dir / "type", std::to_string(nic.arphrd) + "\n");
    WriteText(dir / "address", nic.address + "\n");
    if (nic.wireless) fs::create_directories(dir / "wireless");
    if (!nic.bus.empty()) {
      const fs::path device = nic.bus == "pci" ? root / "sys/devices/pci0000:00/0000:00:1f.6" / nic.name
                                               : root / "sys/devices/platform/usb1/1-1" / nic.name;
      fs::create_directories(device);
      fs::create_symlink(device, dir / "device");
    }
  }
  // Creates sys/block/<name> with a device folder and a removable flag. The file names given are
  // relative to the disk folder, so "device/model" lands under device.
  void AddDisk(const std::string& name, const std::map<std::string, std::string>& files, bool removable = false) {
    const fs::path dir = root / "sys/block" / name;
    fs::create_directories(dir / "device");
    WriteText(dir / "removable", removable ? "1\n" : "0\n");
    for (const auto& [file, text] : files) WriteText(dir / file, text);
  }
};

// Type 772 is the loopback ARPHRD and 1 is Ethernet. Traced: wired PCI eth0 wins over docker0 even
// though docker0 is listed first. Wireless wlan0 does not replace docker0. An all-zero address is
// skipped, so wlan0 is the only choice left. USB eth1 does not replace PCI eth0. Loopback alone
// gives nothing.
TEST_F(FactsTree, AdapterChoicePrefersWiredPciOverVirtualAndWireless) {
  struct Case {
    const char* what;
    std::vector<Nic> nics;
    std::string expected;  // empty: no address
  };
  const std::vector<Case> cases = {
      {"pci wired replaces a virtual one listed first",
       {{"lo", 1, 772, "00:00:00:00:00:00", ""},
        {"docker0", 2, 1, "02:42:ac:11:00:01", ""},
        {"wlan0", 3, 1, "a0:b1:c2:d3:e4:f5", "pci", true},
        {"eth0", 4, 1, "00:1b:21:3a:4b:5c", "pci"}},
       "001b213a4b5c"},
      {"a wireless adapter never replaces: it is not of type Ethernet",
       {{"docker0", 2, 1, "02:42:ac:11:00:01", ""}, {"wlan0", 3, 1, "a0:b1:c2:d3:e4:f5", "pci", true}},
       "0242ac110001"},
      {"a zero address is passed over",
       {{"dummy0", 2, 1, "00:00:00:00:00:00", ""}, {"wlan0", 3, 1, "a0:b1:c2:d3:e4:f5", "pci", true}},
       "a0b1c2d3e4f5"},
      {"usb wired does not replace pci wired", 
       {{"eth0", 2, 1, "00:1b:21:3a:4b:5c", "pci"}, {"eth1", 3, 1, "00:e0:4c:68:00:01", "usb"}},
       "001b213a4b5c"},
      {"only the loopback", {{"lo", 1, 772, "00:00:00:00:00:00", ""}}, ""},
  };
  for (const Case& c : cases) {
    // Clears the tree so each case sees only its own adapters.
    fs::remove_all(root);
    for (const Nic& nic : c.nics) AddNic(nic);
    ZVMacID::MacAddress mac{};
    const bool found = ZVMacID::GetPhysicalAdapterMacs(mac, root);
    EXPECT_EQ(found, !c.expected.empty()) << c.what;
    if (found) {
      EXPECT_EQ(ZVMacID::FormatMacHex(mac), c.expected) << c.what;
    }
  }
}

// With an empty root there is no adapter and no disk, and the cpuid callback returns zeroed
// registers. The brand is therefore empty and the MAC falls back to a fixed address.
TEST_F(FactsTree, NoAdapterGivesTheFixedAddress) {
  const HardwareFacts facts = ZVMacID::ProbeHardwareFacts(root, [](std::uint32_t) { return base::CpuidRegs{}; });
  EXPECT_EQ(ZVMacID::FormatMacHex(facts.mac), "1a2b3c4d5e6f");
  EXPECT_FALSE(facts.disk.has_value());
  EXPECT_TRUE(facts.cpu_brand.empty());
}

// Disks are tried shortest name first: sda, sdb, sdc, loop0, sdaa. sda has no serial, so sdb
// answers with its VPD serial: the four header bytes are dropped and the surrounding spaces
// trimmed. The removable sdc and the later disks are never reached.
TEST_F(FactsTree, DiskIdentityFromTheFirstDiskThatTellsOne) {
  AddDisk("loop0", {{"serial", "LOOP\n"}});
  AddDisk("sdb", {{"device/vpd_pg80", std::string("\x00\x80\x00\x0c", 4) + "  WD-XYZ123  "},
                  {"device/model", "WDC WD10EZEX-00B\n"}, {"device/rev", "1A01\n"}});
  AddDisk("sda", {{"device/model", "NO SERIAL\n"}});  // answers nothing: the next disk is asked
  AddDisk("sdaa", {{"device/vpd_pg80", std::string("\x00\x80\x00\x03", 4) + "AAA"}});
  AddDisk("sdc", {{"device/serial", "USBSTICK\n"}}, /*removable=*/true);
  std::string serial, model, revision;
  ASSERT_TRUE(ZVMacID::ReadDiskIdentity(serial, model, revision, root));
  EXPECT_EQ(serial, "WD-XYZ123");
  EXPECT_EQ(model, "WDC WD10EZEX-00B");
  EXPECT_EQ(revision, "1A01");

  // vda, with 3 characters, comes before nvme0n1, so the virtio serial wins and the model is empty
  // because vda has no model file. Once vda is removed, the NVMe serial is read with its trailing
  // spaces trimmed.
  fs::remove_all(root);
  AddDisk("nvme0n1", {{"device/serial", "S4EWNX0R123456      \n"}, {"device/model", "Samsung SSD 970\n"},
                      {"device/firmware_rev", "2B2QEXM7\n"}});
  AddDisk("vda", {{"serial", "virtio-1"}});
  ASSERT_TRUE(ZVMacID::ReadDiskIdentity(serial, model, revision, root));
  EXPECT_EQ(serial, "virtio-1");  // shorter names first
  EXPECT_EQ(model, "");
  fs::remove_all(root / "sys/block/vda");
  ASSERT_TRUE(ZVMacID::ReadDiskIdentity(serial, model, revision, root));
  EXPECT_EQ(serial + "|" + model + "|" + revision, "S4EWNX0R123456|Samsung SSD 970|2B2QEXM7");
}

// Root's mountinfo device numbers are resolved to a disk. 259:2 leads through sys/dev/block to
// nvme0n1p2 and its parent disk. 254:0 leads to dm-0, whose slave nvme0n1p3 belongs to the same
// disk. btrfs's 0:31 has no link, so the source /dev/nvme0n1p2 is found through sys/class/block.
// The overlay falls back to name order, where sda comes first.
TEST_F(FactsTree, TheDiskOfTheRootFileSystemWhateverElseIsPlugged) {
  struct Case {
    const char* what;
    std::string mountinfo;
    const char* serial;
  };
  const std::vector<Case> cases = {
      {"root on a partition of the NVMe disk",
       "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
       "40 22 179:1 / /media/card rw shared:9 - vfat /dev/mmcblk0p1 rw\n",
       "S4EWNX0R123456"},
      {"root on LVM over the NVMe disk", "22 1 254:0 / / rw shared:1 - ext4 /dev/mapper/vg-root rw\n",
       "S4EWNX0R123456"},
      {"btrfs: an anonymous device number, the source names the partition",
       "22 1 0:31 /@ / rw shared:1 - btrfs /dev/nvme0n1p2 rw\n", "S4EWNX0R123456"},
      {"root that is no block device: the disks in order", "22 1 0:27 / / rw shared:1 - overlay overlay rw\n",
       "SDA-SERIAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    // The card is mounted, but not at /, so only the overlay case could reach it, and there the
    // shorter sda wins.
    AddDisk("mmcblk0", {{"device/serial", "0x1234abcd\n"}, {"device/name", "SD64G\n"}});
    AddDisk("sda", {{"device/vpd_pg80", std::string("\x00\x80\x00\x0a", 4) + "SDA-SERIAL"}});
    AddDisk("sdb", {{"device/vpd_pg80", std::string("\x00\x80\x00\x0a", 4) + "SDB-SERIAL"}});
    // As sysfs lays it out: the disk under its controller, links in /sys/block and /sys/dev/block.
    const fs::path nvme = root / "sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
    WriteText(nvme / "device/serial", "S4EWNX0R123456      \n");
    WriteText(nvme / "device/model", "Samsung SSD 970\n");
    WriteText(nvme / "removable", "0\n");
    WriteText(nvme / "nvme0n1p2/partition", "2\n");
    WriteText(nvme / "nvme0n1p3/partition", "3\n");
    const fs::path mapper = root / "sys/devices/virtual/block/dm-0";
    fs::create_directories(mapper / "slaves");
    fs::create_directories(root / "sys/dev/block");
    fs::create_directories(root / "sys/class/block");
    // Relative link targets resolve from the link's own folder, so the number of ../ steps must
    // match how deep each link sits.
    fs::create_symlink("../../../../pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p3", mapper / "slaves/nvme0n1p3");
    fs::create_symlink("../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", root / "sys/block/nvme0n1");
    fs::create_symlink("../devices/virtual/block/dm-0", root / "sys/block/dm-0");
    fs::create_symlink("../../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2",
                       root / "sys/dev/block/259:2");
    fs::create_symlink("../../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2",
                       root / "sys/class/block/nvme0n1p2");
    fs::create_symlink("../../devices/virtual/block/dm-0", root / "sys/dev/block/254:0");
    WriteText(root / "proc/self/mountinfo", c.mountinfo);
    std::string serial, model, revision;
    ASSERT_TRUE(ZVMacID::ReadDiskIdentity(serial, model, revision, root));
    EXPECT_EQ(serial, c.serial);
  }
}

// When the root's disk cannot be told (an overlay root, no mount table), a memory card or a USB
// disk never wins over a fixed disk, whatever its name; the kernel sets no "removable" flag for
// either.
TEST_F(FactsTree, WithoutTheRootsDiskCardsAndUsbDisksComeAfterFixedDisks) {
  // Each disk is a folder under sys/devices, reached through a sys/block symlink, as sysfs lays it
  // out.
  struct Layout {
    std::string name;
    std::string device_path;  // below sys/devices
    std::map<std::string, std::string> files;
  };
  const Layout nvme{"nvme0n1", "pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1",
                    {{"device/serial", "NVME-SERIAL\n"}}};
  const Layout sd_card{"mmcblk0", "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0",
                       {{"device/type", "SD\n"}, {"device/serial", "0x1234abcd\n"}, {"device/name", "SD64G\n"}}};
  const Layout emmc{"mmcblk0", "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk0",
                    {{"device/type", "MMC\n"}, {"device/serial", "0xe33c0001\n"}}};
  const Layout usb_disk{"sda", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sda",
                        {{"device/vpd_pg80", std::string("\x00\x80\x00\x0a", 4) + "USB-SERIAL"}}};
  struct Case {
    const char* what;
    std::vector<Layout> disks;
    std::string mountinfo;  // empty: no mount table
    const char* serial;
  };
  // An overlay root has device 0:27 and no block source, so the root's disk cannot be found and
  // the fallback order decides.
  const std::string overlay = "22 1 0:27 / / rw shared:1 - overlay overlay rw\n";
  // The path and device/type tell the disks apart. A type of SD makes a card and a usb2 path makes
  // a USB disk, and both go after fixed disks. An MMC type counts as fixed. sda would otherwise
  // win by its shorter name.
  const std::vector<Case> cases = {
      {"an SD card sorts first by name, the NVMe disk is fixed", {sd_card, nvme}, overlay, "NVME-SERIAL"},
      {"no mount table", {sd_card, nvme}, "", "NVME-SERIAL"},
      {"a USB disk without the removable flag", {usb_disk, nvme}, overlay, "NVME-SERIAL"},
      {"soldered eMMC is a fixed disk", {emmc, nvme}, overlay, "0xe33c0001"},
      {"a card alone still answers", {sd_card}, overlay, "0x1234abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root / "sys/block");
    for (const Layout& disk : c.disks) {
      const fs::path dir = root / "sys/devices" / disk.device_path;
      // Every disk says it is not removable, so the order shown comes from type and path and never
      // from this flag.
      WriteText(dir / "removable", "0\n");
      for (const auto& [file, text] : disk.files) WriteText(dir / file, text);
      fs::create_symlink(dir, root / "sys/block" / disk.name);
    }
    if (!c.mountinfo.empty()) WriteText(root / "proc/self/mountinfo", c.mountinfo);
    std::string serial, model, revision;
    ASSERT_TRUE(ZVMacID::ReadDiskIdentity(serial, model, revision, root));
    EXPECT_EQ(serial, c.serial);
  }
}

// ---- the generator on given facts ----

class Generator : public ::testing::Test {
 protected:
  // The profile's folders do not exist at the start of a test; the first-run test finds the file
  // created there.
  fs::path profile = testing_support::SandboxRootOfTest() / "home/.local/share/Quorvix/vantor/GlobalMgr.db";
  // The brand keeps its leading spaces, and config4 hashes it exactly as given.
  HardwareFacts facts = [] {
    HardwareFacts f;
    f.mac = {0x00, 0x1b, 0x21, 0x3a, 0x4b, 0x5c};
    f.disk = DiskIdentity{"SER1", "MODEL1", "REV1"};
    f.cpu_brand = "  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz";
    return f;
  }();

  MachineId Run(const HardwareFacts& f) {
    MachineId id{};
    EXPECT_TRUE(CSeqIDGenerator().Generate(f, profile, id));
    return id;
  }
  // Returns 0 when the file is missing. A changed inode shows the profile was rewritten rather
  // than left alone.
  ino_t Inode() {
    struct stat st {};
    return stat(profile.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string Expected(const std::string& input) { return Md5Lower(input); }
};

// The id is MD5 of the MAC hex followed by serial, model and revision:
// "001b213a4b5c"+"SER1"+"MODEL1"+"REV1". The profile holds config1 as the id, config2 to config4
// as the hashes of MAC, disk and brand, and config5=1, one per CRLF line.
TEST_F(Generator, FirstRunDerivesTheIdAndWritesTheProfile) {
  const MachineId id = Run(facts);
  EXPECT_EQ(ZVMacID::MachineIdHex(id), Expected("001b213a4b5cSER1MODEL1REV1"));
  EXPECT_EQ(ReadText(profile), "[Profile]\r\nconfig1=" + Expected("001b213a4b5cSER1MODEL1REV1") +
                                   "\r\nconfig2=" + Md5Lower("001b213a4b5c") +
                                   "\r\nconfig3=" + Md5Lower("SER1MODEL1REV1") +
                                   "\r\nconfig4=" + Md5Lower(facts.cpu_brand) + "\r\nconfig5=1\r\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(profile.parent_path()), fs::directory_iterator()), 1);
}

// Traced: a changed MAC or a different disk alone keeps the stored id and leaves the file
// byte-for-byte the same, with the old hashes kept. A changed brand gives the same derived id, but
// the file is rewritten with the new config4.
TEST_F(Generator, ProfileKeepsTheIdAcrossOneChangedFact) {
  const MachineId first = Run(facts);
  const ino_t inode = Inode();
  const std::string text = ReadText(profile);

  EXPECT_EQ(Run(facts), first);  // unchanged hardware: accepted, file untouched
  HardwareFacts new_mac = facts;
  new_mac.mac[5] = 0x99;
  EXPECT_EQ(Run(new_mac), first);  // disk and processor match
  EXPECT_EQ(Inode(), inode);
  EXPECT_EQ(ReadText(profile), text);  // the old MAC hash stays
  HardwareFacts system_disk = facts;  // an id stored while another disk was taken stays
  system_disk.disk = DiskIdentity{"S4EWNX0R123456", "Samsung SSD 970", "2B2QEXM7"};
  EXPECT_EQ(Run(system_disk), first);
  EXPECT_EQ(ReadText(profile), text);

  HardwareFacts new_cpu = facts;
  new_cpu.cpu_brand = "AMD Ryzen 7 5800X 8-Core Processor";
  EXPECT_EQ(ZVMacID::MachineIdHex(Run(new_cpu)), Expected("001b213a4b5cSER1MODEL1REV1"));
  EXPECT_NE(Inode(), inode);  // rewritten
  EXPECT_NE(ReadText(profile).find("config4=" + Md5Lower(new_cpu.cpu_brand)), std::string::npos);
}

TEST_F(Generator, ProfileCases) {
  struct Case {
    const char* what;
    std::string profile_text;
    HardwareFacts facts;
    std::string expected_id;
    bool rewritten;
  };
  // Without a disk, the brand takes the disk's place in the id input, as the second case expects.
  HardwareFacts no_disk = facts;
  no_disk.disk.reset();
  const std::string mac_hash = Md5Lower("001b213a4b5c");
  const std::string cpu_hash = Md5Lower(facts.cpu_brand);
  const std::string disk_hash = Md5Lower("SER1MODEL1REV1");
  // A valid 32-digit hex id that no derivation here yields, so getting it back proves the profile
  // was accepted.
  const std::string stored = "0123456789abcdef0123456789abcdef";
  // Traced outcomes: an empty config3 while a disk is readable forces a new derivation. No config5
  // and no disk puts the brand in the input. A longer config1 keeps its first 32 characters, and a
  // shorter or non-hex one is replaced. Upper-case names, spaces around "=", upper-case hashes and
  // LF lines are all accepted.
  const std::vector<Case> cases = {
      {"a readable disk that was not stored makes facts exceed stored",
       "[Profile]\r\nconfig1=" + stored + "\r\nconfig2=" + mac_hash + "\r\nconfig3=\r\nconfig4=" + cpu_hash +
           "\r\nconfig5=1\r\n",
       facts, Expected("001b213a4b5cSER1MODEL1REV1"), true},
      {"legacy profile without config5 and no disk: the brand joins the input",
       "[Profile]\r\nconfig1=" + stored + "\r\nconfig2=" + mac_hash + "\r\nconfig3=\r\nconfig4=" + cpu_hash + "\r\n",
       no_disk, Expected("001b213a4b5c" + facts.cpu_brand), true},
      {"config1 longer than 32 characters is read as its first 32",
       "[Profile]\r\nconfig1=" + stored + "ffff\r\nconfig2=" + mac_hash + "\r\nconfig3=" + disk_hash +
           "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n",
       facts, stored, false},
      {"config1 shorter than 32 characters is rejected",
       "[Profile]\r\nconfig1=0123\r\nconfig2=" + mac_hash + "\r\nconfig3=" + disk_hash + "\r\nconfig4=" + cpu_hash +
           "\r\nconfig5=1\r\n",
       facts, Expected("001b213a4b5cSER1MODEL1REV1"), true},
      {"names and hashes compare without regard to case; LF lines read too",
       "[PROFILE]\nCONFIG1=" + stored + "\nconfig2=" + mac_hash + "\nconfig3=" + disk_hash + "\nConfig4 = " +
           Upper(cpu_hash) + "\nconfig5=1\n",
       facts, stored, false},
      {"an id that is not hexadecimal text is derived anew",
       "[Profile]\r\nconfig1=zz23456789abcdef0123456789abcdef\r\nconfig2=" + mac_hash + "\r\nconfig3=" + disk_hash +
           "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n",
       facts, Expected("001b213a4b5cSER1MODEL1REV1"), true},
  };
  for (const Case& c : cases) {
    WriteText(profile, c.profile_text);
    EXPECT_EQ(ZVMacID::MachineIdHex(Run(c.facts)), c.expected_id) << c.what;
    // A rewrite is detected by comparing text. After a rewrite, two more runs must agree, so the
    // new profile is itself accepted.
    EXPECT_EQ(ReadText(profile) != c.profile_text, c.rewritten) << c.what;
    if (c.rewritten) {
      EXPECT_NE(ReadText(profile).find("config1=" + c.expected_id + "\r\n"), std::string::npos) << c.what;
      EXPECT_EQ(Run(c.facts), Run(c.facts)) << c.what << ": the rewritten profile is accepted";
    }
  }
}

// An empty path stores nothing, yet the id is still derived. A plain file named vantor then blocks
// the profile's folder, and the same id results.
TEST_F(Generator, WithoutAPlaceForTheProfileTheIdIsStillDerived) {
  MachineId id{};
  EXPECT_TRUE(CSeqIDGenerator().Generate(facts, fs::path(), id));
  EXPECT_EQ(ZVMacID::MachineIdHex(id), Expected("001b213a4b5cSER1MODEL1REV1"));
  // A file where the folder should be: nothing can be stored, the id is the same.
  WriteText(profile.parent_path().parent_path() / "vantor", "not a folder");
  EXPECT_EQ(ZVMacID::MachineIdHex(Run(facts)), Expected("001b213a4b5cSER1MODEL1REV1"));
}

// Root's run for another person: the profile is the person's, read and written by the person's
// process alone; root looks at nothing there (the child dies at a look by path), whether the
// profile is missing or stands.
TEST_F(Generator, RootForAnotherPersonReachesTheProfileOnlyThroughThePersonsProcess) {
  const fs::path home = testing_support::SandboxRootOfTest() / "home";
  const std::string stored = "0123456789abcdef0123456789abcdef";
  const std::string planted = "[Profile]\r\nconfig1=" + stored + "\r\nconfig2=" + Md5Lower("001b213a4b5c") +
                              "\r\nconfig3=" + Md5Lower("SER1MODEL1REV1") + "\r\nconfig4=" +
                              Md5Lower(facts.cpu_brand) + "\r\nconfig5=1\r\n";
  // Runs once with no profile and once with a planted one. In the planted case the stored id must
  // come back; otherwise the derived id must be written.
  for (const bool stands : {false, true}) {
    SCOPED_TRACE(stands ? "the profile stands" : "no profile");
    fs::remove_all(profile.parent_path());
    if (stands) WriteText(profile, planted);
    const std::string expected = stands ? stored : Expected("001b213a4b5cSER1MODEL1REV1");
    // The child starts the person's process and arms a trap that kills it with SIGSYS at any
    // by-path look under home. Exit codes 9 to 11 name what failed.
    const pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      if (!testing_support::StartTestPersonsProcess()) _exit(9);
      if (!testing_support::DieAtALookByPath({home})) _exit(10);
      MachineId id{};
      if (!CSeqIDGenerator().Generate(facts, profile, id) || ZVMacID::MachineIdHex(id) != expected) _exit(11);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "root looked into the person's space";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 10 no trap, 11 a wrong id";
    // The parent checks that the person's process left the profile holding the expected id.
    EXPECT_NE(ReadText(profile).find("config1=" + expected + "\r\n"), std::string::npos);
  }
}

// ---- the shared state ----

MachineId IdOf(std::uint8_t fill) {
  // Fills all 16 bytes; the election test checks id[15].
  MachineId id;
  id.fill(fill);
  return id;
}

// Traced: an empty section makes the caller compute and publish Ready, and the next call copies
// the id without computing. Stuck at Computing, the 30 ms wait calls the pause until it gives up,
// computes alone (computed becomes 2) and leaves the state as Computing. An owner finishing on the
// third pause yields 0x11 with no computing. An unknown state or a null section computes locally.
TEST(SharedMachineId, Election) {
  ZVMacID::SharedIdSection section{};
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return IdOf(0xAB);
  };
  EXPECT_EQ(ZVMacID::ObtainSharedMachineId(&section, compute), IdOf(0xAB));
  EXPECT_EQ(section.state, ZVMacID::kIdStateReady);
  EXPECT_EQ(section.id[15], 0xAB);
  EXPECT_EQ(ZVMacID::ObtainSharedMachineId(&section, compute), IdOf(0xAB));
  EXPECT_EQ(computed, 1);  // the second process copies

  // Another process is computing and never finishes: the waiter gives up and computes alone,
  // leaving the shared state to its owner.
  section.state = ZVMacID::kIdStateComputing;
  int pauses = 0;
  EXPECT_EQ(ZVMacID::ObtainSharedMachineId(&section, compute, std::chrono::milliseconds(30), [&] {
              ++pauses;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }),
            IdOf(0xAB));
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(computed, 2);
  EXPECT_EQ(section.state, ZVMacID::kIdStateComputing);

  // The owner finishes while we wait.
  int steps = 0;
  EXPECT_EQ(ZVMacID::ObtainSharedMachineId(&section, compute, std::chrono::hours(1), [&] {
              if (++steps == 3) {
                std::memset(section.id, 0x11, 16);
                section.state = ZVMacID::kIdStateReady;
              }
            }),
            IdOf(0x11));
  EXPECT_EQ(computed, 2);

  section.state = 7;  // not a state of ours
  EXPECT_EQ(ZVMacID::ObtainSharedMachineId(&section, compute), IdOf(0xAB));
  EXPECT_EQ(ZVMacID::ObtainSharedMachineId(nullptr, compute), IdOf(0xAB));
}

// A section left at Computing with no holder is reset to Empty when opened. A second opener keeps
// Ready. The name stays while any holder remains and is removed when the last one releases it.
TEST(SharedMachineId, ObjectLivesWhileAProcessHoldsIt) {
  const std::string name = "/kestrim.test.zvguid." + std::to_string(getpid());
  {
    // Left by a process that died while computing: nobody holds it any more.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The section is 32 bytes with the state word as a uint32 at offset 0.
    ASSERT_EQ(ftruncate(fd, 32), 0);
    const std::uint32_t stale = ZVMacID::kIdStateComputing;
    ASSERT_EQ(pwrite(fd, &stale, sizeof stale, 0), 4);
    close(fd);
  }
  auto first = ZVMacID::SharedIdState::Open(name);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->section()->state, ZVMacID::kIdStateEmpty);  // reset, as a fresh section
  first->section()->state = ZVMacID::kIdStateReady;
  auto second = ZVMacID::SharedIdState::Open(name);  // another holder: kept as it is
  ASSERT_TRUE(second);
  EXPECT_EQ(second->section()->state, ZVMacID::kIdStateReady);
  first.reset();
  const int probe = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(probe, 0);  // still held by the second
  if (probe >= 0) close(probe);
  second.reset();
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);  // the last one removed it
}

// A thread still waiting for the id (another process is computing it) when the process exits:
// the exit must not take its shared copy away under it. The child's own exit handler, run after
// everything the id code left for the exit, lets the other process finish and waits for the
// thread, which then reads its mapping once more.
std::atomic<bool> g_late_asker_done{false};
// Set by the child to the simulated other process's section; the exit handler publishes the id
// through it.
ZVMacID::SharedIdSection* g_other_process = nullptr;

// The id must not be obtained yet, because fork copies the parent's state into the child.
TEST(DeviceId, AThreadStillAskingWhenTheProcessExitsIsNotCutOff) {
  ASSERT_TRUE(DeviceIdText().empty()) << "the id was already obtained in this process";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Registered before any id code runs, so by atexit's reverse order it runs after every handler
    // the id code adds. It publishes 0x3C and waits up to 30 s for the asker. Exit codes: 3 means
    // the asker never finished, 4 means a wrong id.
    std::atexit([] {
      std::memset(g_other_process->id, 0x3C, 16);
      // An atomic store, so the thread polling the state word sees Ready.
      std::atomic_ref<std::uint32_t>(g_other_process->state).store(ZVMacID::kIdStateReady);
      for (int i = 0; i < 30000 && !g_late_asker_done; ++i) usleep(1000);
      if (!g_late_asker_done) _exit(3);
      _exit(DeviceIdText() == ZVMacID::MachineIdHex(IdOf(0x3C)) ? 0 : 4);  // the sandbox is the parent's
    });
    // The other process holds the state word at "computing".
    auto* other = ZVMacID::SharedIdState::Open(ZVMacID::SharedIdStateName()).release();
    if (other == nullptr) _exit(5);
    g_other_process = other->section();
    g_other_process->state = ZVMacID::kIdStateComputing;
    std::atomic<pid_t> asker{0};
    std::thread([&asker] {
      asker = gettid();
      InitDeviceIdOnce();
      g_late_asker_done = true;
    }).detach();
    // The asker waits between two looks at the state word in a sleep: only the election sleeps.
    const auto asleep = [&asker] {
      if (asker == 0) return false;
      std::ifstream in("/proc/self/task/" + std::to_string(asker.load()) + "/syscall");
      long number = -1;
      return (in >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
    };
    // Seen asleep once is enough: it wakes between its looks, so a second look may miss it.
    bool seen_asleep = false;
    // Polls up to 30000 times at 1 ms; exit code 6 means the asker was never seen asleep.
    for (int i = 0; i < 30000 && !(seen_asleep = asleep()); ++i) usleep(1000);
    if (!seen_asleep) _exit(6);
    // exit, unlike _exit, runs the atexit handlers, which this test depends on.
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The shared object's name goes with the process, however it ends: a thread still using the id
// then included, and a first ask that comes while the process is ending.
enum class Ending { kExit, kQuickExitWithAThreadStillUsingIt, kAskedWhileExiting };

class SharedIdEnding : public testing::TestWithParam<Ending> {};

// Three endings: a plain exit, quick_exit with a detached thread blocked in pause, and a first
// InitDeviceIdOnce made by a thread joined inside an atexit handler. symlink_status also counts a
// dangling link as something left behind.
TEST_P(SharedIdEnding, TheNameGoesWithTheProcess) {
  const std::string name = ZVMacID::SharedIdStateName();
  ASSERT_FALSE(name.empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    switch (GetParam()) {
      case Ending::kExit:
        InitDeviceIdOnce();
        exit(0);
      case Ending::kQuickExitWithAThreadStillUsingIt:
        InitDeviceIdOnce();
        std::thread([] {
          InitDeviceIdOnce();
          pause();
        }).detach();
        std::quick_exit(0);
      case Ending::kAskedWhileExiting:
        std::atexit([] { std::thread(InitDeviceIdOnce).join(); });
        exit(0);
    }
    // Reached only if the parameter is none of the three endings.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << name;
}

// The name generator gives each ending a readable test name; the suite prefix is empty.
INSTANTIATE_TEST_SUITE_P(, SharedIdEnding,
                         testing::Values(Ending::kExit, Ending::kQuickExitWithAThreadStillUsingIt,
                                         Ending::kAskedWhileExiting),
                         [](const testing::TestParamInfo<Ending>& info) {
                           switch (info.param) {
                             case Ending::kExit: return "Exit";
                             case Ending::kQuickExitWithAThreadStillUsingIt: return "QuickExitWithAThreadStillUsingIt";
                             case Ending::kAskedWhileExiting: return "AskedWhileExiting";
                           }
                           return "";
                         });

// A full /dev/shm (here a one-page tmpfs, mounted in a user namespace of a child, filled up):
// the object is sized but cannot get its page, so a write through the mapping would end the
// process with SIGBUS. The run goes on without the shared copy and says so in its log.
TEST(SharedMachineId, FullSharedMemoryLeavesTheSharedCopyOut) {
  const fs::path shm = testing_support::SandboxRootOfTest() / "shm";
  fs::create_directories(shm);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Exit code 77 means no user namespace could be set up, and the parent skips the test. Writing
    // "deny" to setgroups must come before the gid_map write when unprivileged. The maps give the
    // child its own uid and gid.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    auto write_proc = [](const char* file, const std::string& text) {
      const int fd = open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
        mount("tmpfs", shm.c_str(), "tmpfs", 0, "size=4k") != 0) {
      _exit(77);
    }
    {
      // One 4096-byte write fills the 4k tmpfs, leaving no page for the section.
      const int fill = open((shm / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string page(4096, 'x');
      if (fill < 0 || write(fill, page.data(), page.size()) != static_cast<ssize_t>(page.size())) _exit(78);
      close(fill);
    }
    // The logger writes kestrim_install.log in the product temp folder, where the parent looks for
    // the message.
    base::GetAppLogger().Start("kestrim_install");
    const auto shared = ZVMacID::SharedIdState::Open((shm / "kestrim.zvguid.test").string());
    const MachineId id = ZVMacID::ObtainSharedMachineId(shared ? shared->section() : nullptr, [] { return IdOf(0x5A); });
    base::GetAppLogger().Stop();
    // Success needs both the locally computed 0x5A id and no open section.
    _exit(id == IdOf(0x5A) && !shared ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace to mount a small tmpfs in";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadText(platform::ProductTempFolder() / "kestrim_install.log");
  EXPECT_NE(log.find("machine id: no shared copy"), std::string::npos) << log;
}

}  // namespace
