// Component archives for the install-stage tests: 7z files written with libarchive (so that a
// test can also make hostile ones), and a "Setup.exe" script that records its arguments.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveEntry {
  std::string name;
  std::string data;
  mode_t perm = 0644;
  bool folder = false;
  std::string symlink;  // a link entry to this target
};

void Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// "Setup.exe": writes each argument as "[arg]" on its own line to `record`, then exits with
// `exit_code`.
ArchiveEntry SetupScript(const std::filesystem::path& record, int exit_code);

// The key files of the client component: "KestrimLauncher.exe", "Uninstall.exe" and
// "resources/icon/apk.ico".
std::vector<ArchiveEntry> ClientKeyFiles();

// The lines a SetupScript recorded: its arguments in order.
std::vector<std::string> RecordedArguments(const std::filesystem::path& record);

}  // namespace testing_support
