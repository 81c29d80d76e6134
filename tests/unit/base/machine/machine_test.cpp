/*
 * Checks the machine-fact helpers against inputs the tests control. CPUID answers come from a
 * FakeCpu map handed over as a CpuidFn callback, and machine files come from fixture folders or a
 * per-test sandbox root. Pure helpers that turn raw values into codes, names, version text,
 * gibibytes or cleaned manufacturer text get table-driven cases. A few tests call the live
 * functions on this machine and check only that their answers are in range and stable.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <thread>

#include "base/machine/board.h"
#include "base/machine/cpu_facts.h"
#include "base/machine/memory_info.h"
#include "base/machine/os_facts.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using base::CpuidRegs;

// Fixture folders are passed where the code would otherwise read the live machine's files.
std::filesystem::path Fixture(const std::string& name) {
  return testing_support::SourcePath("tests/fixtures/machine/" + name);
}

// Copies four characters into a 32-bit word in host byte order; copying the word back yields the
// same characters.
std::uint32_t Word(const char* four) {
  std::uint32_t w = 0;
  std::memcpy(&w, four, 4);
  return w;
}

// A processor described by its CPUID answers; unlisted leaves answer zeros.
struct FakeCpu {
  // Maps a leaf to the four values returned for it; CpuidFn takes only a leaf, so subleaves are
  // not modelled.
  std::map<std::uint32_t, CpuidRegs> leaves;

  // Leaf 0 gets max_leaf first, then vendor characters 0–3, 8–11 and 4–7, in the aggregate's field
  // order.
  static FakeCpu Vendor(const char* twelve, std::uint32_t max_leaf = 0x16) {
    FakeCpu cpu;
    cpu.leaves[0] = {max_leaf, Word(twelve), Word(twelve + 8), Word(twelve + 4)};
    return cpu;
  }
  void SetBrand(const std::string& brand) {
    // The brand is cut or zero-padded to 48 bytes and spread over leaves 0x80000002 to 0x80000004
    // at 16 bytes each. A 48-byte brand therefore has no terminating zero.
    char bytes[48] = {};
    std::memcpy(bytes, brand.data(), std::min<std::size_t>(brand.size(), 48));
    for (std::uint32_t i = 0; i < 3; ++i) {
      const char* b = bytes + 16 * i;
      leaves[0x80000002 + i] = {Word(b), Word(b + 4), Word(b + 8), Word(b + 12)};
    }
  }
  void SetHyperV(std::uint32_t max_leaf, const char* vendor, std::uint32_t interface, std::uint32_t ebx3) {
    // Sets bit 31 of leaf 1's ecx, the hypervisor bit that must be set before any other hypervisor
    // leaf is looked at.
    leaves[1].ecx |= 1u << 31;
    // Unlike leaf 0, the hypervisor vendor is packed in plain order: characters 0–3, 4–7, 8–11.
    leaves[0x40000000] = {max_leaf, Word(vendor), Word(vendor + 4), Word(vendor + 8)};
    leaves[0x40000001] = {interface, 0, 0, 0};
    leaves[0x40000003] = {0, ebx3, 0, 0};
  }
  base::CpuidFn Fn() const {
    // The function keeps a pointer to this FakeCpu, so it may only be called while the object
    // lives. Temporaries below are used within the same expression.
    return [this](std::uint32_t leaf) {
      const auto it = leaves.find(leaf);
      return it == leaves.end() ? CpuidRegs{} : it->second;
    };
  }
};

TEST(MachineCpu, VendorAndBrand) {
  struct Case {
    const char* vendor;
    std::uint32_t max_leaf;
    int code;
    const char* name;
  } cases[] = {{"GenuineIntel", 0x16, 1, "Intel"},
               {"AuthenticAMD", 0x10, 2, "AMD"},
               {"CentaurHauls", 0x0d, 3, "Other"},
               {"GenuineIntel", 0, 0, "Unknown"}};
  // Vendors map to codes 1, 2 and 3, but a max leaf of 0 gives 0 ("Unknown") even for an Intel
  // vendor string. code starts at -5 so that a call which leaves it untouched fails.
  for (const auto& c : cases) {
    FakeCpu cpu = FakeCpu::Vendor(c.vendor, c.max_leaf);
    cpu.SetBrand("       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    int code = -5;
    std::string brand;
    base::GetCpuVendorAndBrand(code, brand, cpu.Fn());
    EXPECT_EQ(code, c.code) << c.vendor;
    EXPECT_STREQ(base::CpuVendorName(code), c.name);
    EXPECT_EQ(brand, "       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");  // leading blanks stay
  }
  FakeCpu full = FakeCpu::Vendor("GenuineIntel");
  full.SetBrand(std::string(48, 'x'));
  EXPECT_EQ(base::GetCpuBrandString(full.Fn()), std::string(48, 'x'));
  // A CPU with no leaves answers zeros everywhere, giving an empty brand.
  EXPECT_EQ(base::GetCpuBrandString(FakeCpu{}.Fn()), "");
}

TEST(MachineCpu, VirtualizationSupportByVendor) {
  FakeCpu intel = FakeCpu::Vendor("GenuineIntel");
  // Intel is judged by bit 5 of leaf 1's ecx. AMD ignores that bit and uses bit 2 of leaf
  // 0x80000001's ecx, and any other vendor gives -1.
  EXPECT_EQ(base::ComputeCpuVirtualizationSupport(intel.Fn()), 0);
  intel.leaves[1].ecx = 1u << 5;
  EXPECT_EQ(base::ComputeCpuVirtualizationSupport(intel.Fn()), 1);

  FakeCpu amd = FakeCpu::Vendor("AuthenticAMD");
  amd.leaves[1].ecx = 1u << 5;  // VMX bit means nothing for AMD
  EXPECT_EQ(base::ComputeCpuVirtualizationSupport(amd.Fn()), 0);
  amd.leaves[0x80000001].ecx = 1u << 2;
  EXPECT_EQ(base::ComputeCpuVirtualizationSupport(amd.Fn()), 1);

  EXPECT_EQ(base::ComputeCpuVirtualizationSupport(FakeCpu::Vendor("CentaurHauls").Fn()), -1);
}

TEST(MachineCpu, HyperVPresence) {
  struct Case {
    const char* what;
    std::uint32_t max_leaf;
    const char* vendor;
    std::uint32_t interface;
    std::uint32_t ebx3;
    int expected;
  } cases[] = {
      {"hyper-v", 0x4000000B, "Microsoft Hv", 0x31237648, 0x800, 1},
      {"privilege bit clear", 0x4000000B, "Microsoft Hv", 0x31237648, 0x1000, 0},
      {"max leaf too low", 0x40000004, "Microsoft Hv", 0x31237648, 0x800, 0},
      {"other hypervisor", 0x4000000B, "KVMKVMKVM\0\0\0", 0x31237648, 0x800, 0},
      {"other interface", 0x4000000B, "Microsoft Hv", 0x30237648, 0x800, 0},
  };
  // Each failing case changes one value from the first. 0x1000 in place of 0x800 shows that the
  // 0x800 bit of leaf 0x40000003's second value is required. The others lower the max leaf to
  // 0x40000004, change the vendor text, or change the interface word.
  for (const auto& c : cases) {
    FakeCpu cpu = FakeCpu::Vendor("GenuineIntel");
    cpu.SetHyperV(c.max_leaf, c.vendor, c.interface, c.ebx3);
    EXPECT_EQ(base::ComputeHyperVPresent(cpu.Fn()), c.expected) << c.what;
  }
  // Without the hypervisor bit nothing else is looked at.
  FakeCpu bare = FakeCpu::Vendor("GenuineIntel");
  bare.SetHyperV(0x4000000B, "Microsoft Hv", 0x31237648, 0x800);
  bare.leaves[1].ecx = 0;
  EXPECT_EQ(base::ComputeHyperVPresent(bare.Fn()), 0);
}

TEST(MachineCpu, VtEnabledState) {
  // From these six calls: a first argument of 1 gives 1 whatever follows. With 0 first, the result
  // is the second argument when the third is true, and 0 when it is false.
  EXPECT_EQ(base::ComputeVtEnabledState(1, -1, false), 1);
  EXPECT_EQ(base::ComputeVtEnabledState(1, 0, false), 1);
  EXPECT_EQ(base::ComputeVtEnabledState(0, -1, true), -1);
  EXPECT_EQ(base::ComputeVtEnabledState(0, 1, true), 1);
  EXPECT_EQ(base::ComputeVtEnabledState(0, 1, false), 0);
  EXPECT_EQ(base::ComputeVtEnabledState(0, 0, true), 0);

  EXPECT_TRUE(base::IsVirtualizationFirmwareEnabled(Fixture("intel-desktop")));
  EXPECT_FALSE(base::IsVirtualizationFirmwareEnabled(Fixture("vt-off")));  // "svm_lock" is not "svm"
  EXPECT_TRUE(base::IsVirtualizationFirmwareEnabled(Fixture("kvm-only")));
  EXPECT_FALSE(base::IsVirtualizationFirmwareEnabled(Fixture("missing")));

  // AMD keeps "svm" whatever the firmware says: only the firmware's VM_CR switch counts.
  const fs::path amd = testing_support::SandboxRootOfTest() / "amd";
  // A fake root whose cpuinfo names an AMD CPU with the svm flag. With no msr file, the answer is
  // false.
  fs::create_directories(amd / "proc");
  fs::create_directories(amd / "dev/cpu/0");
  std::ofstream(amd / "proc/cpuinfo") << "vendor_id\t: AuthenticAMD\nflags\t\t: fpu svm npt\n";
  EXPECT_FALSE(base::IsVirtualizationFirmwareEnabled(amd));  // no way to read the switch
  auto write_vm_cr = [&](uint64_t value) {
    // Creates or empties the fake msr file, then writes the 8-byte value at file offset
    // 0xC0010114.
    const int fd = ::open((amd / "dev/cpu/0/msr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof value, 0xC0010114), static_cast<ssize_t>(sizeof value));
    ::close(fd);
  };
  write_vm_cr(1u << 4);  // SVMDIS
  EXPECT_FALSE(base::IsVirtualizationFirmwareEnabled(amd));
  // With bit 4 clear and only bit 3 set, the same file gives true.
  write_vm_cr(1u << 3);
  EXPECT_TRUE(base::IsVirtualizationFirmwareEnabled(amd));

  // This machine's answers are stable within the process.
  EXPECT_EQ(base::CpuSupportsVirtualization(), base::CpuSupportsVirtualization());
  const int state = base::GetVtEnabledState();
  EXPECT_TRUE(state == -1 || state == 0 || state == 1);
}

TEST(MachineOs, ArchitectureNames) {
  struct Case {
    const char* machine;
    int number;
    const char* name;
  } cases[] = {{"x86_64", 9, "x64"}, {"aarch64", 12, "ARM64"}, {"i686", 0, "x86"}, {"i386", 0, "x86"},
               {"armv7l", 5, "ARM"}, {"ia64", 6, "IA64"},      {"riscv64", 0xFFFF, "Unknown"}};
  // Each machine string maps to a number, and the number back to a display name. Both i686 and
  // i386 give 0, and an unlisted machine gives 0xFFFF, "Unknown".
  for (const auto& c : cases) {
    EXPECT_EQ(base::ArchitectureFromMachine(c.machine), c.number) << c.machine;
    EXPECT_STREQ(base::ArchitectureName(c.number), c.name);
  }
#if defined(__x86_64__)
  EXPECT_EQ(base::GetCpuArchName(false), "x64");
  EXPECT_EQ(base::GetCpuArchName(true), "x64");
#endif
}

TEST(MachineOs, VersionText) {
  // Leading dot-separated numbers are kept up to the first character outside them, and missing
  // parts become 0 ("5.15" → "5.15.0", "6-rc1" → "6.0.0"). Text with no leading number gives "".
  // For the patch level, 70000 − 65536 = 4464.
  EXPECT_EQ(base::VersionTextOfRelease("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(base::VersionTextOfRelease("6.8.12"), "6.8.12");
  EXPECT_EQ(base::VersionTextOfRelease("5.15"), "5.15.0");
  EXPECT_EQ(base::VersionTextOfRelease("4.19.70000"), "4.19.4464");  // patch level modulo 65536
  EXPECT_EQ(base::VersionTextOfRelease("6-rc1"), "6.0.0");
  EXPECT_EQ(base::VersionTextOfRelease("linux"), "");
  EXPECT_EQ(base::VersionTextOfRelease(""), "");

  // kvm-only yields no readable release and gives "". With no argument, the live machine is read
  // and must give some text.
  EXPECT_EQ(base::GetNtVersionString(Fixture("intel-desktop")), "6.1.0");
  EXPECT_EQ(base::GetNtVersionString(Fixture("vt-off")), "5.10.0");
  EXPECT_EQ(base::GetNtVersionString(Fixture("kvm-only")), "");
  EXPECT_FALSE(base::GetNtVersionString().empty());
  EXPECT_FALSE(base::IsWindows7());
}

TEST(MachineMemory, GibFromInstalledOrTotal) {
  // A non-zero first argument wins: 17301504 / 1048576 = 16.5 gives 16, so it is rounded down.
  // Otherwise the second argument is counted in bytes and rounded up: 17,200,000,000 bytes ≈ 16.02
  // GiB gives 17, while exactly 16 << 30 gives 16.
  EXPECT_EQ(base::MemoryGib(17301504, 0), 16);
  EXPECT_EQ(base::MemoryGib(0, 17'200'000'000ull), 17);
  EXPECT_EQ(base::MemoryGib(0, 16ull << 30), 16);
  EXPECT_EQ(base::MemoryGib(0, 0), 0);

  // Only the MemTotal line counts, wherever it appears, and its kB figure is multiplied by 1024 (2
  // kB → 2048). A non-numeric figure, one above the 64-bit range, or a missing line gives nullopt.
  EXPECT_EQ(base::ParseMemTotalBytes("MemTotal:       16318480 kB\n"), 16318480ull * 1024);
  EXPECT_EQ(base::ParseMemTotalBytes("MemFree: 1 kB\nMemTotal: 2 kB"), 2048u);
  EXPECT_EQ(base::ParseMemTotalBytes("MemTotal: lots\n"), std::nullopt);
  EXPECT_EQ(base::ParseMemTotalBytes("MemTotal: 99999999999999999999 kB\n"), std::nullopt);
  EXPECT_EQ(base::ParseMemTotalBytes(""), std::nullopt);

  EXPECT_EQ(base::GetPhysicalMemoryGib(Fixture("intel-desktop")), 16);  // 15.6 GiB seen by the kernel
  EXPECT_EQ(base::GetPhysicalMemoryGib(Fixture("vt-off")), 18);
  // kvm-only has nothing readable and gives 0.
  EXPECT_EQ(base::GetPhysicalMemoryGib(Fixture("kvm-only")), 0);
}

TEST(MachineMemory, RecordOfThisMachine) {
  base::MemoryInfo first;
  // GetMemoryInfo runs on two threads at once; both must report the same CPU model, and its fields
  // must agree with the single-purpose getters.
  std::thread other([&] { first = base::GetMemoryInfo(); });
  const base::MemoryInfo info = base::GetMemoryInfo();
  other.join();
  EXPECT_GT(info.cpu_core_number, 0);
  EXPECT_GT(info.physical_memory, 0);
  EXPECT_EQ(info.architecture, base::GetCpuArchName(false));
  EXPECT_EQ(info.architecture_machine, base::GetCpuArchName(true));
  EXPECT_EQ(info.system_version, base::GetNtVersionString());
  EXPECT_EQ(info.cpu_model, first.cpu_model);
#if defined(__x86_64__)
  EXPECT_NE(info.cpu_vendor, "Unknown");
#endif
}

TEST(MachineBoard, ManufacturerWithoutBlanks) {
  // The first line, "Manufacturer", is dropped, and every space, CR and LF is removed from what
  // remains.
  EXPECT_EQ(base::CleanManufacturerText("Manufacturer  \r\nMicro-Star International Co., Ltd.  \r\n\r\n"),
            "Micro-StarInternationalCo.,Ltd.");
  EXPECT_EQ(base::CleanManufacturerText(""), "");
  EXPECT_EQ(base::GetBaseBoardManufacturer(Fixture("intel-desktop")), "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(base::GetBaseBoardManufacturer(Fixture("kvm-only")), "");
}

}  // namespace
