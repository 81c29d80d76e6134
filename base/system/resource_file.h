// Writing an embedded program resource out to a file (the archive plugin "7za.dll" before
// extraction).
#pragma once

#include <filesystem>
#include <string_view>

namespace base {

// Writes resource (type, id) of this program to `path`, creating the missing parent folders
// (those in the interactive user's home are handed to the user) and replacing an existing file.
// Returns 0 when nothing failed, also when the program has no such resource or the arguments are
// empty (then nothing is written; a caller that needs the file checks for it); otherwise the
// errno of the failed step.
//
// The file is written under a fresh name in the same folder (O_EXCL | O_NOFOLLOW), flushed and
// renamed into place, so a link planted under the target name is replaced, never followed. When `written_fd` is given,
// it receives a descriptor of the file written (the caller closes it), so that the caller can
// use exactly those bytes even if the name is swapped afterwards.
int ExtractResourceToFile(std::string_view type, int id, const std::filesystem::path& path,
                          int* written_fd = nullptr);

// The same as the file `name` of the open folder `dir_fd`: created and renamed relative to that
// descriptor, so the folder a caller opened and checked is the one written, even if its path
// is swapped for a link meanwhile. Missing folders are not created. Without `sync` the file is
// not flushed to disk before the rename (for a file of this run only).
int ExtractResourceToFolder(std::string_view type, int id, int dir_fd, std::string_view name,
                            int* written_fd = nullptr, bool sync = true);

}  // namespace base
