/*
 * Tests the drive-choice helpers in base/disk against volume facts built from JSON fixtures
 * instead of the machine's own disks. They cover the best solid-state volume and its whole GiB,
 * the fixed volumes per disk, file-system and USB checks, the write probe, the largest fixed
 * volume, and the image drive's bus type. Vol builds one volume entry, and Facts wraps a list of
 * them into a FixtureDiskFacts that each test hands to the function under test. The write test
 * works in the test's sandbox directory and checks that the probe leaves no file and follows no
 * planted link.
 */
#include "base/disk/disk_choice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/paths/product_paths.h"
#include "platform/file/unique_fd.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using platform::volumes::FixtureDiskFacts;

// Whole-GiB results round free bytes down; for example, 21 * kGiB - 1 bytes gives 20.
constexpr uint64_t kGiB = 1ULL << 30;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

// A fixture volume; `ssd` picks the disk's answers (discard, not rotating).
nlohmann::json Vol(const std::string& mount, const std::string& disk, uint64_t free_bytes, bool ssd = true,
                   const std::string& fs_type = "ext4", const std::string& bus = "nvme") {
  // A solid-state disk is described by two answers: not rotational and a nonzero
  // discard_max_bytes. Passing ssd = false gives rotational true and 0.
  return {{"mount_point", mount}, {"disk", disk},       {"fs_type", fs_type},
          {"bus", bus},           {"free_bytes", free_bytes}, {"rotational", !ssd},
          {"discard_max_bytes", ssd ? 2147450880ULL : 0ULL}};
}

// Builds the {"volumes": [...]} document and parses it. A fixture the parser rejects fails the
// test here and is returned as null.
std::unique_ptr<FixtureDiskFacts> Facts(const std::vector<nlohmann::json>& volumes) {
  nlohmann::json doc = nlohmann::json::object();
  doc["volumes"] = nlohmann::json::array();
  for (const auto& v : volumes) doc["volumes"].push_back(v);
  auto facts = FixtureDiskFacts::FromJson(doc.dump());
  EXPECT_NE(facts, nullptr);
  return facts;
}

