// Replacing a whole file atomically: a reader finds the old content or the new one, never a
// half-written file, and a link planted under the target's name is replaced, never followed.
//
// The content goes to a fresh name in the target's folder (O_EXCL | O_NOFOLLOW), gets its mode
// (and owner), is flushed to disk with fsync and is renamed over the target in that same
// folder. On failure the fresh file is removed and the target is left as it was. The
// write is relative to a folder the caller opened (and checked), so the folder cannot be swapped
// for another between the check and the write (platform/file/user_space.h holds the folders of
// the user's space this way). Any thread may call it.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/file/unique_fd.h"

namespace platform {

struct ReplaceOptions {
  mode_t mode = 0644;         // set with fchmod, whatever the umask
  bool hand_to_user = false;  // a root process gives the file to the interactive user
};

// Writes `bytes` as the file `name` (one path component) in the open folder `dir_fd`. Returns
// 0 or the errno of the failed step. When `written` is given it receives a read-write
// descriptor of the file written, so the caller can use exactly those bytes later on.
int ReplaceFileAt(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options,
                  UniqueFd* written = nullptr);

}  // namespace platform
