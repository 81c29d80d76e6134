// The end of the run while the feedback link's pack-and-upload works: the worker is stopped
// and joined, or, when it cannot be waited for, left with its staging folder removed and the
// process ended without exit handlers. Either way the process ends with its code and leaves no
// "KestrimDiagnosis" folder behind. Each case runs in a child process that ends as the
// installer's run does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/paths/product_paths.h"
#include "sysinfo/diagnosis/diagnosis_collector.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_upload.h"
#include "sysinfo/diagnosis/diagnosis_worker.h"
#include "tests/support/diagnosis/diagnosis_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRunCode = 7;
constexpr int kWorkerLeftCode = 8;    // the worker could not be waited for
constexpr int kNeverHeldCode = 90;    // the worker never reached the point
constexpr int kFolderLeftCode = 91;   // the staging folder stayed

struct Case {
  const char* point;
  bool honours_stop;  // the held worker goes on once the run asks it to stop
  int code;
};

// The child: a worker held at `point`, then the end of the run as the installer's main does it.
[[noreturn]] void EndTheRunWhileHeld(const Case& c) {
  base::ProductPaths::Instance().Init("Kestrim");
  testing_support::PlaceArchivePlugin();
  std::atomic<bool> held{false};
  sysinfo::SetDiagnosisPointHook([&](std::string_view point) {
    if (point != c.point) return;
    held = true;
    while (!c.honours_stop || !sysinfo::DiagnosisStopRequested()) std::this_thread::sleep_for(1ms);
  });
  sysinfo::SetDiagnosisContext({});  // the default worker
  sysinfo::ResetDiagnosisRateLimit();
  sysinfo::StartDiagnosisUpload();
  for (int i = 0; i < 30000 && !held; ++i) std::this_thread::sleep_for(1ms);
  if (!held) std::_Exit(kNeverHeldCode);

  const bool joined = sysinfo::StopDiagnosisWorkers(c.honours_stop ? 60s : 200ms);
  const fs::path staging = base::GetProductTempPath(base::TempFolder::kRoot) / sysinfo::kDiagnosisFolderName;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(staging, ec))) std::_Exit(kFolderLeftCode);
  if (!joined) std::_Exit(kWorkerLeftCode);
  std::exit(kRunCode);  // the exit handlers run: no worker is left under them
}

TEST(DiagnosisWorkerStop, TheRunEndsWithItsCodeAndNoStagingFolder) {
  // The child starts afresh rather than forking a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"packing", true, kRunCode},
      {"renaming", true, kRunCode},
      {"packing", false, kWorkerLeftCode},
      {"renaming", false, kWorkerLeftCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.honours_stop ? ", stops when asked" : ", held past the wait"));
    EXPECT_EXIT(EndTheRunWhileHeld(c), ::testing::ExitedWithCode(c.code), "");
  }
}

}  // namespace
