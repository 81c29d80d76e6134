// The calls that name a path in an "strace -f" record, with who made them.
//
// A traced process (or thread) runs as root until a successful setuid, setreuid or setresuid
// gives it another effective uid; a new one starts with the uid its creator had when it was
// made (clone, clone3, fork, vfork). A call names a path when it takes an absolute name, or a
// relative one at AT_FDCWD (joined to the caller's folder: the one the record shows with
// AT_FDCWD, else the one its chdir and fchdir calls left, from "/"). A name below a held
// descriptor ("/proc/self/fd/N/...", "/dev/fd/N/..."), a folder descriptor with a relative name
// and an abstract socket name are not paths. Failed calls count: they were tries by path.
//
// The record is read as written with "-f -qq -y -e signal=none" and a string size that cuts no
// path: one call per line after the pid, descriptors with their paths ("3</opt/x>"), a call
// interrupted by another process's line as its "<unfinished ...>" and "<... resumed>" halves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace root_run {

struct PathCall {
  std::string call;  // the system call's name
  std::string path;  // as the call names it, made absolute
  // The call's line in the record (its first half for a call in two).
  std::string line;
};

// The calls naming a path that processes made while they ran as root, in the record's order.
std::vector<PathCall> RootPathCalls(std::string_view record);

// The system calls a record needs for RootPathCalls: those that name a path, those that change
// the uid or the folder, and those that make a process.
std::string TracedCalls();

}  // namespace root_run
