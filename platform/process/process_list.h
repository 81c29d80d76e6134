// Finding running processes by the file name of their executable.
//
// The name is the base name of /proc/<pid>/exe (a " (deleted)" mark dropped), or of argv[0] when
// the link cannot be read (another user's process when we are not root). /proc/<pid>/comm is cut
// at 15 characters and so is never used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// Ids in ascending order of the processes whose executable file name equals `name`, ignoring
// ASCII case. `proc_root` is /proc outside tests.
std::vector<pid_t> FindProcessIdsByExeName(std::string_view name, const std::filesystem::path& proc_root = "/proc");

// The running executable's path (from /proc/self/exe); empty on failure.
std::filesystem::path CurrentExecutablePath();

}  // namespace platform::process
