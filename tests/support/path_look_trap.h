// A trap for a look by path at chosen folders: once set, the process dies (SIGSYS) at any call
// that names a path at or below one of them from the working folder (a path of its own, or an
// *at form from AT_FDCWD). On a mount the person serves, such a look is answered by the person's
// server; a walk of held folders looks only from a judged folder's descriptor, which passes.
//
// A seccomp filter (libseccomp) hands each such call to a watcher thread of the process, which
// reads the path and lets every other one through. Set it in a child forked for it: it holds
// for the process's life. Linux only; the calls a machine does not have are left out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The calls the trap watches, by name, each with where its path is: "stat", "openat", ...
struct PathLookCall {
  const char* name;
  int path_arg;    // the argument that names the path
  bool from_a_fd;  // its first argument is the folder the path is looked up from
};
const std::vector<PathLookCall>& PathLookCalls();

// Sets the trap for `folders` (absolute) in this process; false when it could not be set.
bool DieAtALookByPath(const std::vector<std::filesystem::path>& folders);

}  // namespace testing_support