// Each case gives volumes, the flag passed to BestSsdDrive, the expected mount point with its
// whole GiB, and the expected ssd_letters.
TEST(DiskChoice, BestSsdDriveTable) {
  struct Case {
    const char* what;
    std::vector<nlohmann::json> volumes;
    bool require;
    std::optional<std::pair<fs::path, uint64_t>> expected;
    std::vector<fs::path> ssd_letters;
  };
  // In the first case both volumes are on sda, so /data with 50 GiB is picked. In the second, 40
  // GiB + 5 bytes rounds down to 40 and ties, so /a on the first disk keeps it. With the flag set,
  // a vfat volume rules out its whole disk and a usb bus rules out that disk. Rotational or
  // non-discarding disks are left out of ssd_letters as well.
  const Case cases[] = {
      {"later volume of one disk with more GiB",
       {Vol("/", "sda", 30 * kGiB), Vol("/data", "sda", 50 * kGiB)}, true,
       std::make_pair(fs::path("/data"), 50), {"/", "/data"}},
      {"tie between disks: the first disk keeps it",
       {Vol("/a", "nvme0n1", 40 * kGiB), Vol("/b", "nvme1n1", 40 * kGiB + 5)}, true,
       std::make_pair(fs::path("/a"), 40), {"/a", "/b"}},
      {"kept volume not native: none of that disk",
       {Vol("/", "sda", 10 * kGiB), Vol("/win", "sda", 90 * kGiB, true, "vfat")}, true, std::nullopt, {"/", "/win"}},
      {"non-native is fine without the requirement",
       {Vol("/", "sda", 10 * kGiB), Vol("/win", "sda", 90 * kGiB, true, "vfat")}, false,
       std::make_pair(fs::path("/win"), 90), {"/", "/win"}},
      {"USB solid-state disk with the requirement",
       {Vol("/", "sda", 25 * kGiB), Vol("/stick", "sdb", 100 * kGiB, true, "ext4", "usb")}, true,
       std::make_pair(fs::path("/"), 25), {"/", "/stick"}},
      {"spinning and non-trimming disks are left out",
       {Vol("/", "sda", 25 * kGiB, false), Vol("/old", "sdb", 99 * kGiB, false, "xfs", "ata")}, true, std::nullopt, {}},
      {"20 GiB and a byte short of 21",
       {Vol("/", "sda", 21 * kGiB - 1)}, true, std::make_pair(fs::path("/"), 20), {"/"}},
      {"exactly 21 GiB", {Vol("/", "sda", 21 * kGiB)}, true, std::make_pair(fs::path("/"), 21), {"/"}},
      {"less than one GiB is never kept", {Vol("/", "sda", kGiB - 1)}, false, std::nullopt, {"/"}},
      {"no volumes", {}, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto facts = Facts(c.volumes);
    base::PhysicalDriveLetterMap map(*facts);
    EXPECT_EQ(map.BestSsdDrive(c.require), c.expected) << c.what;
    // ssd_letters holds every solid-state volume, including ones BestSsdDrive turns down, such as
    // /win and /stick.
    EXPECT_EQ(map.ssd_letters, c.ssd_letters) << c.what;
  }
}

TEST(DiskChoice, LetterMapAndDiskAnswers) {
  // This volume has no bus, rotational or discard fields.
  nlohmann::json silent = {{"mount_point", "/quiet"}, {"disk", "vdb"}, {"fs_type", "ext4"}, {"free_bytes", 5 * kGiB}};
  nlohmann::json card = Vol("/media/card", "mmcblk0", 64 * kGiB, true, "exfat", "mmc");
  card["removable"] = true;
  // /home is listed before / on the same disk, yet the expected map has them as /, /home.
  auto facts = Facts({Vol("/home", "sda", kGiB), Vol("/", "sda", kGiB), card, silent});
  base::PhysicalDriveLetterMap map(*facts);
  const std::map<std::string, std::vector<fs::path>> expected = {{"sda", {"/", "/home"}}, {"vdb", {"/quiet"}}};
  EXPECT_EQ(map.letters_by_disk, expected);  // removable volumes are not fixed
  // A disk that answers no query counts as solid-state.
  EXPECT_EQ(map.BestSsdDrive(true), std::make_pair(fs::path("/quiet"), uint64_t{5}));

  // IsUsbDrive matches a path inside a volume's mount point, such as /stick/x under /stick. A path
  // under no volume is not USB.
  EXPECT_TRUE(base::IsUsbDrive("/stick/x", *Facts({Vol("/stick", "sdb", 0, true, "ext4", "usb")})));
  EXPECT_FALSE(base::IsUsbDrive("/", *facts));
  EXPECT_FALSE(base::IsUsbDrive("/nowhere", *Facts({Vol("/a", "sda", 0)})));
}

// ext4 matches in any case, so EXT4 counts; ntfs3 counts, while ntfs, vfat, exfat and fuseblk do
// not.
TEST(DiskChoice, NativeFileSystems) {
  struct Case {
    std::string fs_type;
    bool native;
  };
  const Case cases[] = {{"ext4", true},  {"xfs", true},   {"btrfs", true},  {"f2fs", true},    {"ntfs3", true},
                        {"EXT4", true},  {"vfat", false}, {"exfat", false}, {"fuseblk", false}, {"ntfs", false}};
  for (const auto& c : cases) {
    auto facts = Facts({Vol("/v", "sda", 0, true, c.fs_type)});
    EXPECT_EQ(base::IsNtfsOrRefs("/v", *facts), c.native) << c.fs_type;
    // A deeper path resolves to its volume, and the type comes back exactly as stored, without
    // case folding.
    EXPECT_EQ(base::GetFileSystemName("/v/sub/folder", *facts), c.fs_type);
  }
  auto facts = Facts({Vol("/", "sda", 0)});
  EXPECT_FALSE(base::IsNtfsOrRefs("c", *facts));  // not a volume's name
  // A relative path matches no volume and yields nothing.
  EXPECT_EQ(base::GetFileSystemName("relative", *facts), std::nullopt);
}

// The volume directory holds a symlink named kestrim_temp.txt that points at a file outside it.
// The anonymous probe, the named probe and IsDriveWritable must all succeed without touching that
// file or leaving a new entry.
TEST(DiskChoice, WriteTestLeavesNothingAndFollowsNoPlantedName) {
  const fs::path vol = Root() / "vol";
  fs::create_directories(vol);
  // Someone plants the Windows build's fixed name as a link to a file of theirs.
  const fs::path victim = Root() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, vol / "kestrim_temp.txt");
  auto facts = Facts({Vol(vol.string(), "sda", kGiB)});
  // ProbeWrite is handed this open directory descriptor rather than a path.
  const platform::UniqueFd held(open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (bool anonymous : {true, false}) {
    EXPECT_TRUE(base::detail::ProbeWrite(held.get(), anonymous));
    EXPECT_TRUE(base::IsDriveWritable(vol, *facts));
  }
  std::ifstream in(victim);
  std::string text;
  in >> text;
  // The victim still reading keep shows nothing was written through the link.
  EXPECT_EQ(text, "keep");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(vol)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "kestrim_temp.txt");
  }
  // Only the planted link may remain in the directory.
  EXPECT_EQ(entries, 1u);

  // A read-only volume and a missing root are not writable, and nothing is created.
  nlohmann::json ro = Vol(vol.string(), "sda", kGiB);
  ro["read_only"] = true;
  EXPECT_FALSE(base::IsDriveWritable(vol, *Facts({ro})));
  EXPECT_FALSE(base::IsDriveWritable(Root() / "missing", *facts));
  // Root bypasses directory permission bits, so the no-write check runs only for other users.
  // Owner permissions are restored afterwards.
  if (geteuid() != 0) {
    fs::permissions(vol, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(base::detail::ProbeWrite(held.get(), false));
    fs::permissions(vol, fs::perms::owner_all);
  }
}

