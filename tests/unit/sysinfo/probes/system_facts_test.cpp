// System facts: the operating-system name, the CPU-usage tries, private memory, single machine
// facts, the performance setting and the nine-row hardware summary on a fixture tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/machine/os_facts.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "sysinfo/probes/system_facts.h"
#include "tests/support/sandbox.h"

namespace {

using base::Hive;
using sysinfo::MachineFact;

// Resolves a fixture folder or file in the source tree.
std::filesystem::path Fixture(const char* name) {
  return testing_support::SourcePath(std::string("tests/fixtures/machine/") + name);
}

// The OS name is built as the pretty name, then a bitness word ("64位" for x64, "32位" for x86, none
// for arm64), then the kernel release. Without PRETTY_NAME it uses NAME plus VERSION_ID, and with
// no data at all it uses "Linux". Both quote styles are stripped, escaped quotes are unescaped,
// and an empty kernel leaves the trailing space.
TEST(OsDisplayName, NameBitnessAndRelease) {
  struct Case {
    const char* os_release;
    int architecture;
    const char* kernel;
    const char* expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", base::kArchX64, "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm) 64位 6.1.0-18-amd64"},
      {"PRETTY_NAME='Ubuntu 24.04 LTS'\n", base::kArchX86, "6.8.0", "Ubuntu 24.04 LTS 32位 6.8.0"},
      {"PRETTY_NAME=\"Fedora Linux 40\"\n", base::kArchArm64, "6.9.1", "Fedora Linux 40 6.9.1"},
      {"NAME=Arch\nVERSION_ID=rolling\n", base::kArchX64, "6.9.1", "Arch rolling 64位 6.9.1"},
      {"", base::kArchX64, "6.1.0", "Linux 64位 6.1.0"},
      {"PRETTY_NAME=\"Debian \\\"sid\\\"\"\n", base::kArchX64, "", "Debian \"sid\" 64位 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sysinfo::OsDisplayName(c.os_release, c.architecture, c.kernel), c.expected) << c.os_release;
  }
  // Only the start and end of the fixture machine's name are checked, leaving the bitness word in
  // between unchecked.
  const std::string name = sysinfo::GetOsDisplayName(Fixture("workstation"));
  EXPECT_TRUE(name.starts_with("Debian GNU/Linux 12 (bookworm) ")) << name;
  EXPECT_TRUE(name.ends_with(" 6.1.0-18-amd64")) << name;
}

// A sampler on a scripted clock: usage appears after two samples more than 250 ms apart.
struct FakeMachine {
  // The system clock in milliseconds that the sampler reads.
  uint64_t now_ms = 1'000'000;
  // The process's accumulated busy time; each successful read adds to it.
  uint64_t busy = 0;
  bool readable = true;
  int reads = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // The steady clock the retry loop sees; it only moves when sleep_until is called.
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(100)};

  sysinfo::ProcessUsageHooks Hooks() {
    sysinfo::ProcessUsageHooks hooks;
    // Called once per process ID. The read hook counts reads and fails while readable is false.
    hooks.make_sampler = [this](uint32_t pid) {
      return std::make_unique<base::CpuUsageSampler>(
          pid,
          [this](uint32_t, base::CpuUsageSampler::Times* times) {
            ++reads;
            if (!readable) return false;
            // Each read adds 250,000 to the process time, while the system time grows by 10,000
            // per elapsed millisecond, which comes to 2,510,000 across one 251 ms wait.
            busy += 250'000;  // a quarter of the machine's time
            times->system_user = now_ms * 10'000;
            times->process_user = busy;
            return true;
          },
          [this] { return now_ms; });
    };
    hooks.now = [this] { return clock; };
    // Records each wait's length and moves the clock to its end. now_ms advances one millisecond
    // further, so two samples end up strictly more than 250 ms apart.
    hooks.sleep_until = [this](std::chrono::steady_clock::time_point until) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock));
      now_ms += static_cast<uint64_t>(sleeps.back().count()) + 1;
      clock = until;
    };
    return hooks;
  }
};

// The first sample alone gives no usage. One 250 ms wait later, the second sample yields a value
// between 0 and 100.
TEST(ProcessUsage, AnswersOnTheSecondTryAfterOneWait) {
  FakeMachine machine;
  const int32_t usage = sysinfo::GetProcessUsage(4242, machine.Hooks());
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  ASSERT_EQ(machine.sleeps.size(), 1u);
  EXPECT_EQ(machine.sleeps[0], std::chrono::milliseconds(250));
}

TEST(ProcessUsage, ProcessIdZeroAndUnreadableProcess) {
  FakeMachine machine;
  // Process ID 0 returns -1 at once, with no sampling and no wait.
  EXPECT_EQ(sysinfo::GetProcessUsage(0, machine.Hooks()), -1);
  EXPECT_TRUE(machine.sleeps.empty());

  machine.readable = false;
  EXPECT_EQ(sysinfo::GetProcessUsage(4343, machine.Hooks()), -1);
  // An unreadable process fails all three tries and returns -1.
  EXPECT_EQ(machine.sleeps.size(), 3u);  // three tries, each followed by its wait
}

// The sampler and its last sample are kept per process ID. A later call more than 250 ms on
// answers after a single read, without a new sampler or a wait.
TEST(ProcessUsage, TheSamplerIsKeptForTheProcess) {
  FakeMachine machine;
  sysinfo::GetProcessUsage(4444, machine.Hooks());
  const int reads = machine.reads;
  // Advancing by 1000 ms makes the stored sample old enough for a single read to answer.
  machine.now_ms += 1000;
  machine.sleeps.clear();
  sysinfo::ProcessUsageHooks no_new_sampler = machine.Hooks();
  no_new_sampler.make_sampler = [](uint32_t) -> std::unique_ptr<base::CpuUsageSampler> {
    ADD_FAILURE() << "a second sampler for the same process";
    return nullptr;
  };
  EXPECT_GE(sysinfo::GetProcessUsage(4444, no_new_sampler), 0);
  EXPECT_TRUE(machine.sleeps.empty());
  EXPECT_EQ(machine.reads, reads + 1);
}

