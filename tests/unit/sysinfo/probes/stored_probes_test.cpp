// Probes that answer from the registry: the OpenGL demo result with its one background run of
// the checker, the graphics record, the security-software type and the VT state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "sysinfo/probes/graphic_info.h"
#include "sysinfo/probes/opengl_demo.h"
#include "sysinfo/probes/security_software.h"
#include "sysinfo/probes/vt_state.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using base::Hive;

// Each test starts from product paths set up for one product name, and from the registry keys the
// probes read.
class StoredProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    product_key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther);
    env_key = base::ProductPaths::Instance().EnvRegistryKey();
  }
  int64_t StoredOpenglResult() {
    // 12345 comes back when no value is stored, which lets tests tell "nothing stored" apart from
    // a stored 0.
    return static_cast<int64_t>(base::RegReadQwordAsUser(Hive::kLocalMachine, env_key, "OpenglDemoResult", 12345));
  }
  // The folder is set to 0755 so that its own mode passes IsTrustedProductProgram. The mode
  // parameter lets a test give the script other permissions.
  fs::path PlaceChecker(unsigned mode = 0755) {
    const fs::path folder = base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true);
    ::chmod(folder.c_str(), 0755);
    const fs::path checker = folder / "opengl_checker.exe";
    // The script only exits with 3. Tests pass their own runner, so the returned code is whatever
    // that runner says.
    std::ofstream(checker) << "#!/bin/sh\nexit 3\n";
    ::chmod(checker.c_str(), mode);
    return checker;
  }
  std::string product_key;
  std::string env_key;
};

// The first call returns unknown and starts the runner in the background. Only after
// WaitForOpenglCheckerForTest are its result 7 and the single run visible. The second call reads
// the stored 7 without running again.
TEST_F(StoredProbes, FirstRunReportsUnknownThenStoresTheCheckersResult) {
  PlaceChecker();
  int runs = 0;
  fs::path ran;
  auto runner = [&](const fs::path& checker) {
    ++runs;
    ran = checker;
    return 7u;
  };
  EXPECT_EQ(sysinfo::GetOpenglDemoResult(runner), sysinfo::kOpenglResultUnknown);
  sysinfo::WaitForOpenglCheckerForTest();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran.filename(), "opengl_checker.exe");
  EXPECT_EQ(StoredOpenglResult(), 7);
  EXPECT_EQ(sysinfo::GetOpenglDemoResult(runner), 7);
  EXPECT_EQ(runs, 1);
}

// A stored 0 counts as a result. Neither GetOpenglDemoResult nor RunOpenglChecker calls the
// runner, and RunOpenglChecker returns 0.
TEST_F(StoredProbes, AStoredZeroNeverRunsTheChecker) {
  PlaceChecker();
  base::RegWriteQwordAsUser(Hive::kLocalMachine, env_key, "OpenglDemoResult", 0);
  int runs = 0;
  auto runner = [&](const fs::path&) {
    ++runs;
    return 1u;
  };
  EXPECT_EQ(sysinfo::GetOpenglDemoResult(runner), 0);
  EXPECT_EQ(sysinfo::RunOpenglChecker(runner), 0);
  EXPECT_EQ(runs, 0);
}

TEST_F(StoredProbes, ExitCodeAllOnesIsStoredAsAllOnesAndReadAsMinusOne) {
  PlaceChecker();
  // The 32-bit exit code 0xFFFFFFFF is stored as the 64-bit all-ones value and returned as -1.
  EXPECT_EQ(sysinfo::RunOpenglChecker([](const fs::path&) { return 0xFFFFFFFFu; }), -1);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, env_key, "OpenglDemoResult", 0), UINT64_MAX);
  EXPECT_EQ(sysinfo::GetOpenglDemoResult(), -1);
  // At most once per process.
  EXPECT_EQ(sysinfo::RunOpenglChecker([](const fs::path&) { return 9u; }), 0);
  // The second RunOpenglChecker returned 0 without storing 9, so the earlier -1 remains.
  EXPECT_EQ(StoredOpenglResult(), -1);
}