TEST(DiskChoice, LargestFixedDriveTable) {
  const std::string r = Root().string();
  // Directories c to h exist under the sandbox, but /zz is never created, so it counts as missing.
  for (const char* name : {"c", "d", "e", "f", "g", "h"}) fs::create_directories(Root() / name);
  auto with = [](nlohmann::json v, const char* key, nlohmann::json value) {
    v[key] = std::move(value);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<nlohmann::json> volumes;
    uint64_t free_bytes;
    fs::path letter;
  };
  // The result starts as the system volume's path with 0 bytes. Each qualifying volume with at
  // least the current byte count replaces it, so a tie at 30 goes to the later /e, and /h with 0
  // replaces a vfat /c. When nothing qualifies, the result is 0 bytes at the system path, or /
  // when no volume is marked system.
  const Case cases[] = {
      {"the most free bytes", {with(Vol(r + "/c", "sda", 10), "system", true), Vol(r + "/d", "sdb", 30)}, 30, r + "/d"},
      {"ties go to the later volume", {with(Vol(r + "/c", "sda", 30), "system", true), Vol(r + "/e", "sdb", 30)}, 30,
       r + "/e"},
      {"spinning disks qualify too", {with(Vol(r + "/c", "sda", 1), "system", true), Vol(r + "/d", "sdb", 9, false)},
       9, r + "/d"},
      {"removable, USB, FAT, read-only and missing volumes do not",
       {with(Vol(r + "/c", "sda", 5), "system", true), with(Vol(r + "/d", "sdc", 90), "removable", true),
        Vol(r + "/e", "sdd", 90, true, "ext4", "usb"), Vol(r + "/f", "sde", 90, true, "vfat"),
        with(Vol(r + "/g", "sdf", 90), "read_only", true), Vol(r + "/zz", "sdg", 90)},
       5, r + "/c"},
      {"a qualifying volume with 0 bytes still replaces the start",
       {with(Vol(r + "/c", "sda", 0, true, "vfat"), "system", true), Vol(r + "/h", "sdb", 0)}, 0, r + "/h"},
      {"nothing qualifies: 0 and the system volume",
       {Vol(r + "/d", "sdb", 50, true, "exfat"), with(Vol(r + "/c", "sda", 50, true, "vfat"), "system", true)}, 0,
       r + "/c"},
      {"no system volume known: /", {Vol(r + "/d", "sdb", 50, true, "exfat")}, 0, "/"},
  };
  for (const auto& c : cases) {
    const auto choice = base::FindLargestFixedDrive(*Facts(c.volumes));
    EXPECT_EQ(choice.free_bytes, c.free_bytes) << c.what;
    EXPECT_EQ(choice.letter, c.letter) << c.what;
  }
}

TEST(DiskChoice, ImageDriveBusType) {
  base::ProductPaths::Instance().Init("Kestrim");
  auto facts = Facts({Vol("/", "vda", 0, true, "ext4", ""), Vol((Root() / "opt").string(), "nvme0n1", 0)});
  // An empty bus on / and an nvme bus on the sandbox's opt volume give 17. ImageDriveBusType with
  // no facts also gives 17 after Init.
  EXPECT_EQ(base::QueryImageDriveBusType(*facts), 17);
  EXPECT_EQ(base::ImageDriveBusType(), 17);
  EXPECT_EQ(base::QueryImageDriveBusType(*Facts({Vol("/", "sdb", 0, true, "ext4", "usb")})), 7);
  EXPECT_EQ(base::QueryImageDriveBusType(*Facts({})), 0);
}

// FromJson rejects text it cannot parse, a volume without mount_point, and a negative free_bytes.
// FromFile returns null for a file that does not exist.
TEST(DiskChoice, FixturesAreChecked) {
  EXPECT_EQ(FixtureDiskFacts::FromJson("{"), nullptr);
  EXPECT_EQ(FixtureDiskFacts::FromJson("{\"volumes\": [{\"disk\": \"sda\"}]}"), nullptr);
  EXPECT_EQ(FixtureDiskFacts::FromJson("{\"volumes\": [{\"mount_point\": \"/\", \"free_bytes\": -1}]}"), nullptr);
  EXPECT_EQ(FixtureDiskFacts::FromFile(Root() / "none.json"), nullptr);
}

}  // namespace
