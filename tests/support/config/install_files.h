// Helpers for the configuration tests: installer files with an install-JSON trailer, and the
// installer's log.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Writes `image` followed by `json` and a valid trailer to `path`.
void WriteInstallerWithTrailer(const std::filesystem::path& path, const std::string& json,
                               const std::string& image = std::string(256, '\x7f'));

// The text of "kestrim_install.log" in the product temporary folder ("" when absent).
std::string ReadInstallLog();

}  // namespace testing_support