TEST_F(StoredProbes, AMissingOrUntrustedCheckerRunsNothingAndStoresNothing) {
  int runs = 0;
  auto runner = [&](const fs::path&) {
    ++runs;
    return 1u;
  };
  // Without a checker nothing runs, and the default 12345 shows that no value was written.
  EXPECT_EQ(sysinfo::RunOpenglChecker(runner), 0);  // no checker: nothing stored, retried next run
  EXPECT_EQ(StoredOpenglResult(), 12345);

  const fs::path checker = PlaceChecker(0757);  // writable by others
  // The file is refused if writable by others (0757) or by its group (0775), accepted at 0755, and
  // refused again when its folder is 0777.
  EXPECT_FALSE(sysinfo::IsTrustedProductProgram(checker, ::geteuid()));
  ::chmod(checker.c_str(), 0775);
  EXPECT_FALSE(sysinfo::IsTrustedProductProgram(checker, ::geteuid()));
  ::chmod(checker.c_str(), 0755);
  EXPECT_TRUE(sysinfo::IsTrustedProductProgram(checker, ::geteuid()));
  ::chmod(checker.parent_path().c_str(), 0777);  // a folder anyone can swap the file in
  EXPECT_FALSE(sysinfo::IsTrustedProductProgram(checker, ::geteuid()));
  ::chmod(checker.parent_path().c_str(), 0755);
  const fs::path link = checker.parent_path() / "link.exe";
  fs::create_symlink(checker, link);
  // A symlink is refused even when it points at a file that passes at 0755.
  EXPECT_FALSE(sysinfo::IsTrustedProductProgram(link, ::geteuid()));
  if (::geteuid() != 0) {
    // A different expected owner is refused. This check only runs when the process is not root.
    EXPECT_FALSE(sysinfo::IsTrustedProductProgram(checker, ::geteuid() + 1));
  }

  // A checker that may not run counts as missing.
  ::chmod(checker.c_str(), 0757);
  // Made writable by others again: the checker counts as missing, so the runner is never called
  // and nothing is stored.
  EXPECT_EQ(sysinfo::RunOpenglChecker(runner), 0);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(StoredOpenglResult(), 12345);
}

