// The archive plugin ("7za.dll"): written out of the program's resource "CUSTOM" 103 into the
// user's temporary folder "install-resources" and loaded through the descriptor that wrote it
// ("/proc/self/fd/N"), so a file swapped in under the same name afterwards is never loaded. Once
// loaded (or when never loaded, with the tool), the written file's name is removed: the file,
// root's when root runs, does not stay in the user's space, and the descriptor keeps it loadable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kits/archive/bit7z.h"

#include "platform/file/unique_fd.h"

namespace installer {

class UnzipTool {
 public:
  UnzipTool() = default;
  ~UnzipTool();
  UnzipTool(const UnzipTool&) = delete;
  UnzipTool& operator=(const UnzipTool&) = delete;

  // Writes the plugin as `path`. 0 on success, else the errno of the failed step: the folder
  // must be a real folder (not a link) of this process's user or the interactive user that
  // nobody else may write (EPERM otherwise), and the program must hold the resource (ENOENT).
  // The file is created (O_EXCL | O_NOFOLLOW) and renamed relative to the descriptor of the
  // folder that was checked, so swapping the folder afterwards cannot redirect the write.
  // `after_check` runs between the check and the write (tests swap the folder there).
  int Release(const std::filesystem::path& path, const std::function<void()>& after_check = {});

  // What the archive library is loaded from: "/proc/self/fd/N" of the written file once Release
  // succeeded, else `fallback` (the file's path).
  std::string LoadPath(const std::filesystem::path& fallback) const;

  // Loads the plugin from LoadPath(`fallback`), then removes the written file's name if it still
  // names that file. Throws bit7z::BitException.
  std::unique_ptr<bit7z::Bit7zLibrary> Load(const std::filesystem::path& fallback);

  bool released() const { return fd_.valid(); }
  // A descriptor of the written file of one's own (close-on-exec); -1 before Release.
  int DuplicateDescriptor() const;

 private:
  void RemoveName();

  platform::UniqueFd fd_;
  platform::UniqueFd folder_;  // where the file was written, until its name is removed
  std::string name_;
};

}  // namespace installer
