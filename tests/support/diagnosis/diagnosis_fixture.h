// Shared by the diagnosis tests: the archive plugin put where the collector looks for it, files
// written into the sandbox, and an archive read back (entry names and contents) with the plugin.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

// Copies this build's archive plugin to "install-resources/7za.dll" of the product temporary
// folder, as the install flow leaves it; returns its path.
std::filesystem::path PlaceArchivePlugin();

// Every entry of a 7z archive (name → content), extracted with the archive plugin.
std::map<std::string, std::string> ReadArchive(const std::filesystem::path& archive);

}  // namespace testing_support
