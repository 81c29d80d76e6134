// Only a disk folder: a folder root makes, or holds for files, lies on a file system of files,
// never on one of the kernel's own (proc, sysfs, cgroup, configfs, tracefs, debugfs, bpf,
// securityfs, pstore, efivarfs and the like). There a "mkdir" makes a kernel object (a cgroup, a
// tracing instance, a configfs item) and a file written is a request to the kernel. Decided by
// the f_type statfs gives for a held descriptor, never by a path or the mount table. The
// root-only walk (root_tree.h) asks it for every step it opens and before every folder it makes,
// so the install folder, the extraction and data folders and a download folder the person names
// follow the one rule. Nothing here throws; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The name of the kernel's own file system that holds the folder `fd` ("cgroup2", "proc", ...),
// or "" for any other (a disk's, a tmpfs, a network one). A descriptor statfs cannot answer for
// counts as the kernel's ("unknown").
std::string KernelFileSystem(int fd);

namespace detail {
// The f_type of the file system holding `fd`, nothing when statfs fails. Tests put their own
// answer in place (an empty function puts statfs back); one test thread at a time.
using FileSystemTypeOf = std::function<std::optional<int64_t>(int fd)>;
void SetFileSystemTypeOf(FileSystemTypeOf type_of);
}  // namespace detail

}  // namespace platform
