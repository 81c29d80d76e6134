// Every probe of the machine on fixture trees whose files are not what the probe expects:
// sysfs attributes of other page sizes, and FIFOs and huge files where a small text belongs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/machine/board.h"
#include "base/machine/cpu_facts.h"
#include "base/machine/memory_info.h"
#include "base/machine/os_facts.h"
#include "platform/file/system_file.h"
#include "platform/volumes/volumes.h"
#include "sysinfo/machine_id_facts.h"
#include "sysinfo/probes/gpu_list.h"
#include "sysinfo/probes/power_status.h"
#include "sysinfo/probes/system_facts.h"
#include "tests/support/child_memory.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Binary mode with truncation and no added newline, so callers control every byte, including NUL
// padding.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// sysfs reports every attribute as one page long; a fixture holds the text padded to that size.
void Attribute(const fs::path& file, const std::string& text, std::size_t page) {
  // For example, with a page of 4096, "0x10de" becomes the seven bytes "0x10de\n" followed by 4089
  // NULs. Probes must stop reading at the text's end.
  std::string bytes = text + "\n";
  bytes.resize(page, '\0');
  Write(file, bytes);
}

// The error code keeps a link that already exists from throwing.
void Link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
}

class PageSize : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Set back to 0 after each instance so that the page size of one instance does not carry into
  // the next test.
  void TearDown() override { platform::SetAttributePageSize(0); }
};

// The same machine is written at each page size, and every probe must give identical answers
// regardless of the padding.
TEST_P(PageSize, GpuBoardAndPowerFactsAreTheSame) {
  const std::size_t page = GetParam();
  const fs::path root = testing_support::SandboxRootOfTest() / ("page-" + std::to_string(page));
  const fs::path gpu = root / "sys/bus/pci/devices/0000:01:00.0";
  Attribute(gpu / "class", "0x030000", page);
  Attribute(gpu / "vendor", "0x10de", page);
  Attribute(gpu / "device", "0x2504", page);
  Link("../../drivers/nvidia", gpu / "driver");
  Link("../../../../module/nvidia", root / "sys/bus/pci/drivers/nvidia/module");
  Attribute(root / "sys/module/nvidia/version", "550.54.14", page);
  Attribute(root / "sys/class/dmi/id/board_vendor", "ASUSTeK COMPUTER INC.", page);
  Attribute(root / "sys/class/dmi/id/board_name", "PRIME B660M-A", page);
  const fs::path supplies = root / "sys/class/power_supply";
  Attribute(supplies / "AC0/type", "Mains", page);
  Attribute(supplies / "AC0/online", "0", page);
  Attribute(supplies / "BAT0/type", "Battery", page);
  Attribute(supplies / "BAT0/capacity", "57", page);
  Attribute(supplies / "BAT0/status", "Discharging", page);
  Attribute(supplies / "BAT0/time_to_empty_now", "5400", page);

  // Set before the probes run, so they read attributes at this instance's page size.
  platform::SetAttributePageSize(page);
  const auto adapters =
      sysinfo::EnumDisplayAdapters({root, testing_support::SourcePath("tests/fixtures/machine/pci.ids")});
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].vendor_id + "|" + adapters[0].device_id + "|" + adapters[0].driver_version,
            "10DE|2504|550.54.14");
  // The board maker comes back with its spaces removed. The board product below keeps them.
  EXPECT_EQ(base::GetBaseBoardManufacturer(root), "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(sysinfo::QueryMachineFact(sysinfo::MachineFact::kBoardProduct, root), "PRIME B660M-A");
  sysinfo::PowerStatus power;
  sysinfo::GetPowerStatus(power, root);
  EXPECT_TRUE(power.has_battery);
  EXPECT_EQ(power.ac_line_status, 0);
  EXPECT_DOUBLE_EQ(power.battery_charge, 0.57);
  EXPECT_EQ(power.remaining_seconds, 5400.0);
}

// Each test in the suite runs once for each of the three page sizes.
INSTANTIATE_TEST_SUITE_P(Kernels, PageSize, ::testing::Values(4096, 16384, 65536));

// ---- files that are no small text ----

struct Probe {
  const char* name;
  const char* path;  // below the root, where the odd file is put
  // Optional. It writes files that must exist first, so that the probe goes on to read the odd
  // file. For example, a cpuinfo with the svm flag leads to the MSR read.
  std::function<void(const fs::path& root)> prepare;
  // Checks whether the probe returned its "absent" value; the child sends this back as 1 or 0.
  std::function<bool(const fs::path& root)> absent;  // true when the probe gave its "absent" value
};

enum class Odd { kFifo, kHuge };