TEST_F(StoredProbes, TheRealRunnerNeverRunsTheCheckerAsRoot) {
  // Needs root, because it checks that the real runner does not run the script as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the sandbox's interactive user is the caller";
  const fs::path marker = testing_support::SandboxRootOfTest() / "ran";
  const fs::path checker = PlaceChecker();
  // The script now creates the marker file if it ever runs.
  std::ofstream(checker) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  // The expected result is 5, and the marker file must not exist.
  EXPECT_EQ(sysinfo::RunCheckerAsUser(checker), 5u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StoredProbes, GraphicsRecordDefaultsAndHiveOrder) {
  // With nothing stored, the record has an empty version, vendor word "UNKNOWN", a card count of 1
  // and major version 0.
  sysinfo::GraphicInfoDetector empty = sysinfo::GraphicInfoDetector::LoadFromRegistry();
  EXPECT_EQ(empty.opengl_version, "");
  EXPECT_EQ(empty.vendor_word, "UNKNOWN");
  EXPECT_EQ(empty.graphics_card_count, 1);
  EXPECT_EQ(empty.opengl_major_version, 0);

  const std::string assistant = env_key + "\\GraphicInfo\\KestrimAssistant.exe";
  const std::string dxdiag = env_key + "\\GraphicInfo\\dxdiag.exe";
  base::RegWriteStringAsUser(Hive::kLocalMachine, assistant, "OpenglVendor", "ATI Technologies Inc.");
  // Each value is read from the current user's hive first, falling back to the machine hive when
  // that value is empty or zero. So the renderer and major version come from the machine hive,
  // while the version 4.6.0 comes from the current user.
  base::RegWriteStringAsUser(Hive::kCurrentUser, assistant, "OpenglRenderer", "");
  base::RegWriteStringAsUser(Hive::kLocalMachine, assistant, "OpenglRenderer", "machine renderer");
  base::RegWriteStringAsUser(Hive::kCurrentUser, assistant, "OpenglVersion", "4.6.0");
  base::RegWriteStringAsUser(Hive::kLocalMachine, assistant, "OpenglVersion", "3.3.0");
  base::RegWriteQwordAsUser(Hive::kCurrentUser, assistant, "OpenglMajorVersion", 0);
  base::RegWriteQwordAsUser(Hive::kLocalMachine, assistant, "OpenglMajorVersion", 4);
  base::RegWriteStringAsUser(Hive::kLocalMachine, dxdiag, "SecondGCVendor", "Intel");
  // Stored counts become: 0 gives 1, 1 gives 1, 2 gives 2, and 2^32 is capped at INT32_MAX.
  for (const auto& [stored, count] : std::vector<std::pair<uint64_t, int32_t>>{
           {0, 1}, {1, 1}, {2, 2}, {0x100000000ull, INT32_MAX}}) {
    base::RegWriteQwordAsUser(Hive::kLocalMachine, dxdiag, "GraphicCardCount", stored);
    EXPECT_EQ(sysinfo::GraphicInfoDetector::LoadFromRegistry().graphics_card_count, count) << stored;
  }
  const sysinfo::GraphicInfoDetector record = sysinfo::GraphicInfoDetector::LoadFromRegistry();
  EXPECT_EQ(record.opengl_renderer, "machine renderer");
  EXPECT_EQ(record.opengl_version, "4.6.0");
  EXPECT_EQ(record.opengl_major_version, 4);
  // The vendor word is derived from the stored OpenGL vendor string.
  EXPECT_EQ(record.vendor_word, "AMD");
  EXPECT_EQ(record.second_vendor, "Intel");
}

// The checks run in a fixed order and the first match wins. A renderer naming the first vendor
// outranks a vendor string of another. Substrings count, so the "ATI" letters inside "CORPORATION"
// select "AMD". The case-sensitive cases show a lower-case "intel" with no renderer stays
// "UNKNOWN".
TEST(GraphicsVendor, ClassificationOrder) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* word;
  };
  const Case cases[] = {
      {"NVIDIA Corporation", "GeForce RTX 4060/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "NVIDIA-like", "NVIDIA"},
      {"ATI Technologies Inc.", "Radeon", "AMD"},
      {"X", "AMD Radeon(TM) Graphics", "AMD"},
      {"INTEL CORPORATION", "Mesa", "AMD"},  // "CORPORATION" holds the letters ATI
      {"Intel", "Mesa Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"microsoft corp.", "GDI Generic", "Microsoft"},
      {"intel", "", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(sysinfo::ClassifyGpuVendor(c.vendor, c.renderer), c.word) << c.vendor;
}

// The value is only read, never detected. A string value is ignored and reads as 0, and 0 is not
// kept, so the later qword 10001 is seen. A nonzero value is kept, so the later write of 10
// changes nothing.
TEST_F(StoredProbes, SecuritySoftwareTypeIsReadNotDetected) {
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 0);
  base::RegWriteStringAsUser(Hive::kLocalMachine, product_key, "SecuritySoftwareType", "10");
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 0);  // another type counts as nothing stored
  base::RegWriteQwordAsUser(Hive::kLocalMachine, product_key, "SecuritySoftwareType", 10001);
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 10001);
  base::RegWriteQwordAsUser(Hive::kLocalMachine, product_key, "SecuritySoftwareType", 10);
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 10001);  // kept for the rest of the process
}

TEST_F(StoredProbes, VtStateCacheAndTheDriverProbe) {
  // -1 is stored as the 64-bit all-ones value.
  EXPECT_TRUE(sysinfo::WriteVtState(-1));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, product_key, "VtState", 0), UINT64_MAX);
  EXPECT_TRUE(sysinfo::WriteVtState(1));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, product_key, "VtState", 0), 1u);
  // No driver can be asked: "not available", kept, and the cache is left alone.
  EXPECT_EQ(sysinfo::VtDriverProbe::Instance().QueryVtStateByDriver(), -1);
  EXPECT_EQ(sysinfo::VtDriverProbe::Instance().QueryVtStateByDriver(), -1);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, product_key, "VtState", 0), 1u);
}

}  // namespace
