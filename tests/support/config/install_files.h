// Helpers for the configuration tests: installer files with an install-JSON trailer. The
// installer's log is read by ReadInstallLog (tests/support/text_file.h).
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/text_file.h"

namespace testing_support {

// Writes `image` followed by `json` and a valid trailer to `path`.
void WriteInstallerWithTrailer(const std::filesystem::path& path, const std::string& json,
                               const std::string& image = std::string(256, '\x7f'));

}  // namespace testing_support
