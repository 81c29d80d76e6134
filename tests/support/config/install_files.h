// Helpers for the configuration tests: installer files with an install-JSON trailer. The
// installer's log is read by ReadInstallLog (tests/support/text_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/text_file.h"

namespace testing_support {

// Writes `image` followed by `json` and a valid trailer to `path`.
void WriteInstallerWithTrailer(const std::filesystem::path& path, const std::string& json,
                               const std::string& image = std::string(256, '\x7f'));

// The arguments of a run with nothing to do: download only, for `channel` and a calling product,
// whose component list
// is cached and whose one archive lies complete in a download folder of the sandbox. Such a run
// goes through start-up, asks no service and ends with 0.
std::vector<std::string> NothingToDownload(uint64_t channel);

}  // namespace testing_support