// Runs the probe in a child, so that one that blocks or fills memory cannot take the test with
// it; true when it answered "absent" with its peak memory far below the file's size.
bool AbsentWithBoundedMemory(const Probe& probe, const fs::path& root, std::string* why) {
  // A probe blocked on the FIFO would never answer.
  const auto run = testing_support::MeasureInChild(
      [&](std::string&) -> std::int64_t { return probe.absent(root) ? 1 : 0; },
      {.time_limit_seconds = 30, .always_fork = true});
  // No report at all, for example when the 30-second limit passed while the probe waited on the
  // FIFO.
  if (!run) {
    *why = "the child did not report";
    return false;
  }
  // The child ended by a signal instead of returning normally.
  if (run->end_signal != 0) {
    *why = "ended by signal " + std::to_string(run->end_signal);
    return false;
  }
  // The probe returned something other than its "absent" value for the odd file.
  if (run->result != 1) {
    *why = "not the absent value";
    return false;
  }
  // 256 << 20 is 256 MiB, a quarter of the file, so a probe that read the whole file fails here.
  // The growth is reported in KiB.
  if (run->peak_growth_bytes > (std::uint64_t{256} << 20)) {  // the file is 1 GiB
    *why = "peak memory " + std::to_string(run->peak_growth_bytes >> 10) + " KiB";
    return false;
  }
  return true;
}

// Each probe meets its file twice: once as a FIFO and once as a sparse 1 GiB file.
TEST(OddFiles, FifoAndHugeFileReadAsAbsent) {
  const std::vector<Probe> probes = {
      {"board maker", "sys/class/dmi/id/board_vendor", nullptr,
       [](const fs::path& root) { return base::GetBaseBoardManufacturer(root).empty(); }},
      {"system maker and any attribute", "sys/class/dmi/id/sys_vendor", nullptr,
       [](const fs::path& root) { return platform::ReadAttribute(root / "sys/class/dmi/id/sys_vendor").empty(); }},
      {"memory", "proc/meminfo", nullptr, [](const fs::path& root) { return base::GetPhysicalMemoryGib(root) == 0; }},
      {"kernel release", "proc/sys/kernel/osrelease", nullptr,
       [](const fs::path& root) { return base::GetNtVersionString(root).empty(); }},
      {"processor flags", "proc/cpuinfo", nullptr,
       [](const fs::path& root) { return !base::IsVirtualizationFirmwareEnabled(root); }},
      {"AMD firmware switch", "dev/cpu/0/msr",
       [](const fs::path& root) { Write(root / "proc/cpuinfo", "flags\t\t: fpu svm\n"); },
       [](const fs::path& root) { return !base::IsVirtualizationFirmwareEnabled(root); }},
      {"disk serial", "sys/block/sda/device/serial",
       [](const fs::path& root) { Write(root / "sys/block/sda/removable", "0\n"); },
       [](const fs::path& root) {
         std::string serial, model, revision;
         // The removable file written by prepare sits beside the serial, so the odd file is the
         // only file the probe cannot use.
         return !ZVMacID::ReadDiskIdentity(serial, model, revision, root);
       }},
      {"adapter address", "sys/class/net/eth0/address",
       [](const fs::path& root) { Write(root / "sys/class/net/eth0/type", "1\n"); },
       [](const fs::path& root) {
         ZVMacID::MacAddress mac{};
         // Prepare gives eth0 a type file, so the address file is the odd one this probe meets.
         return !ZVMacID::GetPhysicalAdapterMacs(mac, root);
       }},
      {"mounts", "proc/self/mountinfo", nullptr,
       [](const fs::path& root) {
         // The proc and sys roots are passed separately; the odd file here is mountinfo under
         // proc.
         return platform::volumes::SystemDiskFacts(root / "proc", root / "sys").Volumes().empty();
       }},
      {"disk facts fixture", "disk-facts.json", nullptr,
       [](const fs::path& root) { return platform::volumes::FixtureDiskFacts::FromFile(root / "disk-facts.json") == nullptr; }},
      {"display adapter", "sys/bus/pci/devices/0000:01:00.0/class", nullptr,
       [](const fs::path& root) { return sysinfo::EnumDisplayAdapters({root, {}}).empty(); }},
      {"power supply", "sys/class/power_supply/BAT0/type", nullptr,
       [](const fs::path& root) {
         sysinfo::PowerStatus power;
         sysinfo::GetPowerStatus(power, root);
         // The battery's type file is the odd one, so no battery may be reported.
         return !power.has_battery;
       }},
      {"processor name", "proc/cpuinfo", nullptr,
       [](const fs::path& root) { return !sysinfo::QueryMachineFact(sysinfo::MachineFact::kProcessorName, root); }},
  };
  for (const Odd odd : {Odd::kFifo, Odd::kHuge}) {
    for (const Probe& probe : probes) {
      SCOPED_TRACE(std::string(probe.name) + (odd == Odd::kFifo ? " (FIFO)" : " (1 GiB file)"));
      // One root is reused and wiped on every pass, so a FIFO or large file from the previous
      // probe never remains.
      const fs::path root = testing_support::SandboxRootOfTest() / "odd";
      fs::remove_all(root);
      const fs::path file = root / probe.path;
      fs::create_directories(file.parent_path());
      if (probe.prepare) probe.prepare(root);
      if (odd == Odd::kFifo) {
        // A FIFO with no writer makes a blocking open or read wait forever. Only the child's time
        // limit ends such a probe.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      } else {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 1 << 30 is 1 GiB. ftruncate extends the file without writing any data.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // sparse: no disk space taken
        ::close(fd);
      }
      std::string why;
      // Any failure reason from the child is attached to the expectation's message.
      EXPECT_TRUE(AbsentWithBoundedMemory(probe, root, &why)) << why;
    }
  }
}

}  // namespace
