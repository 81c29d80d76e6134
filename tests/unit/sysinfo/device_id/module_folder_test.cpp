// The executable's folder once the executable has been removed with it, as a self-updated
// installer finds it: a folder made again under the same name is never looked into. The test
// program plays that installer itself: a second name of it in a folder of the sandbox is
// started, and the folder removed and made again with a device-id library in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/system/module.h"
#include "sysinfo/device_id/sdk_dll_loader.h"
#include "tests/support/device_id/dovix_library.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kGoVariable[] = "KESTRIM_TEST_MODULE_FOLDER_GO";
constexpr char kHoldVariable[] = "KESTRIM_TEST_MODULE_FOLDER_HOLD";

// The started copy: holds its folder first when asked to (as the installer does at start-up),
// says so, waits until the test has replaced the folder, then looks for the library beside it.
TEST(ModuleFolder, StartedCopy) {
  const char* go = std::getenv(kGoVariable);
  if (go == nullptr) GTEST_SKIP() << "started by ModuleFolder.AFolderMadeAgainIsNeverLookedInto only";
  if (std::getenv(kHoldVariable) != nullptr) base::HeldModuleFolder();
  std::cout << "ready" << std::endl;
  ASSERT_TRUE(testing_support::WaitUntil([go] { return fs::exists(go); }, 20s));
  SdkDllLoader loader;
  std::cout << "status " << static_cast<int>(loader.LoadSdkLibrary("")) << std::endl;
}

TEST(ModuleFolder, AFolderMadeAgainIsNeverLookedInto) {
  const fs::path own = fs::read_symlink("/proc/self/exe");
  const struct {
    const char* name;
    bool hold;  // held before the folder went, or first asked for afterwards
    SdkStatus expected;
  } cases[] = {
      {"held at start-up", true, SdkStatus::kLibraryMissing},
      {"first asked for after the removal", false, SdkStatus::kNoExecutableFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = testing_support::SandboxRootOfTest() / (c.hold ? "held" : "late");
    const fs::path folder = root / "kestrim-update-test";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path copy = folder / "installer";
    std::error_code ec;
    fs::create_hard_link(own, copy, ec);  // another file system: a copy does as well
    if (ec) fs::copy_file(own, copy);
    const fs::path go = root / "go";
    testing_support::ScopedEnv go_variable(kGoVariable, go.c_str());
    testing_support::ScopedEnv hold_variable(kHoldVariable, c.hold ? "1" : nullptr);
    testing_support::ChildProcess child(copy.string(), {"--gtest_filter=ModuleFolder.StartedCopy"});
    std::optional<std::string> line;
    while ((line = child.ReadLine(20s)) && *line != "ready") {
    }
    ASSERT_TRUE(line) << "the copy did not start";

    // Gone as the predecessor removes it, and made again by someone else with a library in it
    // that would pass every check of its own.
    fs::remove_all(folder);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    testing_support::DovixLibrary::Place(folder);
    testing_support::WriteText(go, "");

    while ((line = child.ReadLine(20s)) && line->rfind("status ", 0) != 0) {
    }
    ASSERT_TRUE(line) << "the copy gave no status";
    EXPECT_EQ(std::stoi(line->substr(7)), static_cast<int>(c.expected));
    EXPECT_EQ(child.Wait(20s), 0);
  }
}

}  // namespace
