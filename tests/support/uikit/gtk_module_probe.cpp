/*
 * Copies the built probe library into a test folder and parses the loaded-by.txt record it leaves
 * there, one line per load, into pid, uid and executable; ExpectLoadedOnlyByOthers turns that
 * record into gtest expectations.
 */
#include "tests/support/uikit/gtk_module_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/sandbox.h"

namespace testing_support {

namespace fs = std::filesystem;

fs::path GtkModuleProbe::Place(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path target = fs::absolute(folder) / "libgtk-module-probe.so";
  // Overwriting lets a test place the probe again in a folder that already has one.
  fs::copy_file(LibPath("libgtk-module-probe.so"), target, fs::copy_options::overwrite_existing);
  return target;
}

std::vector<GtkModuleProbe::Load> GtkModuleProbe::Loads(const fs::path& folder) {
  std::vector<Load> loads;
  std::ifstream record(folder / "loaded-by.txt");
  for (std::string line; std::getline(record, line);) {
    Load load;
    load.line = line;
    std::istringstream fields(line);
    long pid = 0;
    long uid = 0;
    // A line that does not start with two integers keeps pid and uid at -1 but is still listed, so
    // the checks below report it with its text.
    if (fields >> pid >> uid) {
      load.pid = static_cast<pid_t>(pid);
      load.uid = static_cast<uid_t>(uid);
      // Everything after the uid, leading whitespace skipped, is the executable, spaces included.
      std::getline(fields >> std::ws, load.exe);
    }
    loads.push_back(load);
  }
  return loads;
}

void GtkModuleProbe::ExpectLoadedOnlyByOthers(const fs::path& folder, pid_t installer) {
  const std::vector<Load> loads = Loads(folder);
  EXPECT_FALSE(loads.empty()) << "no process read the display's settings";
  for (const Load& load : loads) {
    EXPECT_NE(load.pid, installer) << "loaded by the installer's own process: " << load.line;
    EXPECT_EQ(load.uid, geteuid()) << load.line;
  }
}

}  // namespace testing_support
