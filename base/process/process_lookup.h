// Finding processes by executable name, and the running program's own folder and name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace base {

// Handles of every running process whose executable file name equals `exe_name` ignoring case,
// in ascending id order; processes that end before they can be opened are left out.
std::vector<platform::process::Process> FindProcessesByName(const std::string& exe_name);

// The id of the first such process, 0 when none.
uint32_t FindProcessId(const std::string& exe_name);

// Folder of the running executable; empty on failure.
std::string GetModuleDirectory();

// File name of the running executable without folder and extension, e.g. "KestrimInstaller".
std::string GetExeBaseName();

}  // namespace base
