// The running executable and the process's rights.
#pragma once

#include <filesystem>
#include <string>

namespace base {

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::filesystem::path GetModuleFilePath();

// File name of the running executable, such as "KestrimInstaller.exe"; empty when unknown.
std::string GetModuleFileNameOnly();

// True when the process runs with root rights (effective uid 0).
bool IsProcessElevated();

}  // namespace base