TEST(PrivateMemory, GrowsByAKnownAllocation) {
  const auto pid = static_cast<uint32_t>(getpid());
  const uint64_t before = sysinfo::GetPrivateMemory(pid);
  ASSERT_GT(before, 0u);
  // 64 << 20 bytes is 65,536 KiB. The bounds below allow 4,096 KiB less or 16,384 KiB more.
  constexpr std::size_t kBytes = 64u << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 0x5a, kBytes);  // touched, so the pages exist
  const uint64_t after = sysinfo::GetPrivateMemory(pid);
  // Some slack: the allocator may hand pages of its own back to the system meanwhile.
  EXPECT_GE(after, before + (kBytes >> 10) - 4 * 1024);
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer's shadow of the block is private memory too
  EXPECT_LE(after, before + (kBytes >> 10) + 16 * 1024);
#endif
  // The volatile read uses the block after the measurement, so it is still allocated when the size
  // is taken.
  volatile char keep = block[kBytes - 1];
  (void)keep;
  // The fixture's proc tree has no entry for this process, so the answer is 0.
  EXPECT_EQ(sysinfo::GetPrivateMemory(pid, Fixture("workstation") / "proc"), 0u);
}

TEST(MachineFacts, ProcessorAndBoardFromFixtures) {
  EXPECT_EQ(sysinfo::QueryMachineFact(MachineFact::kProcessorName, Fixture("workstation")),
            "13th Gen Intel(R) Core(TM) i7-13700K");
  EXPECT_EQ(sysinfo::QueryMachineFact(MachineFact::kBoardProduct, Fixture("workstation")), "PRIME Z790-P");
  // No DMI board data (as on most ARM machines), no cpuinfo.
  EXPECT_EQ(sysinfo::QueryMachineFact(MachineFact::kBoardProduct, Fixture("kvm-only")), std::nullopt);
  EXPECT_EQ(sysinfo::QueryMachineFact(MachineFact::kProcessorName, "/nonexistent"), std::nullopt);
}

TEST(PerformanceMode, TextsForTheStoredValue) {
  base::ProductPaths::Instance().Init("Kestrim");
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim\\Settings\\Common";
  // With nothing stored the text is empty. Stored values 0 to 3 give their texts, and 4 gives an
  // empty text.
  EXPECT_EQ(sysinfo::GetPerformanceModeText(), "");
  const std::pair<uint64_t, const char*> cases[] = {{0, "高"}, {1, "中"}, {2, "低"}, {3, "自定义"}, {4, ""},
                                                     {0x100000000ull, "高"}};
  for (const auto& [stored, text] : cases) {
    ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, key, "PerformanceMode", stored));
    EXPECT_EQ(sysinfo::GetPerformanceModeText(), text) << stored;
  }
  // A REG_DWORD is not the value the store writes.
  const uint8_t dword[4] = {1, 0, 0, 0};
  platform::registry::Key open;
  ASSERT_EQ(platform::registry::Key::Create(Hive::kCurrentUser, key, &open), 0);
  // The value is written directly as a REG_DWORD, bypassing the store's qword writer. It reads as
  // empty, like an unset value.
  ASSERT_EQ(open.SetValue("PerformanceMode", platform::registry::kRegDword, dword, 4), 0);
  EXPECT_EQ(sysinfo::GetPerformanceModeText(), "");
}

TEST(HardwareSummary, NineRowsFromAFixtureMachine) {
  base::ProductPaths::Instance().Init("Kestrim");
  // A memory total of 0 gives an empty memory text.
  EXPECT_EQ(sysinfo::MemorySummaryText(0, 0), "");
  const sysinfo::GpuSource source{Fixture("workstation"), Fixture("pci.ids")};
  // The rows come back as label and value pairs in a fixed order.
  const sysinfo::HardwareSummary rows = sysinfo::BuildHardwareSummary(source);
  ASSERT_EQ(rows.size(), 9u);
  const char* labels[] = {"操作系统", "CPU型号", "主板", "内存", "显卡型号", "OpenGL版本", "软件坊版本", "软件坊路径",
                          "性能配置"};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, labels[i]);
  EXPECT_TRUE(rows[0].second.starts_with("Debian GNU/Linux 12 (bookworm)"));
  EXPECT_EQ(rows[1].second, "13th Gen Intel(R) Core(TM) i7-13700K");
  EXPECT_EQ(rows[2].second, "PRIME Z790-P");
  // The memory row gives the available amount first, then the total.
  EXPECT_EQ(rows[3].second, "17GB（可用）/ 32GB（总内存）");
  EXPECT_EQ(rows[4].second, "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]()");
  EXPECT_EQ(rows[5].second, "");  // nothing stored by the product's graphics probe
  EXPECT_EQ(rows[6].second, "1.0.0.0");
  EXPECT_EQ(rows[7].second,
            base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, false).string());
  // The path row names the product's component folder, which must exist as a directory.
  EXPECT_TRUE(std::filesystem::is_directory(rows[7].second));
  EXPECT_EQ(rows[8].second, "");

  // A machine whose sources are all missing still gives nine rows.
  EXPECT_EQ(sysinfo::BuildHardwareSummary({"/nonexistent", Fixture("pci.ids")}).size(), 9u);
}

}  // namespace
