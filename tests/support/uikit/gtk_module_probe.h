// The GTK module that notes who loads it (tests/fixtures/gtk-module-probe) in a test: placed in
// a folder of the sandbox, its record read back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class GtkModuleProbe {
 public:
  // One line of the record: "<pid> <uid> <exe>" (pid and uid -1 when the line is not of that form).
  struct Load {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::string exe;
    std::string line;
  };

  // Copies the built module into `folder` (made when missing) and returns its absolute path.
  static std::filesystem::path Place(const std::filesystem::path& folder);
  // Every process that loaded the module placed in `folder`, in the order they did.
  static std::vector<Load> Loads(const std::filesystem::path& folder);
  // The test's checks: some process loaded the module, never `installer` (the installer's own
  // process), each with the test's uid.
  static void ExpectLoadedOnlyByOthers(const std::filesystem::path& folder, pid_t installer);
};

}  // namespace testing_support
