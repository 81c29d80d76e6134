// The running executable and the process's rights.
#pragma once

#include <filesystem>
#include <string>

namespace base {

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::filesystem::path GetModuleFilePath();

// The folder of the running executable, held from the first call on: a descriptor for looking
// at what lies beside the executable (openat), -1 when there is none. It is held only while the
// executable still has its name in it (the same file, by device and inode); once the executable
// has been removed (a self-updated installer runs from a file its predecessor removes with its
// folder at once) nothing is opened by its path, since whatever stands under that name now may
// be anyone's. Held at start-up, a folder removed later leaves the descriptor naming nothing.
// Any thread.
int HeldModuleFolder();

// File name of the running executable, such as "KestrimInstaller.exe"; empty when unknown.
std::string GetModuleFileNameOnly();

// True when the process runs with root rights (effective uid 0).
bool IsProcessElevated();

}  // namespace base
