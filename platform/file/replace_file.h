// Replacing a whole file atomically: a reader finds the old content or the new one, never a
// half-written file, and a link planted under the target's name is replaced, never followed.
//
// The content goes to a fresh name in the target's folder (O_EXCL | O_NOFOLLOW), gets its mode
// (and owner), is flushed to disk with fsync (unless asked not to) and is renamed over the
// target in that same folder. On failure the fresh file is removed and the target is left as it
// was; fresh files for the same target that processes killed midway left behind are removed once
// a replacement succeeds. The descriptor forms work relative to a folder the caller opened (and
// checked), so the folder cannot be swapped for another between the check and the write
// (platform/file/user_space.h holds the folders of the user's space this way and has the path
// form). Any thread may call these.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/file/unique_fd.h"

namespace platform {

struct ReplaceOptions {
  mode_t mode = 0644;         // set with fchmod, whatever the umask
  // Flushed to disk before the rename. Without it the replacement is still whole or absent
  // after a crash of the process, but a power cut may bring back the old content.
  bool sync = true;
};

// A replacement written in steps (a download's body, for one): the fresh file is made at once,
// the caller writes to `fd()` as the data comes, and `Commit` finishes it as ReplaceFileAt does.
// Destroying or discarding an uncommitted one removes the fresh file; the target is untouched.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Makes the fresh file for `name` in the open folder `dir_fd` (the folder is kept open, so
  // the rename lands where the file was made). 0 or the errno of the failed step.
  int OpenAt(int dir_fd, std::string_view name, const ReplaceOptions& options);
  // The same beside `path`, whose folder must exist.
  int Open(const std::filesystem::path& path, const ReplaceOptions& options);

  bool is_open() const { return file_.valid(); }
  int fd() const { return file_.get(); }

  // Sets the mode (and owner), flushes to disk and renames over the target. 0 or the errno of
  // the failed step, the fresh file then removed. `written` receives the descriptor.
  int Commit(UniqueFd* written = nullptr);
  void Discard();

 private:
  UniqueFd dir_;
  UniqueFd file_;
  std::string name_;
  std::string temp_;
  ReplaceOptions options_;
};

// Writes `bytes` as the file `name` (one path component) in the open folder `dir_fd`. Returns
// 0 or the errno of the failed step. When `written` is given it receives a read-write
// descriptor of the file written, so the caller can use exactly those bytes later on.
int ReplaceFileAt(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options,
                  UniqueFd* written = nullptr);

}  // namespace platform
