// The archive plugin ("7za.dll"): written out of the program's resource "CUSTOM" 103 and loaded
// through the descriptor that wrote it ("/proc/self/fd/N"), so a file swapped in under the same
// name afterwards is never loaded.
//
// The person's own run writes it into the person's temporary folder "install-resources"; once
// loaded (or when never loaded, with the tool), the written file's name is removed, and the
// descriptor keeps it loadable. Root's run for another person (no direct route to the person's
// space) writes nothing of it there, nor loads code from there: the plugin is an anonymous memory
// file of root's (memfd), sealed against every change once written.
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

  // Writes the plugin as `path`, or in root's run for another person into memory (`path`
  // untouched, `after_check` not run). 0 on success, else the errno of the failed step: the
  // folder must be a real folder (not a link) of this process's user or the interactive user
  // that nobody else may write (EPERM otherwise), and the program must hold the resource
  // (ENOENT). The file is created (O_EXCL | O_NOFOLLOW) and renamed relative to the descriptor
  // of the folder that was checked, so swapping the folder afterwards cannot redirect the write.
  // `after_check` runs between the check and the write (tests swap the folder there).
  int Release(const std::filesystem::path& path, const std::function<void()>& after_check = {});

  // What the archive library is loaded from: "/proc/self/fd/N" of the written file once Release
  // succeeded, else `fallback` (the file's path).
  std::string LoadPath(const std::filesystem::path& fallback) const;

  // Loads the plugin from LoadPath(`fallback`), then removes the written file's name if it still
  // names that file. Throws bit7z::BitException.
  std::unique_ptr<bit7z::Bit7zLibrary> Load(const std::filesystem::path& fallback);

  bool released() const { return fd_.valid(); }
  // True when the plugin was released into memory: no file of it was ever named.
  bool in_memory() const { return in_memory_; }
  // A descriptor of the written file of one's own (close-on-exec); -1 before Release.
  int DuplicateDescriptor() const;

 private:
  void RemoveName();

  platform::UniqueFd fd_;
  platform::UniqueFd folder_;  // where the file was written, until its name is removed
  std::string name_;
  bool in_memory_ = false;
};

}  // namespace installer
